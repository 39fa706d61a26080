// Noise-shaping modulator: hand-checked sequences, the decision at zero,
// NaN and the smallest negative value, recovery from an overload, the
// input limit and its counts, history across blocks, and a pinned hash of a
// long run so any change to the order of operations shows.
#include "engine/dsp/noise_shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/signal_fixtures.h"

namespace tolvane {
namespace {

using testing::EighthOrder;
using testing::Fnv1a64;

NoiseShapingCoeffs Coeffs(std::vector<double> n, std::vector<double> d) {
  NoiseShapingCoeffs c;
  c.order = uint32_t(n.size());
  c.n = std::move(n);
  c.d = std::move(d);
  return c;
}

// The same loop at a higher order: the extra taps are exact zeros.
NoiseShapingCoeffs Padded(NoiseShapingCoeffs c, uint32_t order) {
  c.order = order;
  c.n.resize(order, 0.0);
  c.d.resize(order, 0.0);
  return c;
}

NoiseShapingCoeffs Limited(NoiseShapingCoeffs c, double limit) {
  c.limit = limit;
  return c;
}

std::vector<uint8_t> Modulated(const NoiseShapingCoeffs& c, double gain,
                         const std::vector<double>& x,
                         std::size_t capacity = 0) {
  NoiseShaper shaper(c, gain, capacity ? capacity : c.order + 1);
  std::vector<uint8_t> out(x.size(), 0xAA);
  shaper.Modulate(x.data(), out.data(), x.size());
  return out;
}

// A -6 dB programme with stretches far beyond anything a one-bit loop can
// follow (3.0, 1.5 at the quantiser) and, between them, a sine peaking at
// 1.2 (0.6 at the quantiser, within the limit the tests below set).
std::vector<double> OverloadedProgramme() {
  std::vector<double> x(60000);
  for (std::size_t t = 0; t < x.size(); ++t) {
    x[t] = 0.5 * std::sin(0.002 * double(t));
    if (t >= 10000 && t < 14000) x[t] = 3.0;
    if (t >= 20000 && t < 26000) x[t] = ((t / 300) % 2) ? 3.0 : -3.0;
    if (t >= 30000 && t < 31000) x[t] = 1.2 * std::sin(0.01 * double(t));
  }
  return x;
}

TEST(NoiseShaper, SecondOrderSequenceCheckedByHand) {
  // a = n - d = (0.25, 0.375), b = d = (0.25, -0.125), g = 0.5; every value
  // below is exact in binary.
  //  t  x      v                              byte  q   new w0
  //  0  0.5    0.25                            1   -1   -0.75
  //  1  -1     -0.5-0.1875 = -0.6875           0   +1   0.3125-0.1875 = 0.125
  //  2  0.25   0.125+0.03125-0.28125 = -0.125  0   +1   0.875+0.03125+0.09375 = 1
  //  3  0      0.25+0.046875 = 0.296875        1   -1   -0.703125+0.25-0.015625 = -0.46875
  //  4  0      -0.1171875+0.375 = 0.2578125    1
  const auto c = Coeffs({0.5, 0.25}, {0.25, -0.125});
  EXPECT_EQ(Modulated(c, 0.5, {0.5, -1.0, 0.25, 0.0, 0.0}),
            (std::vector<uint8_t>{1, 0, 0, 1, 1}));
}

TEST(NoiseShaper, OrderZeroIsASignQuantiser) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> x = {1.0,  -1.0, 0.0, -0.0, -tiny, tiny,
                                 nan,  -nan, inf, -inf, 1e300, -1e-300};
  const std::vector<uint8_t> expected = {1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0};
  // Gain 1 so the smallest negative value itself reaches the decision.
  EXPECT_EQ(Modulated(Coeffs({}, {}), 1.0, x), expected);
}

TEST(NoiseShaper, ZeroCoefficientsGiveTheSignOfTheScaledInput) {
  // Any order with all-zero taps: the history never reaches the decision.
  // g * smallest negative underflows to -0.0, which decides as zero.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::vector<double> x = {0.0, -2.0, 3.0, -0.0, -tiny, -4 * tiny, 5.0};
  const std::vector<uint8_t> expected = {1, 0, 1, 1, 1, 0, 1};
  EXPECT_EQ(Modulated(Coeffs(std::vector<double>(5, 0.0), std::vector<double>(5, 0.0)),
                0.25, x, 13),
            expected);
}

TEST(NoiseShaper, ZeroStartGivesOneAndStoresMinusOne) {
  // First-order, a = 1: a zero first sample gives 1 and stores -1, so the
  // next zero sample sees v = -1 and gives 0 (which stores +1: back to 1).
  const auto c = Coeffs({1.0}, {0.0});
  EXPECT_EQ(Modulated(c, 1.0, {0.0, 0.0, 0.0, 0.0}),
            (std::vector<uint8_t>{1, 0, 1, 0}));
  EXPECT_EQ(Modulated(c, 1.0, {-0.0, -0.0}), (std::vector<uint8_t>{1, 0}));
}

TEST(NoiseShaper, NaNGivesZeroAndTheLoopRestartsAfterIt) {
  // A NaN reaches the decision as 0; the history it poisons is dropped at
  // the next sample, which then runs exactly as a fresh loop would.
  const auto c = EighthOrder(0.9);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> value(-0.6, 0.6);
  std::vector<double> x(5000);
  for (auto& v : x) v = value(rng);
  x[1000] = std::numeric_limits<double>::quiet_NaN();
  const auto out = Modulated(c, 0.5, x);
  const auto head = Modulated(c, 0.5, std::vector<double>(x.begin(), x.begin() + 1000));
  const auto tail = Modulated(c, 0.5, std::vector<double>(x.begin() + 1001, x.end()));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  EXPECT_EQ(out[1000], 0);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin() + 1001));
}

TEST(NoiseShaper, AnOverloadedLoopRecoversInsteadOfRunningAway) {
  // 0.3 of full scale, then 2000 samples at 1.4 at the quantiser (no
  // one-bit loop can follow that), then the quiet signal again: once the
  // overload is over the bit stream follows the input again, in both loops
  // (register loop at order 8, general loop at order 17).
  for (uint32_t order : {8u, 17u}) {
    const auto c = Padded(EighthOrder(0.9), order);
    std::vector<double> x(40000);
    for (std::size_t t = 0; t < x.size(); ++t)
      x[t] = (t >= 5000 && t < 7000) ? 2.8 : 0.6 * std::sin(0.001 * double(t));
    NoiseShaper shaper(c, 0.5, order + 1);
    std::vector<uint8_t> out(x.size());
    shaper.Modulate(x.data(), out.data(), x.size());
    EXPECT_GT(shaper.restarts(), 0u) << "order " << order;
    // 256-sample means of the output against the input's, after the
    // overload and a settling time.
    double worst = 0.0;
    for (std::size_t from = 10000; from + 256 <= x.size(); from += 256) {
      double e = 0.0;
      for (std::size_t t = from; t < from + 256; ++t)
        e += (out[t] ? 1.0 : -1.0) - 0.5 * x[t];
      worst = std::max(worst, std::fabs(e / 256.0));
    }
    EXPECT_LT(worst, 0.02) << "order " << order;
  }
}

TEST(NoiseShaper, LimitLeavesEveryInputWithinItUntouched) {
  // Limits at or above the largest |g*x| (the first one exactly at it)
  // give the bytes of the loop without a limit, in the register loop and
  // the general one, and count nothing as limited.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> x(30000);
  for (auto& v : x) v = value(rng);
  x[123] = -1.0;  // the largest |g*x|: 0.5
  x[124] = -0.0;
  for (uint32_t order : {8u, 17u}) {
    const auto c = Padded(EighthOrder(0.9), order);
    const auto plain = Modulated(c, 0.5, x);
    for (double limit : {0.5, 0.5000000000000001, 0.625, 1e300}) {
      NoiseShaper shaper(Limited(c, limit), 0.5, order + 1);
      std::vector<uint8_t> out(x.size(), 0xAA);
      shaper.Modulate(x.data(), out.data(), x.size());
      EXPECT_EQ(out, plain) << "order " << order << " limit " << limit;
      EXPECT_EQ(shaper.limitedSamples(), 0u);
      EXPECT_EQ(shaper.peakInput(), 0.5);
      EXPECT_EQ(shaper.restarts(), 0u);
      EXPECT_EQ(shaper.limit(), limit);
    }
  }
}

TEST(NoiseShaper, BeyondTheLimitTheLoopSeesTheClippedInput) {
  // g = 0.5 and L = 0.625 are exact, so clipping the source at +-1.25 gives
  // g*x = +-L exactly: the limited run must be byte for byte the run of the
  // clipped source, which this loop holds without a restart, while the
  // unlimited run of the same source overloads and restarts.
  const auto x = OverloadedProgramme();
  std::vector<double> clipped(x);
  std::size_t beyond = 0;
  for (double& v : clipped) {
    if (std::fabs(v) > 1.25) ++beyond;
    v = std::min(1.25, std::max(-1.25, v));
  }
  ASSERT_EQ(beyond, 10000u);  // the 3.0 stretches; the 1.2 excursion stays within
  for (uint32_t order : {8u, 17u}) {
    SCOPED_TRACE(order);
    const auto c = Padded(EighthOrder(0.9), order);
    NoiseShaper limited(Limited(c, 0.625), 0.5, order + 1);
    std::vector<uint8_t> out(x.size());
    limited.Modulate(x.data(), out.data(), x.size());
    NoiseShaper reference(c, 0.5, order + 1);
    std::vector<uint8_t> expected(x.size());
    reference.Modulate(clipped.data(), expected.data(), x.size());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(reference.restarts(), 0u);
    EXPECT_EQ(limited.restarts(), 0u);
    EXPECT_EQ(limited.limitedSamples(), beyond);
    EXPECT_EQ(limited.peakInput(), 1.5);
    EXPECT_EQ(reference.peakInput(), 0.625);

    NoiseShaper unlimited(c, 0.5, order + 1);
    unlimited.Modulate(x.data(), out.data(), x.size());
    EXPECT_GT(unlimited.restarts(), 0u);
    EXPECT_EQ(unlimited.limitedSamples(), 0u);
    EXPECT_EQ(unlimited.peakInput(), 1.5);
  }
}

TEST(NoiseShaper, RestartStaysTheLastGuardBehindALimit) {
  // A limit the loop cannot hold (1.4 at the quantiser) still clips, and
  // the loop then restarts as it would without one; a restart starts from
  // the clipped value, so the bytes are those of the clipped source.
  const auto x = OverloadedProgramme();
  std::vector<double> clipped(x);
  for (double& v : clipped) v = std::min(2.8, std::max(-2.8, v));
  const auto c = EighthOrder(0.9);
  NoiseShaper limited(Limited(c, 1.4), 0.5, 9);
  std::vector<uint8_t> out(x.size());
  limited.Modulate(x.data(), out.data(), x.size());
  NoiseShaper reference(c, 0.5, 9);
  std::vector<uint8_t> expected(x.size());
  reference.Modulate(clipped.data(), expected.data(), x.size());
  EXPECT_EQ(out, expected);
  EXPECT_GT(limited.restarts(), 0u);
  EXPECT_EQ(limited.restarts(), reference.restarts());
  EXPECT_EQ(limited.limitedSamples(), 10000u);  // the 3.0 stretches
}

TEST(NoiseShaper, LimitClipsInfinitiesAndLetsNaNRestart) {
  // Order 0 shows the clipped value's sign; -0.0 within the limit stays
  // -0.0 (byte 1). A NaN is neither limited nor counted in the peak, and
  // still restarts the loop.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  NoiseShaper sign(Limited(Coeffs({}, {}), 0.75), 1.0, 1);
  const std::vector<double> x = {inf, -inf, -0.0, -tiny, 2.0, -2.0, nan, 0.5};
  std::vector<uint8_t> out(x.size());
  sign.Modulate(x.data(), out.data(), x.size());
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(sign.limitedSamples(), 4u);
  EXPECT_EQ(sign.peakInput(), inf);
  EXPECT_EQ(sign.restarts(), 1u);

  NoiseShaper loop(Limited(EighthOrder(0.9), 0.625), 0.5, 9);
  std::vector<double> y(3000, 0.2);
  y[1000] = nan;
  std::vector<uint8_t> bits(y.size());
  loop.Modulate(y.data(), bits.data(), y.size());
  // At the NaN and at the next sample, whose history the NaN reached.
  EXPECT_EQ(loop.restarts(), 2u);
  EXPECT_EQ(loop.limitedSamples(), 0u);
  EXPECT_EQ(loop.peakInput(), 0.1);
}

TEST(NoiseShaper, HistoryAndCountsCarryAcrossBlocksOfAnySize) {
  // A limit the input crosses now and then (|g*x| up to 0.3, L = 0.25).
  const auto c = Limited(EighthOrder(0.9), 0.25);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-0.6, 0.6);
  std::vector<double> x(20000);
  for (auto& v : x) v = value(rng);
  NoiseShaper once(c, 0.5, 9);
  std::vector<uint8_t> whole(x.size());
  once.Modulate(x.data(), whole.data(), x.size());
  ASSERT_GT(once.limitedSamples(), 0u);

  for (std::size_t capacity : {std::size_t(9), std::size_t(13)}) {
    NoiseShaper shaper(c, 0.5, capacity);
    std::vector<uint8_t> pieces(x.size(), 0xAA);
    std::uniform_int_distribution<std::size_t> size(0, 700);
    std::size_t at = 0;
    while (at < x.size()) {
      const std::size_t n = std::min(size(rng), x.size() - at);
      shaper.Modulate(x.data() + at, pieces.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces, whole) << "capacity " << capacity;
    EXPECT_EQ(shaper.limitedSamples(), once.limitedSamples());
    EXPECT_EQ(shaper.peakInput(), once.peakInput());
  }
}

TEST(NoiseShaper, EveryOrderRunsTheSameLoop) {
  // Orders up to 16 run a register loop of their own, higher ones the
  // general loop. Zero taps beyond the eighth add exact zeros, so padding
  // the eighth-order set to any order must leave every byte as it was.
  const auto base = EighthOrder(0.9);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> value(-0.6, 0.6);
  std::vector<double> x(30000);
  for (auto& v : x) v = value(rng);
  const auto expected = Modulated(base, 0.5, x);
  for (uint32_t order : {9u, 12u, 16u, 17u, 24u}) {
    EXPECT_EQ(Modulated(Padded(base, order), 0.5, x), expected) << "order " << order;
  }
}

TEST(NoiseShaper, OutputHashOfAnEighthOrderRunIsPinned) {
  // A slow sine at -6 dB plus a little deterministic noise, 200000 samples
  // through an eighth-order loop. The hash pins the exact bit stream: any
  // change to the order of additions, to the rounding of a product or to
  // the decision moves it.
  const auto c = EighthOrder(0.9);
  std::vector<double> x(200000);
  // The sine comes from a rotation by fixed literals (no libm), so the
  // input is the same bit for bit on every machine.
  const double cr = 0.99999506519815767, sr = 0.0031415848310372763;
  double re = 1.0, im = 0.0;
  uint64_t lcg = 12345;
  for (std::size_t t = 0; t < x.size(); ++t) {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    const double noise = double(lcg >> 11) * 0x1.0p-53 - 0.5;
    x[t] = 0.5 * im + 1e-3 * noise;
    const double nre = re * cr - im * sr;
    im = re * sr + im * cr;
    re = nre;
  }
  const auto out = Modulated(c, 0.5, x);

  // The loop is stable on this input: the bit stream follows the signal.
  double sum = 0.0;
  for (std::size_t t = 0; t < out.size(); ++t) {
    ASSERT_LE(out[t], 1);
    sum += (out[t] ? 1.0 : -1.0) - 0.5 * x[t];
  }
  EXPECT_LT(std::fabs(sum / double(out.size())), 1e-3);
  EXPECT_EQ(Fnv1a64(out), 0x580b118beb4d3d4full);
}

}  // namespace
}  // namespace tolvane
