// Noise-shaping modulator: hand-checked sequences, the decision at zero,
// NaN and the smallest negative value, recovery from an overload, history
// across blocks, and a pinned hash of a long run so any change to the order
// of operations shows.
#include "engine/noise_shaper.h"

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

std::vector<uint8_t> Modulated(const NoiseShapingCoeffs& c, double gain,
                         const std::vector<double>& x,
                         std::size_t capacity = 0) {
  NoiseShaper shaper(c, gain, capacity ? capacity : c.order + 1);
  std::vector<uint8_t> out(x.size(), 0xAA);
  shaper.Modulate(x.data(), out.data(), x.size());
  return out;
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
    const auto out = Modulated(c, 0.5, x);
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

TEST(NoiseShaper, HistoryCarriesAcrossBlocksOfAnySize) {
  const auto c = EighthOrder(0.9);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-0.6, 0.6);
  std::vector<double> x(20000);
  for (auto& v : x) v = value(rng);
  const auto whole = Modulated(c, 0.5, x);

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
