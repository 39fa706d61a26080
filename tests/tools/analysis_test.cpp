// The measurement: levels, SNR and densities of signals whose figures are
// known by construction.
#include "tools/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"

namespace tolvane::analysis {
namespace {

// Reasons as the tests compare them.
std::string En(const Text& t) { return t.In(Language::kEnglish); }

constexpr double kRate = 2822400.0;
constexpr double kPi = 3.14159265358979323846;

// Enough for the 0.1 s skip plus one full 2^22 analysis at DSD64.
size_t FullLength() { return size_t(0.1 * kRate) + kReferenceLength + 1000; }

// x[i] += amplitude * sin(2 pi hz i / rate + phase), by a rotating phasor
// re-anchored every 4096 samples (fast, and exact to ~1e-15).
void AddSine(std::vector<double>& x, double hz, double amplitude, double phase) {
  const double step = 2.0 * kPi * hz / kRate;
  const double c = std::cos(step), s = std::sin(step);
  for (size_t start = 0; start < x.size(); start += 4096) {
    double re = std::cos(step * double(start) + phase), im = std::sin(step * double(start) + phase);
    const size_t end = std::min(x.size(), start + 4096);
    for (size_t i = start; i < end; ++i) {
      x[i] += amplitude * im;
      const double nre = re * c - im * s;
      im = re * s + im * c;
      re = nre;
    }
  }
}

std::vector<double> Sine(size_t n, double hz, double amplitude, double phase = 0.3) {
  std::vector<double> x(n, 0.0);
  AddSine(x, hz, amplitude, phase);
  return x;
}

// Adds in-band "noise" made of sines of random phase, away from the tone's
// bins, so its power is known exactly: sum of amplitude^2 / 2.
double AddMultitone(std::vector<double>& x, double toneHz, double amplitude, int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  double power = 0.0;
  for (int t = 0; t < count; ++t) {
    const double hz = 150.0 + (19700.0 - 150.0) * (t + 0.37) / count;
    if (std::fabs(hz - toneHz) < 60.0) continue;
    const double p = phase(rng);
    AddSine(x, hz, amplitude, p);
    power += amplitude * amplitude / 2.0;
  }
  return power;
}

TEST(MeasureChannel, ToneLevelAndFrequencyWhereverTheToneFalls) {
  struct Case { double hz, amplitude, dbfs; };
  // 0.5 of the +-1 stream is 0 dBFS of the source.
  const Case cases[] = {{997.0, 0.25, -6.0206}, {10000.3, 0.5, 0.0}, {20.0 * 60.0 + 0.5, 0.05, -20.0}};
  for (const Case& c : cases) {
    const std::vector<double> x = Sine(FullLength(), c.hz, c.amplitude);
    const ChannelMeasurement m = MeasureChannel(x.data(), x.size(), kRate);
    ASSERT_TRUE(m.ok) << En(m.error);
    EXPECT_EQ(m.length, kReferenceLength);
    EXPECT_EQ(m.skipped, 282240u);
    EXPECT_NEAR(m.toneLevelDbfs, c.dbfs, 0.001) << c.hz;
    EXPECT_NEAR(m.toneHz, c.hz, 0.05);
    // A clean double sine: only the window and rounding limit the floor.
    EXPECT_GT(m.snrDb, 220.0) << c.hz;
  }
}

TEST(MeasureChannel, SnrOfToneWithKnownInBandNoise) {
  std::vector<double> x = Sine(FullLength(), 997.0, 0.25);
  const double noisePower = AddMultitone(x, 997.0, 1e-5, 120);
  const double expected = 10.0 * std::log10((0.25 * 0.25 / 2.0) / noisePower);
  const ChannelMeasurement m = MeasureChannel(x.data(), x.size(), kRate);
  ASSERT_TRUE(m.ok) << En(m.error);
  EXPECT_NEAR(m.snrDb, expected, 0.01);
  // Given frequency gives the same answer as the search.
  const ChannelMeasurement given = MeasureChannel(x.data(), x.size(), kRate, 997.0);
  EXPECT_NEAR(given.snrDb, m.snrDb, 1e-9);
}

TEST(MeasureChannel, DensityOfWhiteNoiseInEveryBand) {
  std::vector<double> x = Sine(FullLength(), 997.0, 0.25);
  std::mt19937_64 rng(11);
  const double sigma = 1e-4;
  std::normal_distribution<double> noise(0.0, sigma);
  for (double& v : x) v += noise(rng);
  // One-sided density sigma^2 / (fs/2), re. the 0.125 power of a 0 dBFS sine.
  const double expected = 10.0 * std::log10(sigma * sigma / (kRate / 2.0) / 0.125);
  const ChannelMeasurement m = MeasureChannel(x.data(), x.size(), kRate);
  ASSERT_TRUE(m.ok) << En(m.error);
  for (int b = 0; b < 4; ++b) EXPECT_NEAR(m.densityDbPerHz[b], expected, 0.3) << "band " << b;
  // SNR is the tone over the density times the audio band.
  EXPECT_NEAR(m.snrDb, m.toneLevelDbfs - m.densityDbPerHz[0] - 10.0 * std::log10(19980.0), 0.05);
}

TEST(MeasureChannel, OneBitStreamOfKnownSnr) {
  // The known in-band noise (44.2 dB below the tone) sits about 23 dB above
  // the loop's own noise (68 dB), so the stream's SNR is the constructed
  // one to about 0.02 dB.
  std::vector<double> u = Sine(FullLength(), 997.0, 0.25);
  const double noisePower = AddMultitone(u, 997.0, 2e-4, 60);
  const double expected = 10.0 * std::log10((0.25 * 0.25 / 2.0) / noisePower);
  const std::vector<double> bits = testing::SecondOrderDeltaSigma(u);
  const ChannelMeasurement m = MeasureChannel(bits.data(), bits.size(), kRate);
  ASSERT_TRUE(m.ok) << En(m.error);
  EXPECT_NEAR(m.snrDb, expected, 0.5);
  EXPECT_NEAR(m.toneLevelDbfs, -6.0206, 0.01);
  // The loop's noise rises by 12 dB per octave above the audio band.
  EXPECT_GT(m.densityDbPerHz[2], m.densityDbPerHz[1] + 9.0);
  EXPECT_GT(m.densityDbPerHz[3], m.densityDbPerHz[2] + 9.0);
}

TEST(MeasureChannel, LengthRules) {
  EXPECT_EQ(AnalysisLength(2822400.0), kReferenceLength);
  EXPECT_EQ(AnalysisLength(3072000.0), kReferenceLength);
  EXPECT_EQ(AnalysisLength(5644800.0), kReferenceLength * 2);
  EXPECT_EQ(AnalysisLength(705600.0), kReferenceLength / 4);
  EXPECT_EQ(AnalysisLength(90316800.0), kReferenceLength * 32);
  EXPECT_EQ(LargestSmoothLength(1031), 1029u);  // 3 * 7^3
  EXPECT_EQ(LargestSmoothLength(4096), 4096u);

  // Shorter than a full analysis: the remainder, cut to a smooth length,
  // with the tone window kept at least 14 bins wide.
  const std::vector<double> x = Sine(size_t(0.9 * kRate), 997.0, 0.25);
  const ChannelMeasurement m = MeasureChannel(x.data(), x.size(), kRate);
  ASSERT_TRUE(m.ok) << En(m.error);
  EXPECT_LE(m.length, x.size() - m.skipped);
  EXPECT_GT(m.length, (x.size() - m.skipped) * 99 / 100);
  EXPECT_EQ(LargestSmoothLength(m.length), m.length);
  EXPECT_GE(m.toneHalfWidth, 14u);
  EXPECT_NEAR(m.toneLevelDbfs, -6.0206, 0.001);
  EXPECT_GT(m.snrDb, 220.0);

  const ChannelMeasurement shortOne = MeasureChannel(x.data(), 1000, kRate);
  EXPECT_FALSE(shortOne.ok);
  EXPECT_NE(En(shortOne.error).find("0.1 s"), std::string::npos) << En(shortOne.error);
}

TEST(MeasureChannel, SpectrumKeptOnRequest) {
  const std::vector<double> x = Sine(FullLength(), 997.0, 0.25);
  MeasureOptions options;
  options.keepSpectrum = true;
  const ChannelMeasurement m = MeasureChannel(x.data(), x.size(), kRate, options);
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.binPower.size(), kReferenceLength / 2 + 1);
  double sum = 0.0;
  for (size_t k = 1; k < m.binPower.size(); ++k) sum += m.binPower[k];
  EXPECT_NEAR(sum, 0.25 * 0.25 / 2.0, 1e-9);  // Parseval: the sine's mean square
  EXPECT_NEAR(m.binHz, kRate / double(kReferenceLength), 1e-12);
}

}  // namespace
}  // namespace tolvane::analysis
