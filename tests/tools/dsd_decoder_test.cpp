// The DSD decoder: output sample m stands for stream sample m x ratio (no
// delay), unit gain, nothing of the stream's far-out content folds into the
// band, chunking and a partial last byte change nothing, and runs of equal
// bits are counted across bytes.
#include "tools/dsd_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"

namespace tolvane::analysis {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<uint8_t> Pack(const std::vector<double>& pm1) {
  std::vector<uint8_t> b((pm1.size() + 7) / 8, 0);
  for (size_t i = 0; i < pm1.size(); ++i)
    if (pm1[i] > 0) b[i / 8] |= uint8_t(0x80 >> (i % 8));
  return b;
}

std::vector<double> Decode(const std::vector<uint8_t>& bytes, uint64_t bits, double rate, unsigned ratio,
                           size_t chunk = 1 << 16, uint64_t* run = nullptr) {
  DsdDecoder d(rate, ratio, bits);
  for (size_t i = 0; i < bytes.size(); i += chunk) d.Push(bytes.data() + i, std::min(chunk, bytes.size() - i));
  d.Finish();
  if (run) *run = d.LongestRun();
  return d.Output();
}

TEST(DsdDecoder, FollowsTheStreamsContentWithoutDelay) {
  // The reference loop passes its input unchanged (its signal transfer is
  // 1), so the decoded tone must have the tone's amplitude and phase at the
  // output's sample times m x ratio / rate, within the loop's own noise
  // (68 dB down). One DSD sample of offset would turn the phase by 2.2e-3 rad.
  struct Case {
    double rate;
    unsigned ratio;
  };
  for (const Case c : {Case{2822400, 64}, Case{5644800, 128}, Case{3072000, 64}, Case{1411200, 32}}) {
    const double f = 997.0, a = 0.25;
    const size_t n = size_t(0.4 * c.rate) / 8 * 8;
    std::vector<double> u(n);
    for (size_t k = 0; k < n; ++k) u[k] = a * std::sin(2 * kPi * f * double(k) / c.rate + 0.3);
    const std::vector<double> y = Decode(Pack(testing::SecondOrderDeltaSigma(u)), n, c.rate, c.ratio);
    ASSERT_EQ(y.size(), n / c.ratio);
    // Least-squares amplitude and phase over the middle (away from the edges).
    const double fs = c.rate / c.ratio;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t m = y.size() / 8; m < y.size() * 7 / 8; ++m) {
      const double s = std::sin(2 * kPi * f * double(m) / fs + 0.3), co = std::cos(2 * kPi * f * double(m) / fs + 0.3);
      ss += s * s;
      sc += s * co;
      cc += co * co;
      ys += y[m] * s;
      yc += y[m] * co;
    }
    const double det = ss * cc - sc * sc;
    const double inPhase = (ys * cc - yc * sc) / det, quadrature = (yc * ss - ys * sc) / det;
    EXPECT_NEAR(std::hypot(inPhase, quadrature) / a, 1.0, 1e-4) << c.rate;
    EXPECT_NEAR(std::atan2(quadrature, inPhase), 0.0, 2e-4) << c.rate;
  }
}

TEST(DsdDecoder, RepeatingPatternsLeaveOnlyTheirMean) {
  // A byte repeated is a square of period 8 or less: all of its content lies
  // at multiples of rate / 8, which every stage's first alias zone holds.
  // What reaches the output is its mean, to the filters' stop band.
  for (const uint8_t pattern : {uint8_t(0x69), uint8_t(0xAA), uint8_t(0xF0), uint8_t(0xCC), uint8_t(0xFE), uint8_t(0x10)}) {
    const size_t bytes = 2822400 / 8 / 5;  // 0.2 s at DSD64
    const std::vector<uint8_t> b(bytes, pattern);
    const double mean = (2.0 * __builtin_popcount(pattern) - 8.0) / 8.0;
    for (unsigned ratio : {64u, 16u}) {
      const std::vector<double> y = Decode(b, bytes * 8, 2822400.0 / 64 * ratio, ratio);
      double worst = 0.0;
      for (size_t m = y.size() / 4; m < y.size() * 3 / 4; ++m) worst = std::max(worst, std::fabs(y[m] - mean));
      EXPECT_LT(worst, 1e-10) << int(pattern) << " ratio " << ratio;
    }
  }
}

TEST(DsdDecoder, ChunksAndAPartialLastByteChangeNothing) {
  std::mt19937 rng(8);
  std::vector<double> bits(64 * 1000 + 13);
  for (double& v : bits) v = (rng() & 1) ? 1.0 : -1.0;
  // Runs of known lengths, across byte boundaries.
  std::fill(bits.begin() + 1003, bits.begin() + 1003 + 37, 1.0);
  bits[1002] = bits[1040] = -1.0;
  std::fill(bits.begin() + 20005, bits.begin() + 20005 + 29, -1.0);
  const std::vector<uint8_t> packed = Pack(bits);
  uint64_t run = 0, run2 = 0;
  const std::vector<double> whole = Decode(packed, bits.size(), 2822400, 64, packed.size(), &run);
  const std::vector<double> pieces = Decode(packed, bits.size(), 2822400, 64, 7, &run2);
  EXPECT_EQ(whole.size(), 1001u);  // ceil(64013 / 64)
  EXPECT_EQ(whole, pieces);
  EXPECT_GE(run, 37u);
  EXPECT_EQ(run, run2);
  // The padding bits of the last byte are no samples: setting them changes
  // nothing.
  std::vector<uint8_t> padded = packed;
  padded.back() |= 0x07;
  EXPECT_EQ(Decode(padded, bits.size(), 2822400, 64), whole);
  // A run in the last byte's padding is not counted.
  std::vector<double> ones(64, 1.0);
  ones[60] = -1.0;
  std::vector<uint8_t> tail = Pack(ones);
  uint64_t tailRun = 0;
  Decode(tail, 61, 2822400, 64, 8, &tailRun);
  EXPECT_EQ(tailRun, 60u);
}

}  // namespace
}  // namespace tolvane::analysis
