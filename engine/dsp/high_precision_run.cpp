#include "engine/dsp/high_precision_run.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/common/texts.h"

namespace tolvane {
namespace {

// Which stages have taps of their own.
std::vector<bool> DirectStages(const std::vector<FirTaps>& stepTaps) {
  std::vector<bool> direct(stepTaps.size());
  for (std::size_t k = 0; k < stepTaps.size(); ++k) direct[k] = stepTaps[k].count > 0;
  return direct;
}

}  // namespace

HighPrecisionRun::~HighPrecisionRun() {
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

Status HighPrecisionRun::SetUp(uint32_t ratio, const FirTaps& taps, int threads,
                               const std::vector<FirTaps>& stepTaps,
                               uint32_t modulatorOrder) {
  const Status noMemory =
      Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
  const uint32_t J = taps.count;
  // An even tap count or a ratio x (J+1) beyond what FFTW takes.
  if (taps.h.size() != J || !Size(ratio, J, DirectStages(stepTaps)))
    return Failure(StatusCode::kInvalidSettings);
  if (!SetUpDirectStages(stepTaps)) return Failure(StatusCode::kInvalidSettings);

  // Short blocks travel in groups, so that each hand-over between the
  // pipeline's threads carries enough work to be worth it.
  perSlot_ = BlocksPerSlot(H_);
  // Not cleared: every stage reads only what the read or the stage
  // before it wrote into the block.
  for (double*& b : slots_) {
    b = FftwAlloc<double>(std::size_t(N_) * perSlot_);
    if (!b) return noMemory;
  }
  if (!AllocateStageBuffers()) return noMemory;
  schedule_ = ScheduleStages(stages_, H_, modulatorOrder);
  if (schedule_.tail < L_) {
    tailOut_ = FftwAlloc<double>(H_);
    if (!tailOut_) return noMemory;
  }
  if (!AllocateProducts()) return noMemory;
  if (!Plan(threads, nullptr)) return noMemory;
  ComputeKernels(taps);
  return OkStatus();
}

void HighPrecisionRun::PlanOnly(uint32_t ratio, uint32_t J, int threads,
                                const std::vector<bool>& direct,
                                const std::atomic<bool>& cancel, std::atomic<int>& made) {
  if (Size(ratio, J, direct) && AllocateStageBuffers()) Plan(threads, &cancel, &made);
}

void HighPrecisionRun::DestroyPlans() {
  for (auto& s : stages_) {
    if (s.forward) fftw_destroy_plan(s.forward);
    if (s.inverse) fftw_destroy_plan(s.inverse);
    s.forward = s.inverse = nullptr;
  }
}

void HighPrecisionRun::RunHalves(uint32_t slot, uint32_t j, uint32_t first, uint32_t last) {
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

const double* HighPrecisionRun::RunTail(uint32_t slot, uint32_t j) {
  double* in = block(slot, j);
  if (schedule_.tail >= L_) return in;
  for (uint32_t k = schedule_.tail; k < L_; ++k) {
    RunDirect(stages_[k], in, tailOut_);
    in = tailOut_;
  }
  return tailOut_;
}

// Stage sizes for this ratio and tap count; false where they do not fit.
// direct[k] marks the stages that run their own taps directly.
bool HighPrecisionRun::Size(uint32_t ratio, uint32_t J, const std::vector<bool>& direct) {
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
bool HighPrecisionRun::AllocateStageBuffers() {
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

// Only a stage whose halves run on different steps has a product per
// block in flight; within a step the inverse half of a block follows its
// forward half at once, and every block shares the planned array.
bool HighPrecisionRun::AllocateProducts() {
  const std::vector<uint32_t>& cuts = schedule_.cuts;
  for (uint32_t k = 0; k < L_; ++k) {
    InterpolationStage& s = stages_[k];
    if (s.direct) continue;
    s.products.assign(std::size_t(kHighPrecisionSlots) * perSlot_, s.product);
    if (std::find(cuts.begin(), cuts.end(), 2 * k + 1) == cuts.end()) continue;
    for (std::size_t j = 1; j < s.products.size(); ++j) {
      s.products[j] = FftwAlloc<fftw_complex>(s.bins);
      if (!s.products[j]) return false;
    }
  }
  return true;
}

// Every stage's two plans, in this order, with these flags and this
// thread count: what the planner chooses depends on all of them.
bool HighPrecisionRun::Plan(int threads, const std::atomic<bool>* cancel,
                            std::atomic<int>* made) {
  for (auto& s : stages_) {
    if (s.direct) continue;
    if (cancel && cancel->load()) return false;
    fftw_plan_with_nthreads(threads);
    s.forward = fftw_plan_dft_r2c_1d(int(s.F), s.realIn, s.spectrum, FFTW_ESTIMATE);
    if (!s.forward) return false;
    if (made) ++*made;
    if (cancel && cancel->load()) return false;
    fftw_plan_with_nthreads(threads);
    s.inverse = fftw_plan_dft_c2r_1d(int(s.F), s.product, s.realOut[0], FFTW_ESTIMATE);
    if (!s.inverse) return false;
    if (made) ++*made;
  }
  return true;
}

// The direct stages' taps by phase (non-zero ones) and their history.
bool HighPrecisionRun::SetUpDirectStages(const std::vector<FirTaps>& stepTaps) {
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

// Each transform stage's kernel: the spectrum of the J taps zero-padded to
// F points, through the stage's own forward plan.
void HighPrecisionRun::ComputeKernels(const FirTaps& taps) {
  const uint32_t J = taps.count;
  for (auto& s : stages_) {
    if (s.direct) continue;
    std::memcpy(s.realIn, taps.h.data(), sizeof(double) * J);
    std::memset(s.realIn + J, 0, sizeof(double) * (s.F - J));
    fftw_execute(s.forward);
    std::memcpy(s.kernel, s.spectrum, sizeof(fftw_complex) * s.bins);
    std::memset(s.realIn, 0, sizeof(double) * J);
  }
}

}  // namespace tolvane
