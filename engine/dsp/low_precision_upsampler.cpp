#include "engine/dsp/low_precision_upsampler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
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
// The frequency of the source at which the low-precision path's delay is
// compensated exactly.
constexpr double kAlignmentHz = 1000.0;
// Below this many DSD samples per block the hand-overs would cost more
// than they save: the channel's own thread then runs every step.
constexpr uint64_t kMinPipelinedBlock = 2048;

// One section's two formulas, in their order of operations.
inline double Section(const double* c, SectionState& st, double x) {
  const double t = (c[0] * x - c[1] * st.w1) - c[2] * st.w2;
  const double y = (c[3] * t + c[4] * st.w1) + c[5] * st.w2;
  st.w2 = st.w1;
  st.w1 = t;
  return y;
}

// The cascade for a fixed section count, skewed: at step n section s works
// on sample n - s, taking what section s-1 produced at step n-1. The Q
// recursions of a step do not depend on one another, so they run side by
// side instead of each sample waiting for the whole cascade; each section
// still sees its own samples in order with its own state, so every value
// is the one the sample-by-sample cascade computes.
template <std::size_t Q>
void CascadeFixed(double* x, std::size_t count, const IirSection* sections,
                  SectionState* states) {
  double c[Q][6];
  SectionState st[Q];
  double carry[Q];  // carry[s]: output of section s at the previous step
  for (std::size_t s = 0; s < Q; ++s) {
    std::copy(sections[s].c, sections[s].c + 6, c[s]);
    st[s] = states[s];
  }
  const std::size_t steps = count + Q - 1;
  const std::size_t fullFrom = Q - 1, fullTo = count;  // every section busy
  for (std::size_t n = 0; n < steps; ++n) {
    if (n >= fullFrom && n < fullTo) {
#pragma GCC unroll 16
      for (std::size_t s = Q - 1; s >= 1; --s)
        carry[s] = Section(c[s], st[s], carry[s - 1]);
      carry[0] = Section(c[0], st[0], x[n]);
      x[n - (Q - 1)] = carry[Q - 1];
      continue;
    }
    // Filling and draining: only sections lo ... hi have a sample.
    const std::size_t lo = n >= count ? n - count + 1 : 0;
    const std::size_t hi = std::min(n, Q - 1);
    for (std::size_t s = hi + 1; s-- > lo;)
      carry[s] = Section(c[s], st[s], s == 0 ? x[n] : carry[s - 1]);
    if (hi == Q - 1 && lo <= Q - 1) x[n - (Q - 1)] = carry[Q - 1];
  }
  for (std::size_t s = 0; s < Q; ++s) states[s] = st[s];
}

// Any section count: sample by sample through the whole cascade.
void CascadeAnyCount(double* x, std::size_t count, const IirSection* sections,
                     SectionState* states, std::size_t Q) {
  for (std::size_t i = 0; i < count; ++i) {
    double v = x[i];
    for (std::size_t s = 0; s < Q; ++s) v = Section(sections[s].c, states[s], v);
    x[i] = v;
  }
}

using CascadeLoop = void (*)(double*, std::size_t, const IirSection*,
                             SectionState*);

template <std::size_t... Qs>
constexpr std::array<CascadeLoop, sizeof...(Qs)> MakeCascades(
    std::index_sequence<Qs...>) {
  return {&CascadeFixed<Qs + 1>...};
}

// Section counts 1 ... 16 have a skewed loop.
constexpr auto kCascades = MakeCascades(std::make_index_sequence<16>{});

// The cascade with the sections side by side in vector lanes, lane s
// holding section s. The stage's samples are cut into chunks of kChunk; in
// round r lane s filters chunk r - s, reading what lane s-1 wrote for that
// chunk in round r-1. So every section still filters its own samples in
// order with its own state, by the same two formulas lane by lane (vector
// lanes round exactly as scalar operations), while the Q recursions of a
// round run side by side and no round waits for a sample to cross the
// whole cascade. A lane with no sample at a step keeps its state.
using V4 = double __attribute__((vector_size(32)));
using M4 = long long __attribute__((vector_size(32)));
constexpr std::size_t kChunk = 64;

template <std::size_t Q>
inline __attribute__((always_inline)) void CascadeLanesBody(
    double* x, std::size_t count, const IirSection* sections,
    SectionState* states) {
  constexpr std::size_t V = (Q + 3) / 4;
  constexpr std::size_t lanes = 4 * V;
  constexpr std::size_t stride = lanes + 4;  // one spare lane for the last output
  // Rows start 3 values past a 32-byte boundary, so that the outputs (one
  // lane up) are stored aligned; the inputs are loaded unaligned instead.
  alignas(32) double bufA0[kChunk * stride + 4] = {};
  alignas(32) double bufB0[kChunk * stride + 4] = {};
  double* const bufA = bufA0 + 3;
  double* const bufB = bufB0 + 3;
  alignas(32) double coef[6][lanes] = {};
  alignas(32) double w1s[lanes] = {}, w2s[lanes] = {};
  for (std::size_t s = 0; s < Q; ++s) {
    for (int k = 0; k < 6; ++k) coef[k][s] = sections[s].c[k];
    w1s[s] = states[s].w1;
    w2s[s] = states[s].w2;
  }
  V4 c[6][V], w1[V], w2[V];
  for (std::size_t v = 0; v < V; ++v) {
    for (int k = 0; k < 6; ++k) std::memcpy(&c[k][v], &coef[k][4 * v], 32);
    std::memcpy(&w1[v], &w1s[4 * v], 32);
    std::memcpy(&w2[v], &w2s[4 * v], 32);
  }
  double* cur = bufA;
  double* next = bufB;
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  auto chunkLength = [&](std::ptrdiff_t j) -> std::size_t {
    if (j < 0 || std::size_t(j) >= chunks) return 0;
    return std::min(kChunk, count - std::size_t(j) * kChunk);
  };
  for (std::size_t r = 0; r + 1 < chunks + Q; ++r) {
    const std::size_t inLen = chunkLength(std::ptrdiff_t(r));
    alignas(32) long long len[lanes] = {};
    bool full = true;
    for (std::size_t s = 0; s < lanes; ++s) {
      len[s] = s < Q ? (long long)chunkLength(std::ptrdiff_t(r) - std::ptrdiff_t(s)) : kChunk;
      if (len[s] != (long long)kChunk) full = false;
    }
    // Lane Q-1 finishes chunk r - (Q-1).
    const std::ptrdiff_t done = std::ptrdiff_t(r) - std::ptrdiff_t(Q - 1);
    if (full) {
      // Every chunk is whole: lane 0 takes its samples straight from x and
      // lane Q-1's results go straight back (chunk r - (Q-1) is no longer
      // read), without a copy through the buffers.
      const double* fresh = x + r * kChunk;
      double* finished = x + std::size_t(done) * kChunk;
      for (std::size_t i = 0; i < kChunk; ++i) {
        const double* in = cur + i * stride;
        double* out = next + i * stride + 1;
        const double sample = fresh[i];
        for (std::size_t v = 0; v < V; ++v) {
          V4 xin;
          std::memcpy(&xin, in + 4 * v, 32);
          if (v == 0) xin[0] = sample;
          const V4 t = (c[0][v] * xin - c[1][v] * w1[v]) - c[2][v] * w2[v];
          const V4 y = (c[3][v] * t + c[4][v] * w1[v]) + c[5][v] * w2[v];
          w2[v] = w1[v];
          w1[v] = t;
          std::memcpy(out + 4 * v, &y, 32);
          if (v == (Q - 1) / 4) finished[i] = y[(Q - 1) % 4];
        }
      }
      std::swap(cur, next);
      continue;
    }
    // Filling and draining: through the buffers, and a lane without a
    // sample at a step keeps its state.
    {
      for (std::size_t i = 0; i < inLen; ++i) cur[i * stride] = x[r * kChunk + i];
      M4 lenv[V];
      for (std::size_t v = 0; v < V; ++v) std::memcpy(&lenv[v], &len[4 * v], 32);
      long long most = 0;
      for (std::size_t s = 0; s < Q; ++s) most = std::max(most, len[s]);
      for (std::size_t i = 0; i < std::size_t(most); ++i) {
        const double* in = cur + i * stride;
        double* out = next + i * stride + 1;
        const M4 iv = M4{} + (long long)i;
        for (std::size_t v = 0; v < V; ++v) {
          V4 xin;
          std::memcpy(&xin, in + 4 * v, 32);
          const V4 t = (c[0][v] * xin - c[1][v] * w1[v]) - c[2][v] * w2[v];
          const V4 y = (c[3][v] * t + c[4][v] * w1[v]) + c[5][v] * w2[v];
          const M4 active = iv < lenv[v];
          w2[v] = active ? w1[v] : w2[v];
          w1[v] = active ? t : w1[v];
          std::memcpy(out + 4 * v, &y, 32);
        }
      }
    }
    const std::size_t doneLen = chunkLength(done);
    for (std::size_t i = 0; i < doneLen; ++i)
      x[std::size_t(done) * kChunk + i] = next[i * stride + Q];
    std::swap(cur, next);
  }
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(&w1s[4 * v], &w1[v], 32);
    std::memcpy(&w2s[4 * v], &w2[v], 32);
  }
  for (std::size_t s = 0; s < Q; ++s) {
    states[s].w1 = w1s[s];
    states[s].w2 = w2s[s];
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with 256-bit registers. Only AVX2 proper is enabled, no
// FMA, so no product can be fused into a sum whatever the compiler does.
template <std::size_t Q>
__attribute__((target("avx2"))) void CascadeLanesAvx2(
    double* x, std::size_t count, const IirSection* sections,
    SectionState* states) {
  CascadeLanesBody<Q>(x, count, sections, states);
}

template <std::size_t... Qs>
constexpr std::array<CascadeLoop, sizeof...(Qs)> MakeLanesLoops(
    std::index_sequence<Qs...>) {
  return {&CascadeLanesAvx2<Qs + 1>...};
}
#endif

// Up to 16 sections in lanes (four vectors) where the processor has AVX2;
// elsewhere (where 256-bit vectors would be split badly) none.
CascadeLoop PickLanesLoop(std::size_t Q) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  static constexpr auto loops = MakeLanesLoops(std::make_index_sequence<16>{});
  if (avx2 && Q >= 1 && Q <= loops.size()) return loops[Q - 1];
#else
  (void)Q;
#endif
  return nullptr;
}

std::atomic<CascadeLoopKind> gCascadeLoop{CascadeLoopKind::Best};
std::atomic<uint64_t> gMinPipelinedBlock{kMinPipelinedBlock};

void Cascade(double* x, std::size_t count, const IirSection* sections,
             SectionState* states, std::size_t Q) {
  if (Q == 0) return;
  const CascadeLoopKind kind = gCascadeLoop.load(std::memory_order_relaxed);
  if (kind == CascadeLoopKind::Plain) return CascadeAnyCount(x, count, sections, states, Q);
  const CascadeLoop lanes = kind == CascadeLoopKind::Best ? PickLanesLoop(Q) : nullptr;
  if (lanes)
    lanes(x, count, sections, states);
  else if (Q <= kCascades.size())
    kCascades[Q - 1](x, count, sections, states);
  else
    CascadeAnyCount(x, count, sections, states, Q);
}

// Stages [first, last) on a piece of `in` values at the start of a: each
// stage places a zero after every value (in place, from the end) and runs
// the doubled piece through the cascade with that stage's states.
// A zero after each of the first L values of a, in place, from the end.
// Four values are read before their eight places are written: those lie
// at or above the values still to be read, so the loop need not wait on
// each store before the next load.
__attribute__((target("prfchw"))) void StuffZeros(double* a, uint64_t L) {
  uint64_t j = L;
  while (j >= 4) {
    j -= 4;
    if (2 * j >= 256) __builtin_prefetch(a + 2 * j - 256, 1, 3);
    const double v0 = a[j], v1 = a[j + 1], v2 = a[j + 2], v3 = a[j + 3];
    double* out = a + 2 * j;
    out[0] = v0;
    out[1] = 0.0;
    out[2] = v1;
    out[3] = 0.0;
    out[4] = v2;
    out[5] = 0.0;
    out[6] = v3;
    out[7] = 0.0;
  }
  while (j-- > 0) {
    a[2 * j + 1] = 0.0;
    a[2 * j] = a[j];
  }
}

void RunStages(double* a, uint64_t in, uint32_t first, uint32_t last,
               const StageSections& sections,
               std::vector<std::vector<SectionState>>& states) {
  uint64_t L = in << first;
  for (uint32_t G = first; G < last; ++G) {
    StuffZeros(a, L);
    Cascade(a, 2 * L, sections[G].data(), states[G].data(), sections[G].size());
    L *= 2;
  }
}

}  // namespace

void SetCascadeLoopForTesting(CascadeLoopKind kind) { gCascadeLoop = kind; }

uint64_t SetPipelineThresholdForTesting(uint64_t dsdSamplesPerBlock) {
  return gMinPipelinedBlock.exchange(dsdSamplesPerBlock);
}

void FilterThroughSections(double* x, std::size_t count,
                           const std::vector<IirSection>& sections,
                           std::vector<SectionState>& states) {
  states.resize(sections.size());
  Cascade(x, count, sections.data(), states.data(), sections.size());
}

namespace {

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
                     uint64_t needed, const StageSections& sections)
      : in_(channelIn), ratio_(ratio), values_(values), sections_(sections),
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
                   gMinPipelinedBlock.load(std::memory_order_relaxed)),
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
    RunStages(Slot(p), in, first, last, sections_, states_);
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
  const uint32_t stageCount_;
  const uint64_t total_, w_, lastIn_, piece_, perStep_, lastPieces_, pieces_;
  const bool pipelined_;
  const uint32_t cut_, steps_;
  uint64_t slotValues_ = 1;
  std::unique_ptr<double[]> slotData_;
  std::vector<std::vector<SectionState>> states_;
};

}  // namespace

uint64_t LowPrecisionDelay(const std::vector<IirSection>& sections, uint32_t ratio,
                           uint32_t sourceRate) {
  return LowPrecisionDelay(StageSections(StageCount(ratio), sections), ratio, sourceRate);
}

uint64_t LowPrecisionDelay(const StageSections& sections, uint32_t ratio,
                           uint32_t sourceRate) {
  const uint32_t stages = StageCount(ratio);
  if (ratio <= 1 || sourceRate == 0 || sections.size() < stages) return 0;
  // Each section is c0 (c3 + c4 z^-1 + c5 z^-2) / (1 + c1 z^-1 + c2 z^-2).
  auto response = [](const std::vector<IirSection>& cascade, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (const IirSection& s : cascade) {
      const double* c = s.c;
      h *= c[0] * (c[3] + c[4] * z1 + c[5] * z2) / (1.0 + c[1] * z1 + c[2] * z2);
    }
    return h;
  };
  // Stage G runs at 2^(G+1) x the source rate and its delay (in its own
  // samples) counts 2^(L-1-G) times at the DSD rate. The delay taken is the
  // phase delay a 1 kHz tone of the source meets, its phase unwrapped from
  // DC so a sign of the cascade's gain does not count.
  double total = 0.0;
  for (uint32_t G = 0; G < stages; ++G) {
    if (sections[G].empty()) continue;
    const double w = 2.0 * M_PI * kAlignmentHz / (double(sourceRate) * double(1u << (G + 1)));
    constexpr int kSteps = 256;
    double phase = 0.0;
    std::complex<double> previous = response(sections[G], 0.0);
    for (int i = 1; i <= kSteps; ++i) {
      const std::complex<double> h = response(sections[G], w * i / kSteps);
      phase += std::arg(h / previous);
      previous = h;
    }
    total += (-phase / w) * double(1u << (stages - 1 - G));
  }
  if (!(total > 0.0) || total > 1e15) return 0;
  return uint64_t(std::llround(total));
}

Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const std::vector<IirSection>& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink) {
  return ConvertChannelLowPrecisionWith(
      ctx, task, StageSections(StageCount(task.ratio), sections), shaping, sink);
}

Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const StageSections& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink) {
  // The history holds 13 values; a longer filter would run past it.
  if (Status s = ShapingFitsPrecision(shaping, Precision::kLow, {}); !s)
    return InStep(s, Step::kChannel);
  if (task.ratio == 0 || sections.size() < StageCount(task.ratio))
    return InStep(Failure(StatusCode::kInvalidSettings), Step::kChannel);
  uint64_t T = 0;
  if (Status s = ChannelValueCount(task.channelIn, T); !s)
    return InStep(s, Step::kChannel);
  OutputWindow window;
  if (!OutputWindowFor(T, task.ratio, task.outputSamples,
                       LowPrecisionDelay(sections, task.ratio, task.sourceRate), window))
    return InStep(Failure(StatusCode::kReadFailed, {}, "チャンネルの長さが足りません"),
                  Step::kChannel);

  LowPrecisionBlocks blocks(task.channelIn, task.ratio, T, window.end(), sections);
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
    Status s = LoadIirSectionsFile(iirPath, common);
    // Stage G (step G + 1) reads IIRFilter_<G+1>.dat when it exists; step 1
    // always the common file.
    for (uint32_t G = 0; s && G < sections.size(); ++G) {
      const std::string stepPath =
          CoefficientPathIn(task.coefficientFolder, StepIirFileName(G + 1));
      std::error_code ec;
      if (G > 0 && std::filesystem::exists(stepPath, ec))
        s = LoadIirSectionsFile(stepPath, sections[G]);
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
