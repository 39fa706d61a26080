#include "engine/job/conversion_job.h"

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

#include "engine/dsp/coefficient_files.h"
#include "engine/common/resource_limits.h"
#include "engine/job/job_context.h"
#include "engine/job/space_reservation.h"
#include "engine/sources/tags.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

// A failure reported without a file names this one.
Status Naming(Status status, const std::string& path) {
  if (!status.ok() && status.path.empty()) status.path = path;
  return status;
}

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

std::string BaseName(const std::string& sourcePath) {
  std::string name = sourcePath.substr(sourcePath.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

// The most disk the job holds at once: the channel work files with the
// 1-bit work files while the channels run, then the 1-bit work files with
// the output while it is written (the channel work files are gone by then).
uint64_t DiskNeeded(uint64_t channelValues, uint64_t outputSamples,
                    uint64_t outputBytes) {
  const uint64_t channels = 2 * 8 * channelValues;
  const uint64_t oneBit = 2 * ((outputSamples + 7) / 8);
  return std::max(channels + oneBit, oneBit + outputBytes);
}

}  // namespace

std::vector<uint8_t> RenderSourceTag(const std::string& sourcePath) {
  return RenderId3v2(ReadTags(sourcePath));
}

Status ConversionJob::Run(JobContext& ctx, const std::string& sourcePath,
                          int row, JobReport* report) {
  made_.clear();
  ctx.SetUpperLine(sourcePath + text::kConvertingSuffix);
  ctx.SetProgressRange(100);
  ctx.SetProgressPosition(0);
  ctx.SetStageText(text::kStagePreparing);

  const Precision precision = ctx.PrecisionMode();
  const DsdRate rate = ctx.Rate();
  uint64_t sourceRate = 0, bits = 0, dataBytes = 0;
  const bool cellsRead =
      ParseLeadingDecimal(ctx.CellText(row, kColumnRate), sourceRate) &&
      sourceRate <= UINT32_MAX &&
      ParseLeadingDecimal(ctx.CellText(row, kColumnBits).substr(0, 2), bits) && bits >= 8 &&
      ParseLeadingDecimal(ctx.CellText(row, kColumnSize), dataBytes);
  const uint32_t ratio = cellsRead ? UpsamplingRatio(rate, uint32_t(sourceRate)) : 0;
  // A rate the stages cannot raise by a power of two (a rate the probe
  // would not admit) fails before any file is made.
  if (ratio == 0)
    return InStep(Failure(StatusCode::kInvalidSettings, sourcePath,
                          ctx.CellText(row, kColumnRate) +
                              " Hzは対応していないサンプリングレートです"),
                  Step::kCheck);
  const DsdiffLayout layout =
      ComputeDsdiffLayout(uint32_t(sourceRate), uint32_t(bits), dataBytes, rate);
  const std::string outputSuffix = OutputSuffix(DsdMultiple(rate), ctx.Format());
  const std::string outputPath = WorkFilePath(ctx, sourcePath, outputSuffix);
  // A broken coefficient file is reported once, before any file is made.
  if (stages_.check) {
    if (Status s = stages_.check(ctx.CoefficientFolder(), rate, precision); !s)
      return InStep(s, Step::kCheck);
  }
  if (Status s = EnsureTargetFolder(ctx, sourcePath); !s) return InStep(s, Step::kCheck);
  const std::string folder = TargetFolder(ctx, sourcePath);
  const std::string base = BaseName(sourcePath);
  RemoveStaleWorkFiles(folder, base);
  // Held until the job returns: jobs side by side share the disk's account.
  SpaceReservation space;
  {
    const uint64_t needed = DiskNeeded(layout.frames, layout.samplesPerChannel,
                                       kDsdiffHeaderBytes + layout.soundDataBytes);
    if (Status s = space.Reserve(ctx, folder, needed); !s) return InStep(s, Step::kCheck);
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

  // Every file of the job removes itself on every way out, the output
  // included until it is renamed into place.
  WorkFile channel[2], oneBit[2], output;
  const char* channelSuffix[2] = {kLeftChannelSuffix, kRightChannelSuffix};
  const char* oneBitSuffix[2] = {kLeftOneBitSuffix, kRightOneBitSuffix};
  JobOutcome outcome;
  auto record = [&](const WorkFile& f) {
    std::lock_guard lock(madeMutex_);
    if (f.made()) made_.push_back(f.path());
  };

  // Split.
  for (int side = 0; side < 2 && outcome.ok(); ++side) {
    outcome.Fail(InStep(channel[side].Create(folder, base + channelSuffix[side]), Step::kSplit));
    record(channel[side]);
  }
  if (outcome.ok()) {
    Status split;
    try {
      split = stages_.split(ctx, sourcePath, channel[0].stream(), channel[1].stream(), ratio,
                            layout.frames);
    } catch (const std::bad_alloc&) {
      split = Failure(StatusCode::kOutOfMemory, sourcePath, text::kReasonOutOfMemory);
    } catch (...) {
      split = Failure(StatusCode::kInternal, sourcePath);
    }
    if (split.code == StatusCode::kWriteFailed && split.path.empty())
      split.path = channel[std::ferror(channel[0].stream()) ? 0 : 1].path();
    outcome.Fail(InStep(split, Step::kSplit));
  }
  // The samples still in the buffers reach the disk only here.
  for (WorkFile& f : channel) outcome.Fail(InStep(f.Close(), Step::kSplit));
  // Both channels plan from the wisdom only once the planner is free.
  if (planning) {
    if (!outcome.ok()) planning->Cancel();
    planning->Join();
  }

  // Both channels at once. Entered even when the job has already failed:
  // each task then ends at its first look at the outcome.
  const StageOperations stages = stages_;
  ChannelReport reports[2];
  auto runTask = [&](int side, omp_lock_t* lock) {
    if (!outcome.ok()) return;
    omp_set_lock(lock);
    bool goOn = false;
    try {
      outcome.Fail(InStep(channel[side].OpenForReading(), Step::kChannel));
      if (outcome.ok()) {
        outcome.Fail(InStep(oneBit[side].Create(folder, base + oneBitSuffix[side]),
                            Step::kChannel));
        record(oneBit[side]);
      }
      // A failed open of the other task also stops this one here.
      goOn = oneBit[side].stream() != nullptr && outcome.ok();
    } catch (...) {
      outcome.Fail(Failure(StatusCode::kInternal, sourcePath));
    }
    omp_unset_lock(lock);
    if (goOn) {
      ChannelTask task;
      task.oneBitOut = oneBit[side].stream();
      task.channelIn = channel[side].stream();
      task.ratio = ratio;
      task.jobLock = lock;
      task.jobGoesOn = &outcome.goesOn();
      task.outputSamples = layout.samplesPerChannel;
      task.sourceRate = uint32_t(sourceRate);
      task.report = &reports[side];
      Status converted;
      // An exception must not leave the parallel region; it fails the
      // channel like any other failure.
      try {
        converted = precision == Precision::kHigh ? stages.high(ctx, task)
                                                  : stages.low(ctx, task);
      } catch (const std::bad_alloc&) {
        converted = Failure(StatusCode::kOutOfMemory, sourcePath, text::kReasonOutOfMemory);
      } catch (...) {
        converted = Failure(StatusCode::kInternal, sourcePath);
      }
      // A channel stopped because the other failed reports nothing itself.
      if (!(converted.code == StatusCode::kAborted && !outcome.ok())) {
        if (converted.code == StatusCode::kWriteFailed)
          converted = Naming(converted, oneBit[side].path());
        if (converted.code == StatusCode::kReadFailed)
          converted = Naming(converted, channel[side].path());
        outcome.Fail(InStep(Naming(converted, sourcePath), Step::kChannel));
      }
    }
    // A 1-bit file whose last block never reached the disk is no result.
    outcome.Fail(InStep(oneBit[side].Close(), Step::kChannel));
    (void)channel[side].Close();
  };

  omp_lock_t jobLock;
  omp_init_lock(&jobLock);
  // Two sections need no more threads (starting the others costs time).
  // A thread the run time cannot start ends the process: where one cannot
  // be started, or where an address-space limit could refuse it between a
  // check and the start (other jobs allocate meanwhile), the two channels
  // run one after the other, which gives the same bytes.
  const int team =
      std::min(2, omp_get_max_threads()) > 1 && ChannelThreadsSafe() && CanStartThread() ? 2 : 1;
#pragma omp parallel sections num_threads(team)
  {
#pragma omp section
    runTask(0, &jobLock);
#pragma omp section
    runTask(1, &jobLock);
  }
  omp_destroy_lock(&jobLock);
  // The channel work files are done with: their disk is free for the output.
  for (WorkFile& f : channel) f.Remove();

  // Output, under a name of its own until it is complete.
  if (outcome.ok()) outcome.Fail(InStep(ConfirmReplace(ctx, kept_, outputPath), Step::kWrite));
  for (int side = 0; side < 2 && outcome.ok(); ++side)
    outcome.Fail(InStep(oneBit[side].OpenForReading(), Step::kWrite));
  if (outcome.ok()) {
    outcome.Fail(InStep(output.Create(folder, base + outputSuffix), Step::kWrite));
    record(output);
  }
  if (outcome.ok()) {
    Status written;
    try {
      const std::vector<uint8_t> tag = stages_.tag ? stages_.tag(sourcePath) : std::vector<uint8_t>{};
      written = stages_.write(ctx, oneBit[0].stream(), oneBit[1].stream(), output.stream(), row,
                              tag);
    } catch (const std::bad_alloc&) {
      written = Failure(StatusCode::kOutOfMemory, sourcePath, text::kReasonOutOfMemory);
    } catch (...) {
      written = Failure(StatusCode::kInternal, sourcePath);
    }
    if (written.code == StatusCode::kReadFailed) written = Naming(written, oneBit[0].path());
    outcome.Fail(InStep(Naming(written, outputPath), Step::kWrite));
  }
  if (outcome.ok()) {
    // The user knows the output by its final name, not by the temporary one.
    Status committed = output.CommitAs(outputPath);
    if (!committed) committed.path = outputPath;
    outcome.Fail(InStep(committed, Step::kWrite));
  }

  if (report) {
    for (const ChannelReport& r : reports) {
      report->limitedSamples += r.limitedSamples;
      report->peakInput = std::max(report->peakInput, r.peakInput);
      report->restarts += r.restarts;
    }
  }
  return outcome.first();
}

std::vector<std::string> ConversionJob::WorkFilesMade() const {
  std::lock_guard lock(madeMutex_);
  return made_;
}

}  // namespace tolvane
