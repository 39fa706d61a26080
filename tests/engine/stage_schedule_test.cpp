// The schedule of a high-precision channel run: which stage halves each
// upsampling thread runs and which direct stages the modulator's thread
// takes. It decides no value, so what matters is that every half runs
// exactly once and in order, the threads are balanced, and the budgets
// against the modulator's work hold in both directions.
#include "engine/dsp/stage_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolvane {
namespace {

InterpolationStage Transform(uint32_t F) {
  InterpolationStage s;
  s.F = F;
  s.inCount = F / 4;
  return s;
}

InterpolationStage Direct(uint32_t inCount, std::size_t taps) {
  InterpolationStage s;
  s.direct = true;
  s.inCount = inCount;
  s.evenTap.assign((taps + 1) / 2, 1.0);
  s.oddTap.assign(taps / 2, 1.0);
  return s;
}

// The stages of a channel at 2^L with J + 1 = 384: stage k transforms
// 384 x 2^(k+1) points, or is direct from stage `directFrom` on with
// `taps` taps.
std::vector<InterpolationStage> Channel(uint32_t L, uint32_t directFrom, std::size_t taps) {
  std::vector<InterpolationStage> stages;
  for (uint32_t k = 0; k < L; ++k)
    stages.push_back(k < directFrom ? Transform(384u << (k + 1)) : Direct(192u << k, taps));
  return stages;
}

// Work of each half as the schedule counts it: F log2 F per transform half,
// and for a direct stage a cost per tap and input in its second half only.
double SlowestStep(const std::vector<InterpolationStage>& stages,
                   const std::vector<uint32_t>& cuts, double perTap) {
  double slowest = 0.0;
  for (std::size_t w = 0; w + 1 < cuts.size(); ++w) {
    double cost = 0.0;
    for (uint32_t h = cuts[w]; h < cuts[w + 1]; ++h) {
      const InterpolationStage& s = stages[h / 2];
      if (!s.direct) cost += double(s.F) * std::log2(double(s.F));
      else if (h % 2 == 1) cost += double(s.inCount) * double(s.evenTap.size() + s.oddTap.size()) * perTap;
    }
    slowest = std::max(slowest, cost);
  }
  return slowest;
}

// The least slowest step over every way of cutting n halves into `steps`
// contiguous runs.
double BestSlowest(const std::vector<InterpolationStage>& stages, uint32_t n, uint32_t steps,
                   double perTap) {
  double best = std::numeric_limits<double>::infinity();
  std::vector<uint32_t> cuts(steps + 1, 0);
  cuts[steps] = n;
  auto search = [&](auto& self, uint32_t w) -> void {
    if (w == steps) {
      best = std::min(best, SlowestStep(stages, cuts, perTap));
      return;
    }
    for (uint32_t c = cuts[w - 1]; c <= n; ++c) {
      cuts[w] = c;
      self(self, w + 1);
    }
  };
  if (steps == 1) return SlowestStep(stages, cuts, perTap);
  search(search, 1);
  return best;
}

TEST(StageSchedule, EveryHalfBeforeTheTailRunsOnceInOrderOnBalancedSteps) {
  struct Case {
    const char* what;
    std::vector<InterpolationStage> stages;
    uint32_t blockSamples;
    uint32_t order;
  };
  const Case cases[] = {
      {"DSD64, transforms only, sign only", Channel(6, 6, 0), 384 * 32, 0},
      {"DSD64, transforms only, order 8", Channel(6, 6, 0), 384 * 32, 8},
      {"DSD64, five direct stages, order 8", Channel(6, 1, 31), 384 * 32, 8},
      {"DSD256, seven direct stages, order 4", Channel(8, 1, 63), 384 * 128, 4},
      {"DSD2048, transforms only, order 0", Channel(11, 11, 0), 384 * 1024, 0},
      {"one stage", Channel(1, 1, 0), 384, 2},
      {"ratio one: no stage", {}, 192, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StageSchedule s = ScheduleStages(c.stages, c.blockSamples, c.order);
    ASSERT_LE(s.tail, c.stages.size());
    for (uint32_t k = s.tail; k < c.stages.size(); ++k)
      EXPECT_TRUE(c.stages[k].direct) << "only direct stages run on the modulator's thread";
    ASSERT_GE(s.cuts.size(), 2u) << "at least the step that reads";
    EXPECT_LE(s.cuts.size() - 1, kMaxUpsamplingSteps);
    EXPECT_EQ(s.cuts.front(), 0u);
    EXPECT_EQ(s.cuts.back(), 2 * s.tail);
    EXPECT_TRUE(std::is_sorted(s.cuts.begin(), s.cuts.end()));
    const uint32_t steps = uint32_t(s.cuts.size() - 1);
    // No other cut into as many steps has a faster slowest step, by the
    // model's costs (0.8 per tap and input of a direct stage).
    EXPECT_DOUBLE_EQ(SlowestStep(c.stages, s.cuts, 0.8),
                     BestSlowest(c.stages, 2 * s.tail, steps, 0.8));
  }
}

// A dearer modulator leaves each step more room: the steps never grow in
// number and the tail never shrinks as the order rises; a modulator that
// costs next to nothing gets every thread the stages can use.
TEST(StageSchedule, DearerModulatorsTakeFewerStepsAndMoreTail) {
  const auto stages = Channel(6, 1, 31);
  std::size_t previousSteps = kMaxUpsamplingSteps + 1;
  uint32_t previousTail = uint32_t(stages.size()) + 1;
  for (uint32_t order : {0u, 1u, 2u, 4u, 8u, 12u, 16u, 64u, 1024u}) {
    SCOPED_TRACE(order);
    const StageSchedule s = ScheduleStages(stages, 384 * 32, order);
    EXPECT_LE(s.tail, previousTail);
    if (s.tail == previousTail) EXPECT_LE(s.cuts.size() - 1, previousSteps);
    previousSteps = s.cuts.size() - 1;
    previousTail = s.tail;
  }
  const StageSchedule cheap = ScheduleStages(Channel(6, 6, 0), 384 * 32, 0);
  EXPECT_EQ(cheap.tail, 6u) << "no direct stage, no tail";
  EXPECT_EQ(cheap.cuts.size() - 1, kMaxUpsamplingSteps);
  const StageSchedule dear = ScheduleStages(Channel(6, 1, 31), 384 * 32, 1024);
  EXPECT_EQ(dear.tail, 1u) << "every direct stage beside the modulator";
  EXPECT_EQ(dear.cuts, (std::vector<uint32_t>{0, 2})) << "one step for the one transform";
}

// Enough blocks per slot for about 2^16 samples a hand-over, 1 ... 64.
TEST(StageSchedule, BlocksPerSlotCarryAboutSixtyFourKiloSamples) {
  EXPECT_EQ(BlocksPerSlot(1), 64u);
  EXPECT_EQ(BlocksPerSlot(192), 64u);
  EXPECT_EQ(BlocksPerSlot(1024), 64u);
  EXPECT_EQ(BlocksPerSlot(4096), 16u);
  EXPECT_EQ(BlocksPerSlot(384 * 32), 6u);
  EXPECT_EQ(BlocksPerSlot(65536), 1u);
  EXPECT_EQ(BlocksPerSlot(384 * 1024), 1u);
}

}  // namespace
}  // namespace tolvane
