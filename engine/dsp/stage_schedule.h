// How a high-precision channel run spreads its stages over threads. The
// modulator is a chain of dependent additions that no thread can share, so
// it sets the pace: the stages run beside it on up to four upsampling
// threads, each a contiguous run of stage halves, and the last direct
// stages may run on the modulator's own thread. This unit only decides who
// runs what, from a cost model; it changes no value, since every block
// passes every stage in order whatever the schedule.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/dsp/interpolation_stage.h"

namespace tolvane {

// Blocks in flight between the pipeline's steps (the slots of its ring).
inline constexpr uint32_t kHighPrecisionSlots = 6;
// Upsampling threads per channel at most, besides the modulator's.
inline constexpr uint32_t kMaxUpsamplingSteps = 4;

// Where the halves of the stages run. Stage k is halves 2k (fill, forward
// transform, kernel product) and 2k + 1 (inverse transform, overlap-add);
// a direct stage does all its work in its second half.
struct StageSchedule {
  // Stages tail ... L-1 (all direct) run on the modulator's thread; L when
  // none does.
  uint32_t tail = 0;
  // Upsampling step w runs halves [cuts[w], cuts[w+1]); cuts.size() - 1
  // steps, at least one (the first also reads, even with no half to run).
  std::vector<uint32_t> cuts;
};

// Blocks that travel together in one slot, for blocks of blockSamples DSD
// samples (> 0): enough that each hand-over carries about 2^16 samples, 1
// ... 64.
uint32_t BlocksPerSlot(uint32_t blockSamples);

// The schedule for these stages (sized, direct ones with their taps)
// feeding a modulator of this order (the loop's length M) on blocks of
// blockSamples DSD samples.
StageSchedule ScheduleStages(const std::vector<InterpolationStage>& stages,
                             uint32_t blockSamples, uint32_t modulatorOrder);

}  // namespace tolvane
