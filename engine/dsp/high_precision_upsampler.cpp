#include "engine/dsp/high_precision_upsampler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <bit>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/dsp/block_pipeline.h"
#include "engine/dsp/high_precision_run.h"
#include "engine/job/job_context.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "channel work files are read as native doubles");

// Groups of blocks pass through a ring of slots (BlockPipeline): up to
// four upsampling threads, each running a contiguous run of stage halves
// (the first also reads), then the modulator on the channel's own thread.
// Each step owns its stages' buffers and overlaps. Block i is block j of
// group g = i / K, which travels in slot g mod kHighPrecisionSlots.
class HighPrecisionBlocks : public PipelinedProducer {
 public:
  // values: what the channel work file holds; past it the blocks read
  // silence.
  HighPrecisionBlocks(HighPrecisionRun& run, std::FILE* channelIn, uint64_t values,
                      uint64_t blocks)
      : run_(run), in_(channelIn), values_(values), B_(blocks), K_(run.perSlot()),
        groups_((blocks + K_ - 1) / K_),
        steps_(run.cuts().empty() ? 0 : uint32_t(run.cuts().size() - 1)) {
    MakePipeline(kHighPrecisionSlots, steps_);
  }

  ~HighPrecisionBlocks() override { Stop(); }

  // Starts the upsampling threads; false when a thread cannot be made.
  bool Start() {
    if (steps_ == 0) return false;
    try {
      for (uint32_t w = 0; B_ > 0 && w < steps_; ++w)
        workers_.emplace_back([this, w] { UpsamplingStep(w); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  uint64_t Blocks() const override { return B_; }
  uint64_t Steps() const override { return B_; }
  uint64_t StepOf(uint64_t block) const override { return block + 1; }

  const double* Acquire(uint64_t i, std::size_t& count) override {
    const uint64_t g = i / K_;
    const uint32_t j = uint32_t(i % K_);
    const uint32_t slot = uint32_t(g % kHighPrecisionSlots);
    if (j == 0 && !pipe_->Await(slot, pipe_->steps())) return nullptr;
    count = run_.H();
    return run_.RunTail(slot, j);
  }

  void Release(uint64_t i) override {
    const uint32_t j = uint32_t(i % K_);
    if (j + 1 == K_ || i + 1 == B_) pipe_->Hand(uint32_t((i / K_) % kHighPrecisionSlots), 0);
  }

 private:

  // Step 0 also reads the blocks; a failed read stops the pipeline, and
  // the modulator then finds no block.
  void UpsamplingStep(uint32_t w) {
    const std::vector<uint32_t>& cuts = run_.cuts();
    const uint32_t X = run_.X();
    for (uint64_t g = 0; g < groups_; ++g) {
      const uint32_t slot = uint32_t(g % kHighPrecisionSlots);
      const uint32_t count = uint32_t(std::min<uint64_t>(K_, B_ - g * K_));
      if (!pipe_->Await(slot, w)) return;
      for (uint32_t j = 0; j < count; ++j) {
        if (w == 0) {
          // What the channel work file holds of the block is read; past
          // its end comes silence, so the stages run out their delay.
          double* block = run_.block(slot, j);
          const uint64_t start = (g * K_ + j) * uint64_t(X);
          const uint64_t stored = start >= values_ ? 0 : std::min<uint64_t>(X, values_ - start);
          if (std::fread(block, sizeof(double), stored, in_) != stored) {
            ReadFailed(std::ferror(in_) ? errno : 0);
            return;
          }
          std::fill(block + stored, block + X, 0.0);
        }
        run_.RunHalves(slot, j, cuts[w], cuts[w + 1]);
      }
      pipe_->Hand(slot, w + 1);
    }
  }

  HighPrecisionRun& run_;
  std::FILE* in_;
  const uint64_t values_;  // what the channel work file holds
  const uint64_t B_;       // blocks in all
  const uint32_t K_;       // blocks per slot
  const uint64_t groups_;  // slot loads: B / K rounded up
  const uint32_t steps_;   // upsampling threads
};

}  // namespace

Status ConvertChannelHighPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                       const FirTaps& taps,
                                       const NoiseShapingCoeffs& shaping,
                                       const UpsampledBlockSink& sink,
                                       int fftThreads) {
  return ConvertChannelHighPrecisionWith(ctx, task, taps, {}, shaping, sink, fftThreads);
}

Status ConvertChannelHighPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                       const FirTaps& taps,
                                       const std::vector<FirTaps>& stepTaps,
                                       const NoiseShapingCoeffs& shaping,
                                       const UpsampledBlockSink& sink,
                                       int fftThreads) {
  std::unique_ptr<HighPrecisionRun> run;
  // Set-up failures leave with the lock released and nothing written.
  auto failSetUp = [&](Status status) {
    if (run) run->DestroyPlans();
    omp_unset_lock(task.jobLock);
    return InStep(std::move(status), Step::kChannel);
  };
  uint64_t T = 0;  // values in the channel work file
  try {
    run = std::make_unique<HighPrecisionRun>();
    const int threads = fftThreads > 0 ? fftThreads : ConversionFftThreads();
    if (Status s = run->SetUp(task.ratio, taps, threads, stepTaps, shaping.order); !s)
      return failSetUp(s);
    if (Status s = ChannelValueCount(task.channelIn, T); !s) return failSetUp(s);
  } catch (const std::bad_alloc&) {  // the other channel needs the lock
    return failSetUp(Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory));
  } catch (...) {
    return failSetUp(Failure(StatusCode::kInternal));
  }
  omp_unset_lock(task.jobLock);

  Status status;
  OutputWindow window;
  if (!OutputWindowFor(T, task.ratio, task.outputSamples,
                       HighPrecisionDelay(taps.count, StepTapCounts(stepTaps), task.ratio),
                       window)) {
    status = InStep(Failure(StatusCode::kReadFailed, {}, text::kReasonChannelTooShort),
                    Step::kChannel);
  } else {
    // Blocks of H samples until the window is complete.
    const uint64_t B = (window.end() + run->H() - 1) / run->H();
    HighPrecisionBlocks blocks(*run, task.channelIn, T, B);
    if (!blocks.Start()) {
      status = InStep(Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory),
                      Step::kChannel);
      (void)blocks.Finish();
    } else {
      status = RunChannel(ctx, task, blocks, window, shaping, run->gain(),
                          std::size_t(shaping.order) + 1, sink);
    }
  }

  omp_set_lock(task.jobLock);
  run->DestroyPlans();
  omp_unset_lock(task.jobLock);
  return status;
}

// One thread per plan: FFTW's threaded plans round differently with their
// thread count, so planning with the processor count made the bit stream
// depend on the machine, and the threads bought no speed (the channel gets
// its parallelism from its pipeline of stages).
int ConversionFftThreads() { return 1; }

uint64_t HighPrecisionDelay(uint32_t tapCount, uint32_t ratio) {
  return HighPrecisionDelay(tapCount, {}, ratio);
}

uint64_t HighPrecisionDelay(uint32_t tapCount, const std::vector<uint32_t>& stepTapCounts,
                            uint32_t ratio) {
  // (J - 1) / 2 samples at each stage's output rate, which stage k's count
  // 2^(L-1-k) times at the DSD rate: (J - 1) / 2 x (2^L - 1) in all when
  // every stage has the same taps.
  if (tapCount == 0 || ratio == 0) return 0;
  const uint32_t stages = StageCount(ratio);
  uint64_t delay = 0;
  for (uint32_t k = 0; k < stages; ++k) {
    const uint32_t J = k < stepTapCounts.size() && stepTapCounts[k] > 0 ? stepTapCounts[k]
                                                                        : tapCount;
    delay += uint64_t((J - 1) / 2) << (stages - 1 - k);
  }
  return delay;
}

std::vector<uint32_t> StepTapCounts(const std::vector<FirTaps>& stepTaps) {
  std::vector<uint32_t> counts(stepTaps.size());
  for (std::size_t k = 0; k < stepTaps.size(); ++k) counts[k] = stepTaps[k].count;
  return counts;
}

Status LoadStepFirTaps(const std::string& folder, uint32_t ratio,
                       std::vector<FirTaps>& stepTaps) {
  const uint32_t stages = StageCount(ratio);
  stepTaps.assign(stages, FirTaps{});
  // Step 1 (stage 0) always runs the common filter.
  for (uint32_t k = 1; k < stages; ++k) {
    const std::string path = CoefficientPathIn(folder, StepFirFileName(k + 1));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    if (Status s = LoadFirTaps(path, stepTaps[k]); !s) return s;
  }
  return OkStatus();
}

struct PlanningAhead::Plans {
  HighPrecisionRun run;
};

PlanningAhead::PlanningAhead(uint32_t ratio, uint32_t tapCount,
                             int fftThreads, std::vector<bool> direct)
    : plans_(std::make_unique<Plans>()) {
  const int threads = fftThreads > 0 ? fftThreads : ConversionFftThreads();
  try {
    thread_ = std::thread([this, ratio, tapCount, threads, direct = std::move(direct)] {
      try {
        plans_->run.PlanOnly(ratio, tapCount, threads, direct, cancel_, plansMade_);
      } catch (...) {  // what is not planned here, the channels plan
      }
    });
  } catch (const std::system_error&) {
  }
}

PlanningAhead::~PlanningAhead() {
  Cancel();
  Join();
  plans_->run.DestroyPlans();
}

void PlanningAhead::Cancel() { cancel_ = true; }

void PlanningAhead::Join() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<PlanningAhead> PlanHighPrecisionAhead(const std::string& folder,
                                                      uint32_t ratio) {
  FirTaps taps;
  if (!LoadFirTaps(CoefficientPathIn(folder, kFirFileName), taps).ok())
    return nullptr;
  // The stages with files of their own plan no transform.
  std::vector<bool> direct(StageCount(ratio), false);
  for (uint32_t k = 1; k < direct.size(); ++k) {
    std::error_code ec;
    direct[k] = std::filesystem::exists(CoefficientPathIn(folder, StepFirFileName(k + 1)), ec);
  }
  return std::make_unique<PlanningAhead>(ratio, taps.count, 0, std::move(direct));
}

Status ConvertChannelHighPrecision(JobContext& ctx, const ChannelTask& task) {
  omp_set_lock(task.jobLock);
  FirTaps taps;
  std::vector<FirTaps> stepTaps;
  NoiseShapingCoeffs shaping;
  try {
    const std::string firPath = CoefficientPathIn(task.coefficientFolder, kFirFileName);
    Status s = LoadFirTaps(firPath, taps);
    if (s) s = LoadStepFirTaps(task.coefficientFolder, task.ratio, stepTaps);
    if (s) s = LoadShapingFor(task, Precision::kHigh, shaping);
    if (!s) {
      omp_unset_lock(task.jobLock);
      return InStep(s, Step::kChannel);
    }
  } catch (const std::bad_alloc&) {  // the other channel waits for the lock
    omp_unset_lock(task.jobLock);
    return InStep(Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory),
                  Step::kChannel);
  } catch (...) {
    omp_unset_lock(task.jobLock);
    return InStep(Failure(StatusCode::kInternal), Step::kChannel);
  }
  return ConvertChannelHighPrecisionWith(ctx, task, taps, stepTaps, shaping);
}

}  // namespace tolvane
