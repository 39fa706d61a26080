// The cascade of doubling stages one high-precision channel runs, with its
// geometry, buffers and FFTW plans. For J taps (odd) and a ratio of 2^L:
//   N = ratio x (J+1)  the last stage's transform length, and the doubles a
//                      block takes in its slot (every stage works in it)
//   H = N / 2          DSD samples a block gives the modulator
//   X = H / ratio      source values a block reads: (J+1) / 2
//   K                  blocks that travel together in one slot
// Stage k works on F = (J+1) x 2^(k+1) points, so a block of X values fills
// exactly the input of stage 0 and each stage's finished output (F/2
// values) is exactly the next stage's input. The block result equals the
// stream computation (zero-stuff, convolve, x2 per stage) up to rounding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/common/status.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/interpolation_stage.h"
#include "engine/dsp/stage_schedule.h"

namespace tolvane {

// Everything one channel run holds. Buffers are freed by the destructor;
// plans must be destroyed under the job's lock, so DestroyPlans is separate.
class HighPrecisionRun {
 public:
  HighPrecisionRun() = default;
  HighPrecisionRun(const HighPrecisionRun&) = delete;
  HighPrecisionRun& operator=(const HighPrecisionRun&) = delete;
  ~HighPrecisionRun();

  // Sizes, buffers, schedule, plans and kernel spectra for this ratio (a
  // power of two) and taps, planned with this many FFTW threads, feeding a
  // modulator of this order. stepTaps[k] (when it has taps) makes stage k a
  // direct stage. Called under the job's lock. kInvalidSettings for an even
  // tap count or sizes beyond FFTW's, kOutOfMemory for a failed allocation
  // or plan.
  Status SetUp(uint32_t ratio, const FirTaps& taps, int threads,
               const std::vector<FirTaps>& stepTaps, uint32_t modulatorOrder);

  // Only the plans SetUp makes for this ratio and tap count, on buffers
  // allocated as SetUp allocates them (FFTW plans by size, stride and
  // alignment), so that SetUp then finds every plan in FFTW's wisdom.
  // Stops early once cancel is set. Called with no other planner call
  // under way anywhere.
  void PlanOnly(uint32_t ratio, uint32_t J, int threads, const std::vector<bool>& direct,
                const std::atomic<bool>& cancel, std::atomic<int>& made);

  void DestroyPlans();

  // Runs stage halves [first, last) on block j of the slot (see
  // StageSchedule for the halves).
  void RunHalves(uint32_t slot, uint32_t j, uint32_t first, uint32_t last);

  // The tail's stages on block j of the slot, into the run's own output
  // array (which only the modulator's thread touches); the block's H
  // samples. Without a tail, the block itself.
  const double* RunTail(uint32_t slot, uint32_t j);

  uint32_t X() const { return X_; }
  uint32_t H() const { return H_; }
  // What the modulator multiplies the blocks by: each transform's length
  // undone and the halving of each stuffing made up, times the 0.5 both
  // precisions apply.
  double gain() const { return gain_; }
  uint32_t perSlot() const { return perSlot_; }
  const std::vector<uint32_t>& cuts() const { return schedule_.cuts; }
  // Block j of the slot: N doubles.
  double* block(uint32_t slot, uint32_t j) { return slots_[slot] + std::size_t(N_) * j; }

 private:
  bool Size(uint32_t ratio, uint32_t J, const std::vector<bool>& direct);
  bool AllocateStageBuffers();
  bool AllocateProducts();
  bool Plan(int threads, const std::atomic<bool>* cancel, std::atomic<int>* made = nullptr);
  bool SetUpDirectStages(const std::vector<FirTaps>& stepTaps);
  void ComputeKernels(const FirTaps& taps);

  uint32_t ratio_ = 0;
  uint32_t L_ = 0;  // doubling stages: log2 of the ratio
  uint32_t N_ = 0, H_ = 0, X_ = 0;
  double gain_ = 0.5;
  std::vector<InterpolationStage> stages_;
  uint32_t perSlot_ = 1;  // K
  StageSchedule schedule_;
  double* tailOut_ = nullptr;
  double* slots_[kHighPrecisionSlots] = {};
};

}  // namespace tolvane
