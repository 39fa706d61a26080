#include "engine/dsp/low_precision_upsampler.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dsp/block_pipeline.h"
#include "engine/job/job_context.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "channel work files are read as native doubles");

// Pieces in flight between the pipeline's steps.
constexpr uint32_t kSlots = 4;
// Every progress step is cut into pieces of at most this many DSD samples
// (so this many input values divided by the ratio): memory is bounded by
// the piece, not by the length of the channel.
constexpr uint64_t kMaxPieceSamples = uint64_t(1) << 18;

// The channel in 4096 progress steps of w input values (the last also
// takes the rest), each cut into pieces of at most `piece` values. The
// values past the end of the channel work file are silence: the stages run
// on until the output's window is complete. Pieces pass through a ring of
// slots: step 0 reads a piece and runs the stages before the cut, step 1
// the rest (each step owns its stages' states); short pieces run every step
// on the channel's own thread.
class LowPrecisionBlocks : public PipelinedProducer {
 public:
  // values: what the channel work file holds; needed: DSD samples to make.
  LowPrecisionBlocks(std::FILE* channelIn, uint32_t ratio, uint64_t values,
                     uint64_t needed, const StageSections& sections,
                     const LowPrecisionOptions& options)
      : in_(channelIn), ratio_(ratio), values_(values), sections_(sections),
        loop_(options.loop),
        stageCount_(StageCount(ratio)),
        total_((needed + ratio - 1) / ratio),
        w_(total_ / kLowPrecisionBlocks),
        lastIn_(w_ + total_ % kLowPrecisionBlocks),
        piece_(std::max<uint64_t>(1, kMaxPieceSamples / ratio)),
        perStep_(std::max<uint64_t>(1, (w_ + piece_ - 1) / piece_)),
        lastPieces_(std::max<uint64_t>(1, (lastIn_ + piece_ - 1) / piece_)),
        pieces_((kLowPrecisionBlocks - 1) * perStep_ + lastPieces_),
        // Stage costs double from one stage to the next: the last stage
        // alone is about half the work, so two steps split after the last
        // but one.
        pipelined_(uint64_t(ratio) * std::min(piece_, std::max(w_, lastIn_)) >=
                   options.minPipelinedBlock),
        cut_(stageCount_ >= 2 ? stageCount_ - 1 : stageCount_),
        steps_((pipelined_ && cut_ < stageCount_) ? 2 : 1) {
    MakePipeline(kSlots, steps_);
  }

  ~LowPrecisionBlocks() override { Stop(); }

  // Buffers, states and (for long pieces) the threads.
  Status Start() {
    const Status noMemory =
        Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
    slotValues_ = std::max<uint64_t>(1, uint64_t(ratio_) * piece_);
    try {
      slotData_.reset(new (std::nothrow) double[slotValues_ * kSlots]);
      if (!slotData_) return noMemory;
      states_.resize(stageCount_);
      for (uint32_t G = 0; G < stageCount_; ++G)
        states_[G].assign(sections_[G].size(), SectionState{});
      if (pipelined_)
        for (uint32_t s = 0; s < steps_; ++s)
          workers_.emplace_back([this, s] { Worker(s); });
    } catch (const std::bad_alloc&) {
      return noMemory;
    } catch (const std::exception&) {
      return noMemory;
    }
    return OkStatus();
  }

  uint64_t Blocks() const override { return pieces_; }
  uint64_t Steps() const override { return kLowPrecisionBlocks; }
  uint64_t StepOf(uint64_t p) const override {
    return std::min<uint64_t>(p / perStep_, kLowPrecisionBlocks - 1) + 1;
  }

  const double* Acquire(uint64_t p, std::size_t& count) override {
    const bool ready = pipelined_ ? pipe_->Await(uint32_t(p % kSlots), steps_)
                                  : Produce(p, 0) && (steps_ == 1 || Produce(p, 1));
    if (!ready) return nullptr;
    count = std::size_t(PieceInput(p) * ratio_);
    return Slot(p);
  }

  void Release(uint64_t p) override {
    if (pipelined_) pipe_->Hand(uint32_t(p % kSlots), 0);
  }

 private:

  // Input values of piece p, and where they start in the channel.
  uint64_t PieceInput(uint64_t p) const {
    const uint64_t step = StepOf(p) - 1;
    const uint64_t length = step + 1 < kLowPrecisionBlocks ? w_ : lastIn_;
    const uint64_t done = (p - step * perStep_) * piece_;
    return std::min(piece_, length - std::min(length, done));
  }
  uint64_t PieceStart(uint64_t p) const {
    const uint64_t step = StepOf(p) - 1;
    return step * w_ + (p - step * perStep_) * piece_;
  }

  double* Slot(uint64_t p) { return slotData_.get() + (p % kSlots) * slotValues_; }

  bool Produce(uint64_t p, uint32_t step) {
    const uint64_t in = PieceInput(p);
    if (step == 0) {
      // What the channel work file holds of the piece is read; past its
      // end comes silence.
      const uint64_t start = PieceStart(p);
      const uint64_t stored = start >= values_ ? 0 : std::min(in, values_ - start);
      if (std::fread(Slot(p), sizeof(double), stored, in_) != stored) {
        ReadFailed(std::ferror(in_) ? errno : 0);
        return false;
      }
      std::fill(Slot(p) + stored, Slot(p) + in, 0.0);
    }
    const uint32_t first = step == 0 ? 0 : cut_;
    const uint32_t last = (step == 0 && steps_ == 2) ? cut_ : stageCount_;
    RunDoublingStages(Slot(p), in, first, last, sections_, states_, loop_);
    return true;
  }

  void Worker(uint32_t step) {
    for (uint64_t p = 0; p < pieces_; ++p) {
      if (!pipe_->Await(uint32_t(p % kSlots), step)) return;
      if (!Produce(p, step)) {
        pipe_->Stop();
        return;
      }
      pipe_->Hand(uint32_t(p % kSlots), step + 1);
    }
  }

  std::FILE* in_;
  const uint32_t ratio_;
  const uint64_t values_;
  const StageSections& sections_;
  const CascadeLoopKind loop_;
  const uint32_t stageCount_;
  // In source values (stage 0's input):
  const uint64_t total_;       // what the stages take: the file's, then silence
  const uint64_t w_;           // per progress step but the last
  const uint64_t lastIn_;      // of the last step: w + the rest
  const uint64_t piece_;       // per piece at most
  // In pieces:
  const uint64_t perStep_;     // per step but the last
  const uint64_t lastPieces_;  // of the last step
  const uint64_t pieces_;      // in all
  const bool pipelined_;
  const uint32_t cut_, steps_;
  uint64_t slotValues_ = 1;
  std::unique_ptr<double[]> slotData_;
  std::vector<std::vector<SectionState>> states_;
};

}  // namespace

Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const std::vector<IirSection>& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink,
                                      const LowPrecisionOptions& options) {
  return ConvertChannelLowPrecisionWith(
      ctx, task, StageSections(StageCount(task.ratio), sections), shaping, sink, options);
}

Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const StageSections& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink,
                                      const LowPrecisionOptions& options) {
  // The history holds 13 values; a longer filter would run past it.
  if (Status s = ShapingFitsPrecision(shaping, Precision::kLow, {}); !s)
    return InStep(s, Step::kChannel);
  if (task.ratio == 0 || sections.size() < StageCount(task.ratio))
    return InStep(Failure(StatusCode::kInvalidSettings), Step::kChannel);
  uint64_t T = 0;  // values in the channel work file
  if (Status s = ChannelValueCount(task.channelIn, T); !s)
    return InStep(s, Step::kChannel);
  OutputWindow window;
  if (!OutputWindowFor(T, task.ratio, task.outputSamples,
                       LowPrecisionDelay(sections, task.ratio, task.sourceRate), window))
    return InStep(Failure(StatusCode::kReadFailed, {}, text::kReasonChannelTooShort),
                  Step::kChannel);

  LowPrecisionBlocks blocks(task.channelIn, task.ratio, T, window.end(), sections, options);
  if (Status s = blocks.Start(); !s) {
    (void)blocks.Finish();
    return InStep(s, Step::kChannel);
  }
  return RunChannel(ctx, task, blocks, window, shaping, double(task.ratio) / 2.0,
                    std::size_t(kLowPrecisionHistory), sink);
}

Status ConvertChannelLowPrecision(JobContext& ctx, const ChannelTask& task) {
  StageSections sections(StageCount(task.ratio));
  NoiseShapingCoeffs shaping;
  try {
    const std::string iirPath = CoefficientPathIn(task.coefficientFolder, kIirFileName);
    std::vector<IirSection> common;
    Status s = LoadIirSections(iirPath, common);
    // Stage G (step G + 1) reads IIRFilter_<G+1>.dat when it exists; step 1
    // always the common file.
    for (uint32_t G = 0; s && G < sections.size(); ++G) {
      const std::string stepPath =
          CoefficientPathIn(task.coefficientFolder, StepIirFileName(G + 1));
      std::error_code ec;
      if (G > 0 && std::filesystem::exists(stepPath, ec))
        s = LoadIirSections(stepPath, sections[G]);
      else
        sections[G] = common;
    }
    if (s) s = LoadShapingFor(task, Precision::kLow, shaping);
    if (!s) return InStep(s, Step::kChannel);
  } catch (const std::bad_alloc&) {
    return InStep(Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory),
                  Step::kChannel);
  } catch (...) {
    return InStep(Failure(StatusCode::kInternal), Step::kChannel);
  }
  return ConvertChannelLowPrecisionWith(ctx, task, sections, shaping);
}

}  // namespace tolvane
