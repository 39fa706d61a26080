#include "engine/conversion_job.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <exception>
#include <memory>

#include "engine/coefficient_files.h"
#include "engine/work_files.h"

namespace tolvane {
namespace {

constexpr const char* kConvertingSuffix = "をDSD変換中";
constexpr int kRateColumn = 1;
constexpr uint32_t kMaxRatio = 2048;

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

  bool Open(JobContext& ctx, const std::string& sourcePath,
            const char* fileSuffix, const char* mode) {
    suffix = fileSuffix;
    writing = std::strcmp(mode, "wb") == 0;
    open = OpenWorkFile(ctx, sourcePath, suffix, mode, &stream);
    return open;
  }
  // False when the last buffered data could not be written. A file this
  // job wrote that did not take all of it (a stage's write failed, or the
  // final flush: a full disk, a file-size limit) is told to the user with
  // the failure text of that file.
  bool Close(JobContext& ctx, const std::string& sourcePath) {
    if (!open) return true;
    const bool writeFailed = writing && std::ferror(stream) != 0;
    const bool flushed = CloseWorkFile(stream);
    stream = nullptr;
    open = false;
    if (writing && (writeFailed || !flushed)) {
      TellWriteFailure(ctx, sourcePath, suffix);
      return false;
    }
    return flushed;
  }
};

constexpr const char* kCoefficientCaption = "係数ファイル読み込み失敗";
constexpr const char* kCoefficientMalformed = "の形式が正しくありません";
constexpr const char* kCoefficientNotOpened = "を開けませんでした";
constexpr uint32_t kLowPrecisionMaxOrder = 12;

// The rate column holds the rate in plain decimal digits; anything after
// them is ignored. Too many digits give 0, which no ratio accepts.
uint32_t LeadingDecimal(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

struct ChannelTask {
  const char* channelSuffix;
  const char* oneBitSuffix;
  JobFile* channel;
  JobFile* oneBit;
};

}  // namespace

uint32_t FamilyFactor(uint32_t sourceRate) {
  return sourceRate % 44100 == 0 ? sourceRate / 44100 : sourceRate / 48000;
}

uint32_t UpsamplingRatio(int rateIndex, uint32_t sourceRate) {
  if (rateIndex < 0 || rateIndex > 7) return 0;
  const uint32_t factor = FamilyFactor(sourceRate);
  if (factor == 0) return 0;
  return DsdMultiple(rateIndex) / factor;
}

bool CheckCoefficientFiles(JobContext& ctx, int precision) {
  auto refuse = [&](const std::string& path, LoadStatus status) {
    ctx.Tell(path + (status == LoadStatus::NotOpened ? kCoefficientNotOpened
                                                      : kCoefficientMalformed),
             kCoefficientCaption);
    return false;
  };
  FirTaps taps;
  const std::string firPath = CoefficientPath(ctx, kFirFileName);
  if (LoadStatus s = LoadFirTaps(firPath, taps); s != LoadStatus::Ok)
    return refuse(firPath, s);
  if (precision != 0) {
    std::vector<IirSection> sections;
    const std::string iirPath = CoefficientPath(ctx, kIirFileName);
    if (LoadIirSections(iirPath, sections) == LoadStatus::Malformed)
      return refuse(iirPath, LoadStatus::Malformed);
  }
  NoiseShapingCoeffs shaping;
  const std::string nsPath = NoiseShapingPathFor(ctx);
  const LoadStatus ns = LoadNoiseShapingCoeffs(nsPath, shaping);
  if (ns == LoadStatus::Malformed ||
      (ns == LoadStatus::Ok && precision != 0 &&
       shaping.order > kLowPrecisionMaxOrder))
    return refuse(nsPath, LoadStatus::Malformed);
  return true;
}

bool ConversionJob::Run(JobContext& ctx, const std::string& sourcePath,
                        int row) {
  ctx.SetUpperLine(sourcePath + kConvertingSuffix);
  ctx.SetProgressRange(100);
  ctx.SetProgressPosition(0);
  ctx.SetStageText(kStagePreparing);

  const int precision = ctx.Precision();
  const int rateIndex = ctx.RateIndex();
  const uint32_t sourceRate = LeadingDecimal(ctx.CellText(row, kRateColumn));
  const uint32_t ratio = UpsamplingRatio(rateIndex, sourceRate);
  // A rate the stages cannot raise by a power of two (no selection, a rate
  // the probe would not admit) fails before any file is made.
  if (!IsPowerOfTwo(ratio) || ratio > kMaxRatio ||
      FamilyFactor(sourceRate) * ratio != DsdMultiple(rateIndex)) {
    return false;
  }
  const std::string outputSuffix = OutputSuffix(DsdMultiple(rateIndex));
  // A broken coefficient file is told once, before any file is made.
  if (stages_.check && !stages_.check(ctx, precision)) return false;

  // Planning beside the split; the channels find its plans in FFTW's
  // wisdom. Joined (or cancelled) before the channels, and its plans
  // destroyed on every way out of this function, after the channels.
  std::unique_ptr<PlanningAhead> planning;
  if (precision == 0 && stages_.planAhead) {
    try {
      planning = stages_.planAhead(ctx, ratio);
    } catch (...) {  // the channels plan for themselves
      planning.reset();
    }
  }

  JobFile channelLeft, channelRight, oneBitLeft, oneBitRight, output;
  std::atomic<bool> success{true};

  // Split.
  if (!channelLeft.Open(ctx, sourcePath, kLeftChannelSuffix, "wb")) {
    success = false;
  }
  if (!channelRight.Open(ctx, sourcePath, kRightChannelSuffix, "wb")) {
    success = false;
  }
  if (channelRight.open && success) {
    bool split = false;
    try {
      split = stages_.split(ctx, sourcePath, channelLeft.stream,
                            channelRight.stream, ratio);
    } catch (...) {
      split = false;
    }
    if (!split) success = false;
  }
  // The samples still in the buffers reach the disk only here.
  if (!channelLeft.Close(ctx, sourcePath)) success = false;
  if (!channelRight.Close(ctx, sourcePath)) success = false;
  // FFTW's planner is not thread-safe: it is free before a channel plans.
  if (planning) {
    if (!success) planning->Cancel();
    planning->Join();
  }

  // Both channels at once. Entered even when the flag is already clear:
  // each task then ends at its first look at the flag.
  const StageOperations stages = stages_;
  auto runTask = [&](const ChannelTask& task, omp_lock_t* lock) {
    if (!success) return;
    omp_set_lock(lock);
    bool goOn = false;
    // Whatever happens in the opens (a question, a message), the lock is
    // released: the other task waits for it.
    try {
      if (!task.channel->Open(ctx, sourcePath, task.channelSuffix, "rb")) {
        success = false;
      }
      if (!task.oneBit->Open(ctx, sourcePath, task.oneBitSuffix, "wb")) {
        success = false;
      }
      // A failed open of the other task also stops this one here.
      goOn = task.oneBit->open && success;
    } catch (...) {
      success = false;
    }
    omp_unset_lock(lock);
    if (goOn) {
      bool converted = false;
      // An exception must not leave the parallel region; it fails the
      // channel like any other failure.
      try {
        converted = precision == 0
                        ? stages.high(ctx, task.oneBit->stream,
                                      task.channel->stream, ratio, lock)
                        : stages.low(ctx, task.oneBit->stream,
                                     task.channel->stream, ratio);
      } catch (...) {
        converted = false;
      }
      if (!converted) success = false;
    }
    // A 1-bit file whose last block never reached the disk is no result.
    if (!task.oneBit->Close(ctx, sourcePath)) success = false;
    task.channel->Close(ctx, sourcePath);
  };
  const ChannelTask left{kLeftChannelSuffix, kLeftOneBitSuffix, &channelLeft,
                         &oneBitLeft};
  const ChannelTask right{kRightChannelSuffix, kRightOneBitSuffix,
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
  if (success) {
    if (!oneBitLeft.Open(ctx, sourcePath, kLeftOneBitSuffix, "rb")) {
      DeleteWorkFile(ctx, sourcePath, kLeftOneBitSuffix);
      success = false;
    }
    if (!oneBitRight.Open(ctx, sourcePath, kRightOneBitSuffix, "rb")) {
      DeleteWorkFile(ctx, sourcePath, kLeftOneBitSuffix);
      DeleteWorkFile(ctx, sourcePath, kRightOneBitSuffix);
      success = false;
    }
    // Without both bit streams there is nothing to write: the output file
    // is not opened, so an existing one is not truncated for nothing.
    if (success) {
      if (!output.Open(ctx, sourcePath, outputSuffix.c_str(), "wb")) {
        DeleteWorkFile(ctx, sourcePath, kLeftOneBitSuffix);
        DeleteWorkFile(ctx, sourcePath, kRightOneBitSuffix);
        success = false;
      } else {
        bool written = false;
        try {
          written = stages_.write(ctx, oneBitLeft.stream, oneBitRight.stream,
                                  output.stream, row);
        } catch (...) {
          written = false;
        }
        if (!written) {
          DeleteWorkFile(ctx, sourcePath, kLeftOneBitSuffix);
          DeleteWorkFile(ctx, sourcePath, kRightOneBitSuffix);
          success = false;
        }
      }
    }
    oneBitLeft.Close(ctx, sourcePath);
    oneBitRight.Close(ctx, sourcePath);
    const bool outputMade = output.open;
    if (!output.Close(ctx, sourcePath)) success = false;
    // An output file we created or truncated but could not complete would
    // look like a result; it goes.
    if (outputMade && !success) {
      DeleteWorkFile(ctx, sourcePath, outputSuffix);
    }
  }

  // Clean-up, in every case.
  DeleteWorkFile(ctx, sourcePath, kLeftChannelSuffix);
  DeleteWorkFile(ctx, sourcePath, kRightChannelSuffix);
  DeleteWorkFile(ctx, sourcePath, kLeftOneBitSuffix);
  DeleteWorkFile(ctx, sourcePath, kRightOneBitSuffix);
  return success;
}

}  // namespace tolvane
