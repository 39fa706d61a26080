#include "engine/dsp/stage_schedule.h"

#include <algorithm>
#include <cmath>

namespace tolvane {
namespace {

// The cost model's unit is the work of a real transform per point and
// log2 point: a transform half of F points costs F log2 F.
//
// A direct stage costs about two flops per tap and output, against some
// 2.5 flops per point and log2 point of a transform: 2 / 2.5 units per tap
// and input value (each input value makes two outputs, one per phase, and
// each phase has its own taps).
constexpr double kDirectCostPerTap = 0.8;
// The modulator's work on a sample, per dependent addition of its loop
// (2M + 1 of them for order M), in the same units: measured against the
// transforms and the direct stages on the same machine.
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

// The work of one stage half on one block.
double HalfCost(const InterpolationStage& s, uint32_t half) {
  if (!s.direct) return double(s.F) * std::log2(double(s.F));
  if (half % 2 == 0) return 0.0;
  return double(s.inCount) * double(s.evenTap.size() + s.oddTap.size()) * kDirectCostPerTap;
}

// The modulator's work on one block of blockSamples samples.
double ModulatorCost(uint32_t blockSamples, uint32_t order) {
  return kModulatorCostPerAddition * double(blockSamples) * double(2 * order + 1);
}

// The first stage of the tail the modulator's thread runs: the last
// stages, all direct, within kTailShareOfModulator of its work.
uint32_t TailStages(const std::vector<InterpolationStage>& stages, double modulatorCost) {
  const double budget = kTailShareOfModulator * modulatorCost;
  uint32_t first = uint32_t(stages.size());
  double cost = 0.0;
  while (first > 0 && stages[first - 1].direct) {
    cost += HalfCost(stages[first - 1], 2 * (first - 1) + 1);
    if (cost > budget) break;
    --first;
  }
  return first;
}

// Cuts the n halves before the tail into contiguous runs, as few as keep
// the slowest within kStepShareOfModulator of the modulator's work on the
// block (at most kMaxUpsamplingSteps), each cut so that the slowest run
// costs as little as possible.
std::vector<uint32_t> BalancedCuts(const std::vector<InterpolationStage>& stages,
                                   uint32_t n, double modulatorCost) {
  std::vector<double> prefix(n + 1, 0.0);
  for (uint32_t h = 0; h < n; ++h) prefix[h + 1] = prefix[h] + HalfCost(stages[h / 2], h);
  const uint32_t steps = std::max<uint32_t>(1, std::min(kMaxUpsamplingSteps, n));
  // best[w][e]: least cost of the slowest of w steps over halves [0, e).
  const double inf = 1e300;
  std::vector<std::vector<double>> best(steps + 1, std::vector<double>(n + 1, inf));
  std::vector<std::vector<uint32_t>> from(steps + 1, std::vector<uint32_t>(n + 1, 0));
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
  const double budget = kStepShareOfModulator * modulatorCost;
  uint32_t used = steps;
  while (used > 1 && best[used - 1][n] <= budget) --used;
  std::vector<uint32_t> cuts(used + 1);
  cuts[used] = n;
  for (uint32_t w = used; w >= 1; --w) cuts[w - 1] = from[w][cuts[w]];
  return cuts;
}

}  // namespace

uint32_t BlocksPerSlot(uint32_t blockSamples) {
  return std::clamp<uint32_t>((kSamplesPerHandOver + blockSamples - 1) / blockSamples, 1,
                              kMaxBlocksPerSlot);
}

StageSchedule ScheduleStages(const std::vector<InterpolationStage>& stages,
                             uint32_t blockSamples, uint32_t modulatorOrder) {
  const double modulatorCost = ModulatorCost(blockSamples, modulatorOrder);
  StageSchedule schedule;
  schedule.tail = TailStages(stages, modulatorCost);
  schedule.cuts = BalancedCuts(stages, 2 * schedule.tail, modulatorCost);
  return schedule;
}

}  // namespace tolvane
