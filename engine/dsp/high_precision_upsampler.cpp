#include "engine/dsp/high_precision_upsampler.h"

#include <fftw3.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/dsp/block_pipeline.h"
#include "engine/job/job_context.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "channel work files are read as native doubles");

// Blocks in flight between the pipeline's steps.
constexpr uint32_t kSlots = 6;
// Upsampling threads per channel at most, besides the modulator's.
constexpr uint32_t kMaxUpsamplingSteps = 4;
// The modulator's work on a sample in the units of BalancedCuts' costs,
// per dependent addition of its loop (2M + 1 of them): measured against
// the transforms and the direct stages on the same machine.
constexpr double kModulatorCostPerAddition = 3.3;
// An upsampling step may take at most this share of the modulator's time
// on the same block: every further step costs a thread's wake-up per
// hand-over, and a step as slow as the modulator would set the pace.
constexpr double kStepShareOfModulator = 0.5;
// The last direct stages run on the modulator's own thread, as long as
// together they cost at most this share of its work: their outputs (the
// most values of any stage) then never cross to another processor, where
// each cache line of a block written on one and read on the other made two
// trips per block and stalled the writing stage.
constexpr double kTailShareOfModulator = 0.15;
// Blocks per slot: enough for about this many DSD samples per hand-over.
constexpr uint32_t kSamplesPerHandOver = 1u << 16;
constexpr uint32_t kMaxBlocksPerSlot = 64;

// One doubling stage: zero-stuff inCount values to F points, multiply the
// spectrum by the taps' spectrum, add the previous block's tail. A stage
// with taps of its own (a per-step file) is direct instead: a polyphase
// interpolator, each output a dot product of the taps of its phase with the
// stage's latest inputs.
struct InterpolationStage {
  uint32_t F = 0;
  uint32_t inCount = 0;
  // Direct stages: output 2p = sum over even taps h[2i] x[p - i], output
  // 2p + 1 = sum over odd taps h[2i + 1] x[p - i], each in increasing tap
  // order, zero taps left out.
  bool direct = false;
  std::vector<uint32_t> evenBack, oddBack;  // i of each non-zero tap
  std::vector<double> evenTap, oddTap;
  uint32_t lookback = 0;        // inputs kept from the previous block
  std::vector<double> history;  // lookback values, then the block's inputs
  uint32_t hop = 0;
  uint32_t bins = 0;
  double* realIn = nullptr;
  fftw_complex* spectrum = nullptr;
  fftw_complex* kernel = nullptr;
  fftw_complex* product = nullptr;  // the planned array; block 0's
  // One product per block in flight: the forward half of a block may run
  // while the inverse half of an earlier one still needs its product.
  std::vector<fftw_complex*> products;
  // This block's inverse transform and the previous block's, in turn.
  double* realOut[2] = {nullptr, nullptr};
  uint32_t turn = 0;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

// product = product * kernel, bin by bin, each part as
// (ar*br - ai*bi, ar*bi + ai*br).
void MultiplyByKernelPlain(fftw_complex* product, const fftw_complex* kernel,
                           uint32_t bins) {
  for (uint32_t m = 0; m < bins; ++m) {
    const double ar = product[m][0], ai = product[m][1];
    const double br = kernel[m][0], bi = kernel[m][1];
    product[m][0] = ar * br - ai * bi;
    product[m][1] = ar * bi + ai * br;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same two bins at a time in 256-bit registers: the products rounded
// one by one as above, then one subtraction (real part) and one addition
// (imaginary part, ai*br + ar*bi: a sum of two terms is the same in either
// order). AVX2 only, no FMA, so no product is fused into its sum.
__attribute__((target("avx2"))) void MultiplyByKernelAvx2(
    fftw_complex* product, const fftw_complex* kernel, uint32_t bins) {
  uint32_t m = 0;
  for (; m + 2 <= bins; m += 2) {
    const __m256d p = _mm256_loadu_pd(&product[m][0]);  // ar ai ar ai
    const __m256d k = _mm256_loadu_pd(&kernel[m][0]);   // br bi br bi
    const __m256d re = _mm256_mul_pd(p, _mm256_movedup_pd(k));  // ar*br ai*br
    const __m256d im = _mm256_mul_pd(_mm256_permute_pd(p, 0x5),
                                     _mm256_permute_pd(k, 0xF));  // ai*bi ar*bi
    _mm256_storeu_pd(&product[m][0], _mm256_addsub_pd(re, im));
  }
  // The plain code after it is not VEX-encoded: with the upper halves of
  // the registers left dirty, every SSE instruction on this thread
  // afterwards (the modulator's included) waits on them. The compiler
  // leaves this out before a tail call.
  _mm256_zeroupper();
  MultiplyByKernelPlain(product + m, kernel + m, bins - m);
}
#endif

void MultiplyByKernel(fftw_complex* product, const fftw_complex* kernel,
                      uint32_t bins) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) return MultiplyByKernelAvx2(product, kernel, bins);
#endif
  MultiplyByKernelPlain(product, kernel, bins);
}

// One output of a direct stage: the phase's taps against the inputs they
// meet, in increasing tap order, each product rounded before it is added.
inline double PhaseSum(const double* x, const uint32_t* back, const double* tap,
                       std::size_t taps) {
  double acc = tap[0] * x[-std::ptrdiff_t(back[0])];
  for (std::size_t k = 1; k < taps; ++k) acc = acc + tap[k] * x[-std::ptrdiff_t(back[k])];
  return acc;
}

void RunDirectPlain(const InterpolationStage& s, const double* x, double* out,
                    uint32_t from, uint32_t count) {
  for (uint32_t p = from; p < count; ++p) {
    out[2 * p] = PhaseSum(x + p, s.evenBack.data(), s.evenTap.data(), s.evenTap.size());
    out[2 * p + 1] = PhaseSum(x + p, s.oddBack.data(), s.oddTap.data(), s.oddTap.size());
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Outputs p + q of both phases, lane by lane, for four vectors of four
// outputs at once (U = 4) or one (U = 1): lane q computes output p + q with
// exactly the scalar sum's operations (AVX2 only, no FMA). Each sum is a
// chain of dependent additions; the 2U sums of a group are independent, so
// they run side by side instead of each waiting for the adder's latency.
template <int U>
__attribute__((target("avx2"), always_inline)) inline void DirectGroupAvx2(
    const InterpolationStage& s, const double* at, double* out) {
  const std::size_t ne = s.evenTap.size(), no = s.oddTap.size();
  const double* const et = s.evenTap.data();
  const double* const ot = s.oddTap.data();
  const uint32_t* const eb = s.evenBack.data();
  const uint32_t* const ob = s.oddBack.data();
  __m256d even[U], odd[U];
  {
    const __m256d t = _mm256_set1_pd(et[0]);
    const double* q = at - eb[0];
    for (int u = 0; u < U; ++u) even[u] = _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u));
  }
  for (std::size_t k = 1; k < ne; ++k) {
    const __m256d t = _mm256_set1_pd(et[k]);
    const double* q = at - eb[k];
    for (int u = 0; u < U; ++u)
      even[u] = _mm256_add_pd(even[u], _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u)));
  }
  {
    const __m256d t = _mm256_set1_pd(ot[0]);
    const double* q = at - ob[0];
    for (int u = 0; u < U; ++u) odd[u] = _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u));
  }
  for (std::size_t k = 1; k < no; ++k) {
    const __m256d t = _mm256_set1_pd(ot[k]);
    const double* q = at - ob[k];
    for (int u = 0; u < U; ++u)
      odd[u] = _mm256_add_pd(odd[u], _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u)));
  }
  for (int u = 0; u < U; ++u) {
    // e0 o0 e1 o1 | e2 o2 e3 o3
    const __m256d lo = _mm256_unpacklo_pd(even[u], odd[u]);  // e0 o0 e2 o2
    const __m256d hi = _mm256_unpackhi_pd(even[u], odd[u]);  // e1 o1 e3 o3
    _mm256_storeu_pd(out + 8 * u, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 8 * u + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
}

__attribute__((target("avx2"))) void RunDirectAvx2(const InterpolationStage& s,
                                                   const double* x, double* out,
                                                   uint32_t count) {
  uint32_t p = 0;
  for (; p + 16 <= count; p += 16) DirectGroupAvx2<4>(s, x + p, out + 2 * p);
  for (; p + 4 <= count; p += 4) DirectGroupAvx2<1>(s, x + p, out + 2 * p);
  _mm256_zeroupper();  // as in MultiplyByKernelAvx2
  RunDirectPlain(s, x, out, p, count);
}
#endif

// A direct stage on one block: its inputs are in[0, m); its 2m outputs go
// to out[0, 2m) (out may be in).
void RunDirect(InterpolationStage& s, const double* in, double* out) {
  const uint32_t m = s.inCount;
  double* x = s.history.data() + s.lookback;
  std::memcpy(x, in, sizeof(double) * m);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2)
    RunDirectAvx2(s, x, out, m);
  else
#endif
    RunDirectPlain(s, x, out, 0, m);
  // The latest inputs stay for the next block's first outputs.
  std::memmove(s.history.data(), s.history.data() + m, sizeof(double) * s.lookback);
}

template <typename T>
T* FftwAlloc(std::size_t count) {
  return static_cast<T*>(fftw_malloc(sizeof(T) * count));
}

// Everything one channel run holds. Buffers are freed by the destructor;
// plans must be destroyed under the job's lock, so DestroyPlans is separate.
class HighPrecisionRun {
 public:
  ~HighPrecisionRun() {
    for (auto& s : stages_) {
      fftw_free(s.realIn);
      fftw_free(s.spectrum);
      fftw_free(s.kernel);
      for (fftw_complex* p : s.products)
        if (p != s.product) fftw_free(p);
      fftw_free(s.product);
      fftw_free(s.realOut[0]);
      fftw_free(s.realOut[1]);
    }
    for (double* b : slots_) fftw_free(b);
    fftw_free(tailOut_);
  }

  // Sizes, buffers, plans and kernel spectra. Called under the job's lock.
  // stepTaps[k] (when it has taps) makes stage k a direct stage.
  Status SetUp(uint32_t ratio, const FirTaps& taps, int threads,
               const std::vector<FirTaps>& stepTaps, uint32_t modulatorOrder) {
    const Status noMemory =
        Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
    const uint32_t J = taps.count;
    // An even tap count or a ratio x (J+1) beyond what FFTW takes.
    if (taps.h.size() != J || !Size(ratio, J, DirectStages(stepTaps)))
      return Failure(StatusCode::kInvalidSettings);
    if (!SetUpDirectStages(stepTaps)) return Failure(StatusCode::kInvalidSettings);

    // Short blocks travel in groups, so that each hand-over between the
    // pipeline's threads carries enough work to be worth it.
    perSlot_ = std::clamp<uint32_t>((kSamplesPerHandOver + H_ - 1) / H_, 1,
                                    kMaxBlocksPerSlot);
    // Not cleared: every stage reads only what the read or the stage
    // before it wrote into the block.
    for (double*& b : slots_) {
      b = FftwAlloc<double>(std::size_t(N_) * perSlot_);
      if (!b) return noMemory;
    }
    if (!AllocateStageBuffers()) return noMemory;
    tail_ = TailStages(modulatorOrder);
    if (tail_ < L_) {
      tailOut_ = FftwAlloc<double>(H_);
      if (!tailOut_) return noMemory;
    }
    cuts_ = BalancedCuts(modulatorOrder);
    for (uint32_t k = 0; k < L_; ++k) {
      InterpolationStage& s = stages_[k];
      if (s.direct) continue;
      s.products.assign(std::size_t(kSlots) * perSlot_, s.product);
      // Only a stage whose halves run on different steps has a product per
      // block in flight; within a step the inverse half of a block follows
      // its forward half at once.
      if (std::find(cuts_.begin(), cuts_.end(), 2 * k + 1) == cuts_.end())
        continue;
      for (std::size_t j = 1; j < s.products.size(); ++j) {
        s.products[j] = FftwAlloc<fftw_complex>(s.bins);
        if (!s.products[j]) return noMemory;
      }
    }
    if (!Plan(threads, nullptr)) return noMemory;

    for (auto& s : stages_) {
      if (s.direct) continue;
      std::memcpy(s.realIn, taps.h.data(), sizeof(double) * J);
      std::memset(s.realIn + J, 0, sizeof(double) * (s.F - J));
      fftw_execute(s.forward);
      std::memcpy(s.kernel, s.spectrum, sizeof(fftw_complex) * s.bins);
      std::memset(s.realIn, 0, sizeof(double) * J);
    }
    return OkStatus();
  }

  // Only the plans SetUp makes for this ratio and tap count, on buffers
  // allocated as SetUp allocates them (FFTW plans by size, stride and
  // alignment), so that SetUp then finds every plan in FFTW's wisdom.
  // Stops early once cancel is set. Called with no other planner call
  // under way anywhere.
  void PlanOnly(uint32_t ratio, uint32_t J, int threads, const std::vector<bool>& direct,
                const std::atomic<bool>& cancel, std::atomic<int>& made) {
    if (Size(ratio, J, direct) && AllocateStageBuffers())
      Plan(threads, &cancel, &made);
  }

  // Which stages have taps of their own.
  static std::vector<bool> DirectStages(const std::vector<FirTaps>& stepTaps) {
    std::vector<bool> direct(stepTaps.size());
    for (std::size_t k = 0; k < stepTaps.size(); ++k) direct[k] = stepTaps[k].count > 0;
    return direct;
  }

  void DestroyPlans() {
    for (auto& s : stages_) {
      if (s.forward) fftw_destroy_plan(s.forward);
      if (s.inverse) fftw_destroy_plan(s.inverse);
      s.forward = s.inverse = nullptr;
    }
  }

  // Stage k is two halves: 2k fills the real input from the block, runs the
  // forward transform and multiplies by the kernel into the slot's product;
  // 2k+1 runs the inverse transform of that product and overlap-adds into
  // the block. Runs halves [first, last) on block j of the given slot.
  void RunHalves(uint32_t slot, uint32_t j, uint32_t first, uint32_t last) {
    double* block = this->block(slot, j);
    for (uint32_t half = first; half < last; ++half) {
      InterpolationStage& s = stages_[half / 2];
      if (s.direct) {
        // All of a direct stage's work is its second half, so a cut
        // between its halves divides nothing.
        if (half % 2 == 1) RunDirect(s, block, block);
        continue;
      }
      fftw_complex* product = s.products[std::size_t(slot) * perSlot_ + j];
      if (half % 2 == 0) {
        // The odd points and the upper half stay zero from set-up on (an
        // out-of-place r2c leaves its input as it is): only the samples.
        for (uint32_t m = 0; m < s.inCount; ++m) s.realIn[2 * m] = block[m];
        // The same plans on other arrays of the same alignment: the
        // spectrum goes straight into the block's product and is
        // multiplied by the kernel's there.
        fftw_execute_dft_r2c(s.forward, s.realIn, product);
        MultiplyByKernel(product, s.kernel, s.bins);
      } else {
        // Outputs alternate between two arrays, so the previous block's
        // upper half is still there to be added: no copy of the overlap.
        double* out = s.realOut[s.turn];
        const double* previous = s.realOut[s.turn ^ 1u] + s.hop;
        fftw_execute_dft_c2r(s.inverse, product, out);
        for (uint32_t m = 0; m < s.hop; ++m) block[m] = out[m] + previous[m];
        s.turn ^= 1u;
      }
    }
  }

  // The work of a stage half on one block: about F log F for a transform
  // half, and for a direct stage about two flops per tap and output
  // against some 2.5 F log F per transform (all of it in its second half).
  double HalfCost(uint32_t half) const {
    const InterpolationStage& s = stages_[half / 2];
    if (!s.direct) return double(s.F) * std::log2(double(s.F));
    if (half % 2 == 0) return 0.0;
    return double(s.inCount) * double(s.evenTap.size() + s.oddTap.size()) * 0.8;
  }

  // The modulator's work on one block in the same units.
  double ModulatorCost(uint32_t order) const {
    return kModulatorCostPerAddition * double(H_) * double(2 * order + 1);
  }

  // The first stage of the tail the modulator's thread runs: the last
  // stages, all direct, within kTailShareOfModulator of its work.
  uint32_t TailStages(uint32_t modulatorOrder) const {
    const double budget = kTailShareOfModulator * ModulatorCost(modulatorOrder);
    uint32_t first = L_;
    double cost = 0.0;
    while (first > 0 && stages_[first - 1].direct) {
      cost += HalfCost(2 * (first - 1) + 1);
      if (cost > budget) break;
      --first;
    }
    return first;
  }

  // Cuts the halves before the tail into contiguous runs, as few as keep
  // the slowest within kStepShareOfModulator of the modulator's work on the
  // block (at most kMaxUpsamplingSteps), each cut so that the slowest run
  // costs as little as possible. Step w runs halves cuts[w] .. cuts[w+1];
  // with no stage before the tail there is one step that only reads.
  std::vector<uint32_t> BalancedCuts(uint32_t modulatorOrder) const {
    const uint32_t n = 2 * tail_;
    std::vector<double> prefix(n + 1, 0.0);
    for (uint32_t h = 0; h < n; ++h) prefix[h + 1] = prefix[h] + HalfCost(h);
    const uint32_t steps =
        std::max<uint32_t>(1, std::min(kMaxUpsamplingSteps, n));
    // best[w][e]: least cost of the slowest of w steps over halves [0, e).
    const double inf = 1e300;
    std::vector<std::vector<double>> best(steps + 1,
                                          std::vector<double>(n + 1, inf));
    std::vector<std::vector<uint32_t>> from(steps + 1,
                                            std::vector<uint32_t>(n + 1, 0));
    best[0][0] = 0.0;
    for (uint32_t w = 1; w <= steps; ++w)
      for (uint32_t e = 0; e <= n; ++e)
        for (uint32_t b = 0; b <= e; ++b) {
          if (best[w - 1][b] >= inf) continue;
          const double c = std::max(best[w - 1][b], prefix[e] - prefix[b]);
          if (c < best[w][e]) {
            best[w][e] = c;
            from[w][e] = b;
          }
        }
    const double budget = kStepShareOfModulator * ModulatorCost(modulatorOrder);
    uint32_t used = steps;
    while (used > 1 && best[used - 1][n] <= budget) --used;
    std::vector<uint32_t> cuts(used + 1);
    cuts[used] = n;
    for (uint32_t w = used; w >= 1; --w) cuts[w - 1] = from[w][cuts[w]];
    return cuts;
  }

  // The tail's stages on block j of the slot, into the run's own output
  // array (which only the modulator's thread touches); the block's H
  // samples. Without a tail, the block itself.
  const double* RunTail(uint32_t slot, uint32_t j) {
    double* in = block(slot, j);
    if (tail_ >= L_) return in;
    for (uint32_t k = tail_; k < L_; ++k) {
      RunDirect(stages_[k], in, tailOut_);
      in = tailOut_;
    }
    return tailOut_;
  }

  uint32_t L() const { return L_; }
  uint32_t X() const { return X_; }
  uint32_t H() const { return H_; }
  double gain() const { return gain_; }
  uint32_t perSlot() const { return perSlot_; }
  const std::vector<uint32_t>& cuts() const { return cuts_; }
  double* block(uint32_t slot, uint32_t j) {
    return slots_[slot] + std::size_t(N_) * j;
  }
  uint32_t N() const { return N_; }

 private:
  // Stage sizes for this ratio and tap count; false where they do not fit.
  // direct[k] marks the stages that run their own taps directly.
  bool Size(uint32_t ratio, uint32_t J, const std::vector<bool>& direct) {
    if (J % 2 == 0 || ratio == 0) return false;
    // N is an FFT length (int in FFTW) and H a byte count per block.
    const uint64_t n64 = uint64_t(ratio) * (uint64_t(J) + 1);
    if (n64 > uint64_t(INT_MAX)) return false;
    ratio_ = ratio;
    L_ = uint32_t(std::log(double(ratio)) / std::log(2.0));
    N_ = uint32_t(n64);
    H_ = N_ / 2;
    X_ = H_ / ratio;

    try {
      stages_.resize(L_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    gain_ = 1.0;
    for (uint32_t k = 0; k < L_; ++k) {
      InterpolationStage& s = stages_[k];
      if (k < direct.size() && direct[k]) {
        // No transform's length to undo, only the halving of the stuffing.
        s.direct = true;
        s.inCount = X_ << k;
        gain_ = gain_ * 2.0;
        continue;
      }
      s.F = N_ / (ratio / (1u << (k + 1)));
      s.inCount = s.F / 4;
      s.hop = s.F - 2 * (s.F / 4);
      s.bins = s.F / 2 + 1;
      gain_ = gain_ * (2.0 / double(s.F));
    }
    gain_ = gain_ * 0.5;
    return true;
  }

  // The buffers each stage's plans are made on, its kernel and the second
  // output array.
  bool AllocateStageBuffers() {
    for (auto& s : stages_) {
      if (s.direct) continue;
      s.realIn = FftwAlloc<double>(s.F);
      s.spectrum = FftwAlloc<fftw_complex>(s.bins);
      s.kernel = FftwAlloc<fftw_complex>(s.bins);
      s.product = FftwAlloc<fftw_complex>(s.bins);
      s.realOut[0] = FftwAlloc<double>(s.F);
      s.realOut[1] = FftwAlloc<double>(s.F);
      if (!s.realIn || !s.spectrum || !s.kernel || !s.product ||
          !s.realOut[0] || !s.realOut[1])
        return false;
      std::memset(s.realIn, 0, sizeof(double) * s.F);
      std::memset(s.realOut[0], 0, sizeof(double) * s.F);
      std::memset(s.realOut[1], 0, sizeof(double) * s.F);
    }
    return true;
  }

  // Every stage's two plans, in this order, with these flags and this
  // thread count: what the planner chooses depends on all of them.
  bool Plan(int threads, const std::atomic<bool>* cancel,
            std::atomic<int>* made = nullptr) {
    for (auto& s : stages_) {
      if (s.direct) continue;
      if (cancel && cancel->load()) return false;
      fftw_plan_with_nthreads(threads);
      s.forward = fftw_plan_dft_r2c_1d(int(s.F), s.realIn, s.spectrum,
                                       FFTW_ESTIMATE);
      if (!s.forward) return false;
      if (made) ++*made;
      if (cancel && cancel->load()) return false;
      fftw_plan_with_nthreads(threads);
      s.inverse = fftw_plan_dft_c2r_1d(int(s.F), s.product, s.realOut[0],
                                       FFTW_ESTIMATE);
      if (!s.inverse) return false;
      if (made) ++*made;
    }
    return true;
  }

  // The direct stages' taps by phase (non-zero ones) and their history.
  bool SetUpDirectStages(const std::vector<FirTaps>& stepTaps) {
    for (uint32_t k = 0; k < L_; ++k) {
      InterpolationStage& s = stages_[k];
      if (!s.direct) continue;
      const FirTaps& t = stepTaps[k];
      if (t.count % 2 == 0 || t.h.size() != t.count) return false;
      for (uint32_t j = 0; j < t.count; ++j) {
        if (t.h[j] == 0.0) continue;
        (j % 2 == 0 ? s.evenBack : s.oddBack).push_back(j / 2);
        (j % 2 == 0 ? s.evenTap : s.oddTap).push_back(t.h[j]);
      }
      // A phase without taps gives zeros: one zero tap keeps the sums
      // well-formed.
      if (s.evenTap.empty()) { s.evenBack.push_back(0); s.evenTap.push_back(0.0); }
      if (s.oddTap.empty()) { s.oddBack.push_back(0); s.oddTap.push_back(0.0); }
      s.lookback = (t.count - 1) / 2;
      s.history.assign(std::size_t(s.lookback) + s.inCount, 0.0);
    }
    return true;
  }

  uint32_t ratio_ = 0, L_ = 0, N_ = 0, H_ = 0, X_ = 0;
  double gain_ = 0.5;
  std::vector<InterpolationStage> stages_;
  uint32_t perSlot_ = 1;
  uint32_t tail_ = 0;  // stages tail_ ... L-1 run on the modulator's thread
  double* tailOut_ = nullptr;
  std::vector<uint32_t> cuts_;
  double* slots_[kSlots] = {};
};

// Groups of blocks pass through a ring of slots (BlockPipeline): up to
// four upsampling threads, each running a contiguous run of stage halves
// (the first also reads), then the modulator on the channel's own thread.
// Each step owns its stages' buffers and overlaps. Block i is block j of
// group g = i / K, which travels in slot g mod kSlots.
class HighPrecisionBlocks : public PipelinedProducer {
 public:
  // values: what the channel work file holds; past it the blocks read
  // silence.
  HighPrecisionBlocks(HighPrecisionRun& run, std::FILE* channelIn, uint64_t values,
                      uint64_t blocks)
      : run_(run), in_(channelIn), values_(values), B_(blocks), K_(run.perSlot()),
        groups_((blocks + K_ - 1) / K_),
        steps_(run.cuts().empty() ? 0 : uint32_t(run.cuts().size() - 1)) {
    MakePipeline(kSlots, steps_);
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
    const uint32_t slot = uint32_t(g % kSlots);
    if (j == 0 && !pipe_->Await(slot, pipe_->steps())) return nullptr;
    count = run_.H();
    return run_.RunTail(slot, j);
  }

  void Release(uint64_t i) override {
    const uint32_t j = uint32_t(i % K_);
    if (j + 1 == K_ || i + 1 == B_) pipe_->Hand(uint32_t((i / K_) % kSlots), 0);
  }

 private:

  // Step 0 also reads the blocks; a failed read stops the pipeline, and
  // the modulator then finds no block.
  void UpsamplingStep(uint32_t w) {
    const std::vector<uint32_t>& cuts = run_.cuts();
    const uint32_t X = run_.X();
    for (uint64_t g = 0; g < groups_; ++g) {
      const uint32_t slot = uint32_t(g % kSlots);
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
  const uint64_t values_;
  const uint64_t B_;
  const uint32_t K_;
  const uint64_t groups_;
  const uint32_t steps_;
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
  uint64_t T = 0;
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
    status = InStep(Failure(StatusCode::kReadFailed, {}, "チャンネルの長さが足りません"),
                    Step::kChannel);
  } else {
    // Blocks until the window is complete.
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
    if (Status s = LoadFirTapsFile(path, stepTaps[k]); !s) return s;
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
  if (LoadFirTaps(CoefficientPathIn(folder, kFirFileName), taps) != LoadStatus::Ok)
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
    Status s = LoadFirTapsFile(firPath, taps);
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
