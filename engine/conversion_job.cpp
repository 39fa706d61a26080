#include "engine/conversion_job.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/coefficient_files.h"
#include "engine/job_context.h"
#include "engine/texts.h"

namespace tolvane {
namespace {

// A failure reported without a file names this one.
Status Naming(Status status, const std::string& path) {
  if (!status.ok() && status.path.empty()) status.path = path;
  return status;
}

// One of the job's five files with the mark telling whether it is open.
struct JobFile {
  std::FILE* stream = nullptr;
  bool open = false;
  bool writing = false;
  std::string suffix;

  JobFile() = default;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  // Only reached open on a way out that skipped Close (an exception).
  ~JobFile() {
    if (open) CloseWorkFile(stream);
  }

  Status Open(JobContext& ctx, KeptFiles& kept, const std::string& sourcePath,
              const char* fileSuffix, const char* mode) {
    suffix = fileSuffix;
    writing = std::strcmp(mode, "wb") == 0;
    Status s = OpenWorkFile(ctx, kept, sourcePath, suffix, mode, &stream);
    open = s.ok();
    return s;
  }
  // A file this job wrote that did not take all of it (a stage's write
  // failed, or the final flush: a full disk, a file-size limit) is a write
  // failure of that file.
  Status Close(JobContext& ctx, const std::string& sourcePath) {
    if (!open) return OkStatus();
    const bool writeFailed = writing && std::ferror(stream) != 0;
    errno = 0;
    const bool flushed = CloseWorkFile(stream);
    const int error = errno;
    stream = nullptr;
    open = false;
    if (writing && (writeFailed || !flushed))
      return WriteFailure(ctx, sourcePath, suffix, error);
    return OkStatus();
  }
};

// The first failure of a job, whichever thread finds it; the channels look
// at goesOn to stop early.
class JobOutcome {
 public:
  void Fail(Status status) {
    if (status.ok()) return;
    std::lock_guard lock(mutex_);
    if (first_.ok()) first_ = std::move(status);
    goesOn_ = false;
  }
  bool ok() const { return goesOn_.load(); }
  const std::atomic<bool>& goesOn() const { return goesOn_; }
  Status first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  Status first_;
  std::atomic<bool> goesOn_{true};
};

struct ChannelFiles {
  const char* channelSuffix;
  const char* oneBitSuffix;
  JobFile* channel;
  JobFile* oneBit;
};

}  // namespace

Status ConversionJob::Run(JobContext& ctx, const std::string& sourcePath,
                          int row) {
  ctx.SetUpperLine(sourcePath + text::kConvertingSuffix);
  ctx.SetProgressRange(100);
  ctx.SetProgressPosition(0);
  ctx.SetStageText(text::kStagePreparing);

  const Precision precision = ctx.PrecisionMode();
  const DsdRate rate = ctx.Rate();
  uint64_t sourceRate = 0;
  if (!ParseLeadingDecimal(ctx.CellText(row, kColumnRate), sourceRate) ||
      sourceRate > UINT32_MAX)
    sourceRate = 0;
  const uint32_t ratio = UpsamplingRatio(rate, uint32_t(sourceRate));
  // A rate the stages cannot raise by a power of two (a rate the probe
  // would not admit) fails before any file is made.
  if (ratio == 0)
    return InStep(Failure(StatusCode::kInvalidSettings, sourcePath,
                          ctx.CellText(row, kColumnRate) +
                              " Hzは対応していないサンプリングレートです"),
                  Step::kCheck);
  const std::string outputSuffix = OutputSuffix(DsdMultiple(rate));
  // A broken coefficient file is reported once, before any file is made.
  if (stages_.check) {
    if (Status s = stages_.check(ctx.CoefficientFolder(), rate, precision); !s)
      return InStep(s, Step::kCheck);
  }

  // Planning beside the split; the channels find its plans in FFTW's
  // wisdom. Joined (or cancelled) before the channels, and its plans
  // destroyed on every way out of this function, after the channels.
  std::unique_ptr<PlanningAhead> planning;
  if (precision == Precision::kHigh && stages_.planAhead) {
    try {
      planning = stages_.planAhead(ctx, ratio);
    } catch (...) {  // the channels plan for themselves
      planning.reset();
    }
  }

  JobFile channelLeft, channelRight, oneBitLeft, oneBitRight, output;
  JobOutcome outcome;
  auto pathOf = [&](const char* suffix) {
    return WorkFilePath(ctx, sourcePath, suffix);
  };

  // Split.
  outcome.Fail(channelLeft.Open(ctx, kept_, sourcePath, kLeftChannelSuffix, "wb"));
  if (outcome.ok())
    outcome.Fail(channelRight.Open(ctx, kept_, sourcePath, kRightChannelSuffix, "wb"));
  if (outcome.ok()) {
    Status split;
    try {
      split = stages_.split(ctx, sourcePath, channelLeft.stream,
                            channelRight.stream, ratio);
    } catch (const std::bad_alloc&) {
      split = Failure(StatusCode::kOutOfMemory, sourcePath, text::kReasonOutOfMemory);
    } catch (...) {
      split = Failure(StatusCode::kInternal, sourcePath);
    }
    if (split.code == StatusCode::kWriteFailed && split.path.empty())
      split.path = pathOf(std::ferror(channelLeft.stream) ? kLeftChannelSuffix
                                                          : kRightChannelSuffix);
    outcome.Fail(InStep(split, Step::kSplit));
  }
  // The samples still in the buffers reach the disk only here.
  outcome.Fail(InStep(channelLeft.Close(ctx, sourcePath), Step::kSplit));
  outcome.Fail(InStep(channelRight.Close(ctx, sourcePath), Step::kSplit));
  // Both channels plan from the wisdom only once the planner is free.
  if (planning) {
    if (!outcome.ok()) planning->Cancel();
    planning->Join();
  }

  // Both channels at once. Entered even when the job has already failed:
  // each task then ends at its first look at the outcome.
  const StageOperations stages = stages_;
  auto runTask = [&](const ChannelFiles& files, omp_lock_t* lock) {
    if (!outcome.ok()) return;
    omp_set_lock(lock);
    bool goOn = false;
    // Whatever happens in the opens (a question), the lock is released:
    // the other task waits for it.
    try {
      outcome.Fail(files.channel->Open(ctx, kept_, sourcePath,
                                       files.channelSuffix, "rb"));
      if (outcome.ok())
        outcome.Fail(files.oneBit->Open(ctx, kept_, sourcePath,
                                        files.oneBitSuffix, "wb"));
      // A failed open of the other task also stops this one here.
      goOn = files.oneBit->open && outcome.ok();
    } catch (...) {
      outcome.Fail(Failure(StatusCode::kInternal, sourcePath));
    }
    omp_unset_lock(lock);
    if (goOn) {
      ChannelTask task;
      task.oneBitOut = files.oneBit->stream;
      task.channelIn = files.channel->stream;
      task.ratio = ratio;
      task.jobLock = lock;
      task.jobGoesOn = &outcome.goesOn();
      Status converted;
      // An exception must not leave the parallel region; it fails the
      // channel like any other failure.
      try {
        converted = precision == Precision::kHigh ? stages.high(ctx, task)
                                                  : stages.low(ctx, task);
      } catch (const std::bad_alloc&) {
        converted = Failure(StatusCode::kOutOfMemory, sourcePath,
                            text::kReasonOutOfMemory);
      } catch (...) {
        converted = Failure(StatusCode::kInternal, sourcePath);
      }
      // A channel stopped because the other failed reports nothing itself.
      if (!(converted.code == StatusCode::kAborted && !outcome.ok())) {
        if (converted.code == StatusCode::kWriteFailed)
          converted = Naming(converted, pathOf(files.oneBitSuffix));
        if (converted.code == StatusCode::kReadFailed)
          converted = Naming(converted, pathOf(files.channelSuffix));
        outcome.Fail(InStep(Naming(converted, sourcePath), Step::kChannel));
      }
    }
    // A 1-bit file whose last block never reached the disk is no result.
    outcome.Fail(InStep(files.oneBit->Close(ctx, sourcePath), Step::kChannel));
    (void)files.channel->Close(ctx, sourcePath);
  };
  const ChannelFiles left{kLeftChannelSuffix, kLeftOneBitSuffix, &channelLeft,
                          &oneBitLeft};
  const ChannelFiles right{kRightChannelSuffix, kRightOneBitSuffix,
                           &channelRight, &oneBitRight};

  omp_lock_t jobLock;
  omp_init_lock(&jobLock);
  // Two sections need no more threads (starting the others costs time).
#pragma omp parallel sections num_threads(std::min(2, omp_get_max_threads()))
  {
#pragma omp section
    runTask(left, &jobLock);
#pragma omp section
    runTask(right, &jobLock);
  }
  omp_destroy_lock(&jobLock);

  // Output.
  if (outcome.ok()) {
    outcome.Fail(oneBitLeft.Open(ctx, kept_, sourcePath, kLeftOneBitSuffix, "rb"));
    if (outcome.ok())
      outcome.Fail(oneBitRight.Open(ctx, kept_, sourcePath, kRightOneBitSuffix, "rb"));
    // Without both bit streams there is nothing to write: the output file
    // is not opened, so an existing one is not truncated for nothing.
    if (outcome.ok()) {
      outcome.Fail(output.Open(ctx, kept_, sourcePath, outputSuffix.c_str(), "wb"));
      if (output.open) {
        Status written;
        try {
          written = stages_.write(ctx, oneBitLeft.stream, oneBitRight.stream,
                                  output.stream, row);
        } catch (const std::bad_alloc&) {
          written = Failure(StatusCode::kOutOfMemory, sourcePath,
                            text::kReasonOutOfMemory);
        } catch (...) {
          written = Failure(StatusCode::kInternal, sourcePath);
        }
        if (written.code == StatusCode::kReadFailed)
          written = Naming(written, pathOf(kLeftOneBitSuffix));
        outcome.Fail(InStep(Naming(written, pathOf(outputSuffix.c_str())),
                            Step::kWrite));
      }
    }
    (void)oneBitLeft.Close(ctx, sourcePath);
    (void)oneBitRight.Close(ctx, sourcePath);
    const bool outputMade = output.open;
    outcome.Fail(InStep(output.Close(ctx, sourcePath), Step::kWrite));
    // An output file we created or truncated but could not complete would
    // look like a result; it goes.
    if (outputMade && !outcome.ok())
      DeleteWorkFile(ctx, kept_, sourcePath, outputSuffix);
  }

  // Clean-up, in every case.
  for (const char* suffix : kWorkFileSuffixes)
    DeleteWorkFile(ctx, kept_, sourcePath, suffix);
  return outcome.first();
}

}  // namespace tolvane
