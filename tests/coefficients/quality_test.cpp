// Measured quality of the shipped coefficient set through the whole engine:
// a 64-bit float WAV is converted in-process by ConversionJob with the
// coefficient folder coefficients/, the .dff is read back and measured by
// the project's measuring library (Kaiser 38, THD+N in 20 Hz..20 kHz).
//
// Short signals keep this cheap; the README's table is measured the same way
// on 3 s tones.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/conversion_job.h"
#include "engine/common/fftw_setup.h"
#include "engine/common/settings.h"
#include "engine/sources/wav_input.h"
#include "engine/job/work_files.h"
#include "support/fake_context.h"
#include "support/wav_builder.h"
#include "tools/alignment.h"
#include "tools/analysis.h"
#include "tools/dsd_decoder.h"
#include "tools/dsdiff_reader.h"

namespace {

namespace fs = std::filesystem;
namespace an = tolvane::analysis;

// Reasons as the tests compare them.
std::string En(const tolvane::Text& t) { return t.In(tolvane::Language::kEnglish); }
using tolvane::testing::FakeContext;

const std::string kCoefficients = TOLVANE_COEFFICIENTS_DIR;
constexpr double kSourceRate = 44100.0;
constexpr tolvane::Precision kHigh = tolvane::Precision::kHigh;
constexpr tolvane::Precision kLow = tolvane::Precision::kLow;

tolvane::DsdRate RateOf(uint32_t multiple) {
  int i = 0;
  while ((16u << i) != multiple) ++i;
  return tolvane::DsdRate(i);
}

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("tolvane_quality_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Converts a mono programme (both channels the same) and returns the left
// channel decoded as +-1 values.
std::vector<double> ConvertAndDecode(const std::vector<double>& samples, uint32_t multiple,
                                     tolvane::Precision precision) {
  tolvane::InitFftw();
  TempFolder dir;
  tolvane::testing::WavSpec spec;
  spec.formatTag = 3;
  spec.bits = 64;
  spec.rate = 44100;
  const fs::path wav = dir.path() / "prog.wav";
  {
    auto bytes = tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, samples, samples));
    std::ofstream(wav, std::ios::binary).write((const char*)bytes.data(), bytes.size());
  }
  tolvane::SourceInfo info;
  EXPECT_TRUE(tolvane::ProbeWav(wav.string(), info));
  FakeContext ctx;
  ctx.rate = RateOf(multiple);
  ctx.precision = precision;
  ctx.outputFolder = dir.path().string();
  ctx.coefficientFolder = kCoefficients;
  ctx.SetRow(0, info);
  std::vector<double> out;
  tolvane::KeptFiles kept;
  if (const tolvane::Status s = tolvane::ConversionJob(kept).Run(ctx, ctx.Spec(0)); !s) {
    ADD_FAILURE() << "conversion failed at DSD" << multiple << ": " << s;
    return out;
  }
  const std::string dff = (dir.path() / ("prog_DSD" + std::to_string(multiple) + ".dff")).string();
  tolvane::Text error;
  auto src = an::OpenFileSource(dff, error);
  if (!src) {
    ADD_FAILURE() << En(error);
    return out;
  }
  an::DsdiffInfo di;
  if (!an::ParseDsdiff(*src, di, error) ||
      !an::DecodeChannel(*src, di, 0, 0, di.SamplesPerChannel(), out, error)) {
    ADD_FAILURE() << En(error);
    out.clear();
  }
  EXPECT_EQ(di.sampleRate, uint32_t(44100 * multiple));
  return out;
}

std::vector<double> Tone(double dbfs, double hz, double seconds) {
  std::vector<double> v(size_t(seconds * kSourceRate));
  const double a = std::pow(10.0, dbfs / 20.0);
  for (size_t t = 0; t < v.size(); ++t) v[t] = a * std::sin(2 * M_PI * hz * double(t) / kSourceRate);
  return v;
}

an::ChannelMeasurement MeasureTone(const std::vector<double>& decoded, uint32_t multiple) {
  return an::MeasureChannel(decoded.data(), decoded.size(), 44100.0 * multiple, 997.0);
}

struct ToneCase {
  uint32_t multiple;
  double seconds;
  double mustSnr;
  // Ceilings of the noise density in 25-50 kHz and 50-100 kHz, dB/Hz re the
  // +-1 stream (the analyser's figure re a 0 dBFS sine less 9.03 dB), a few
  // dB above the design's measured figures; 0: not checked.
  double ceiling25k = 0.0, ceiling50k = 0.0;
};

// dB/Hz re the +-1 stream from the analyser's re a 0 dBFS sine (0.5^2 / 2).
double StreamDensity(double reSine) { return reSine + 10 * std::log10(0.125); }

// The shipped set must reach these at -6 dBFS (high precision); the low
// precision path within 3 dB of it.
TEST(ShippedQuality, ToneSnrAndLevelPerRate) {
  const ToneCase cases[] = {{64, 1.7, 137.0, -96.0, -74.0}, {16, 0.6, 43.0}, {128, 0.5, 155.0, -134.0, -95.0}};
  for (const ToneCase& c : cases) {
    SCOPED_TRACE("DSD" + std::to_string(c.multiple));
    auto src = Tone(-6.0, 997.0, c.seconds);
    auto high = MeasureTone(ConvertAndDecode(src, c.multiple, kHigh), c.multiple);
    ASSERT_TRUE(high.ok) << En(high.error);
    EXPECT_GE(high.snrDb, c.mustSnr);
    // Levels are of the source's scale: 0.5 of the stream is 0 dBFS.
    EXPECT_NEAR(high.toneLevelDbfs, -6.0, 0.01);
    if (c.ceiling25k != 0.0) {
      EXPECT_LE(StreamDensity(high.densityDbPerHz[1]), c.ceiling25k);
      EXPECT_LE(StreamDensity(high.densityDbPerHz[2]), c.ceiling50k);
    }
    auto low = MeasureTone(ConvertAndDecode(src, c.multiple, kLow), c.multiple);
    ASSERT_TRUE(low.ok) << En(low.error);
    EXPECT_GE(low.snrDb, high.snrDb - 3.0);
    EXPECT_NEAR(low.toneLevelDbfs, -6.0, 0.01);
  }
}

TEST(ShippedQuality, FullScaleToneAtDsd64) {
  auto m = MeasureTone(ConvertAndDecode(Tone(0.0, 997.0, 1.7), 64, kHigh), 64);
  ASSERT_TRUE(m.ok) << En(m.error);
  EXPECT_GE(m.snrDb, 142.0);
  EXPECT_NEAR(m.toneLevelDbfs, 0.0, 0.01);
}

// The null test: band-limited pink noise at -18 dBFS RMS (sines from 20 Hz
// to 19 kHz, amplitudes falling as 1/sqrt(f), random phases) against the
// output with nothing removed but delay and gain. The pass band's ripple
// would set it (-92 dB with a first step of +-0.00035 dB); flat, the
// modulator's noise does (-124 dB over 10 s).
TEST(ShippedQuality, NullTestAtDsd64) {
  const size_t n = size_t(0.6 * kSourceRate);
  std::vector<double> pink(n, 0.0);
  std::mt19937_64 rng(20270103);
  std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
  for (int k = 0; k < 240; ++k) {
    const double hz = 20.0 * std::pow(19000.0 / 20.0, k / 239.0), p = phase(rng);
    for (size_t t = 0; t < n; ++t) pink[t] += std::sin(2 * M_PI * hz * double(t) / kSourceRate + p) / std::sqrt(hz);
  }
  double power = 0.0;
  for (double v : pink) power += v * v;
  const double scale = std::pow(10.0, -18.0 / 20.0) / std::sqrt(power / double(n));
  for (double& v : pink) v *= scale;
  const std::vector<double> pm1 = ConvertAndDecode(pink, 64, kHigh);
  ASSERT_FALSE(pm1.empty());
  std::vector<uint8_t> bits((pm1.size() + 7) / 8, 0);
  for (size_t i = 0; i < pm1.size(); ++i)
    if (pm1[i] > 0) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  an::DsdDecoder decoder(kSourceRate * 64, 64, pm1.size());
  decoder.Push(bits.data(), bits.size());
  decoder.Finish();
  const an::AlignmentResult r = an::MeasureAlignment(decoder.Output(), pink, kSourceRate);
  ASSERT_TRUE(r.ok) << En(r.error);
  EXPECT_LT(r.errorPlainDb, -115.0);
  EXPECT_NEAR(r.gainDb, 0.0, 1e-5);
}

// --- stability ---------------------------------------------------------------

struct Programme {
  std::string name;
  std::vector<double> samples;
  // The largest |g*x| either path gives it, dB above full scale (measured
  // by design/engine_check; the abrupt start of the 20 kHz sine peaks
  // higher in the low-precision path, within the 0.1 s not analysed).
  double peakDb;
};

// whiteLevel: the white noise's peak (1.0 full scale).
std::vector<Programme> StabilitySet(double seconds, double whiteLevel) {
  const size_t n = size_t(seconds * kSourceRate);
  auto fill = [n](auto fn) {
    std::vector<double> v(n);
    for (size_t t = 0; t < n; ++t) v[t] = fn(double(t) / kSourceRate, t);
    return v;
  };
  std::mt19937_64 rng(20261220);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> noise(n);
  for (double& v : noise) v = whiteLevel * uni(rng);
  auto sine = [](double hz) { return [hz](double s, size_t) { return std::sin(2 * M_PI * hz * s); }; };
  return {
      {"sine 20 Hz", fill(sine(20.0)), 0.0},
      {"sine 997 Hz", fill(sine(997.0)), 0.0},
      {"sine 10 kHz", fill(sine(10000.0)), 0.0},
      {"sine 20 kHz", fill(sine(20000.0)), 0.0},
      {"square 1 kHz", fill([](double s, size_t) { return std::fmod(s * 1000.0, 1.0) < 0.5 ? 1.0 : -1.0; }),
       2.4},
      {"DC +1", fill([](double, size_t) { return 1.0; }), 1.13},
      {"DC -1", fill([](double, size_t) { return -1.0; }), 1.13},
      {whiteLevel == 1.0 ? "white noise" : "white noise at " + std::to_string(whiteLevel), noise,
       5.5 + 20 * std::log10(whiteLevel)},
      {"clipped sines", fill([](double s, size_t) {
         double v = 0.7 * std::sin(2 * M_PI * 110.0 * s) + 0.5 * std::sin(2 * M_PI * 1234.0 * s) +
                    0.4 * std::sin(2 * M_PI * 7777.0 * s);
         return std::max(-1.0, std::min(1.0, v));
       }), 0.95},
  };
}

// Mean-square power in 0..20 kHz of a measured spectrum (DC included, so the
// DC cases count).
double InBandPower(const an::ChannelMeasurement& m) {
  double sum = 0;
  for (size_t k = 0; k < m.binPower.size() && k * m.binHz <= 20000.0; ++k) sum += m.binPower[k];
  return sum;
}

// A run-away shows as a lifted 25-50 kHz floor or an in-band signal that no
// longer follows the source at half scale. A programme that peaks above the
// design's limit is clipped by the modulator, and the clip's own harmonics
// fill 25-50 kHz: for those only the in-band check applies here, and
// limiting_test counts their restarts through the same channel runs.
// hardOnly: just the cases that overload first (square, DC, white noise),
// for the rates where every conversion costs seconds.
void CheckStability(uint32_t multiple, tolvane::Precision precision, double seconds,
                    bool hardOnly = false) {
  SCOPED_TRACE("DSD" + std::to_string(multiple) + (precision == kHigh ? " high" : " low"));
  const double rate = 44100.0 * multiple;
  an::MeasureOptions keep;
  keep.keepSpectrum = true;
  auto refDecoded = ConvertAndDecode(Tone(-6.0, 997.0, seconds), multiple, precision);
  auto ref = an::MeasureChannel(refDecoded.data(), refDecoded.size(), rate, keep);
  ASSERT_TRUE(ref.ok) << En(ref.error);
  tolvane::NoiseShapingCoeffs design;
  ASSERT_TRUE(tolvane::LoadNoiseShapingCoeffs(
                kCoefficients + "/" + tolvane::PerRateNoiseShapingFileName(multiple), design).ok());
  const double rangeDb = 20 * std::log10(design.limit / 0.5);
  for (const Programme& p : StabilitySet(seconds, 1.0)) {
    if (hardOnly && p.name.rfind("square", 0) != 0 && p.name.rfind("DC", 0) != 0 &&
        p.name.rfind("white", 0) != 0)
      continue;
    SCOPED_TRACE(p.name);
    auto decoded = ConvertAndDecode(p.samples, multiple, precision);
    auto m = an::MeasureChannel(decoded.data(), decoded.size(), rate, keep);
    ASSERT_TRUE(m.ok) << En(m.error);
    if (p.peakDb < rangeDb) {
      EXPECT_LT(m.densityDbPerHz[1], ref.densityDbPerHz[1] + 10.0);
    }
    // The source's own in-band power at half scale over the same stretch the
    // decoded measurement took (give or take the filters' delay, which does
    // not change a stationary signal's power), so both see the same window.
    const size_t from = size_t(0.1 * kSourceRate);
    const size_t len = std::min(p.samples.size() - from, size_t(m.length / multiple));
    std::vector<double> half(len);
    for (size_t i = 0; i < len; ++i) half[i] = 0.5 * p.samples[from + i];
    auto s = an::MeasureSegment(half.data(), half.size(), kSourceRate, keep);
    ASSERT_TRUE(s.ok) << En(s.error);
    EXPECT_NEAR(10 * std::log10(InBandPower(m) / InBandPower(s)), 0.0, 0.5);
  }
}

TEST(ShippedStability, Dsd64BothPaths) {
  CheckStability(64, kHigh, 0.35);
  CheckStability(64, kLow, 0.35);
}

TEST(ShippedStability, Dsd16BothPaths) {
  CheckStability(16, kHigh, 0.35);
  CheckStability(16, kLow, 0.35);
}

TEST(ShippedStability, Dsd256BothPathsHardCases) {
  CheckStability(256, kHigh, 0.16, true);
  CheckStability(256, kLow, 0.16, true);
}

}  // namespace
