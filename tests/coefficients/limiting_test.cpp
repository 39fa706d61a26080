// The shipped designs' limits through the engine: hard cases converted by
// the channel runs (the split, the FIR or IIR stages, the modulator), in
// both precisions, at DSD64 and DSD256. No case may restart the loop, and
// the modulator must limit exactly the cases that lie above the design's
// stable range. The counts per case come from a second modulator with the
// same design fed the blocks the run hands its own, whose totals must be
// the run's report. The cases share one source (a run's padding alone is over a
// second at DSD256), so each is counted over its own stretch.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/high_precision_upsampler.h"
#include "engine/dsp/low_precision_upsampler.h"
#include "engine/dsp/noise_shaper.h"
#include "engine/sources/wav_input.h"
#include "support/fake_context.h"
#include "support/signal_fixtures.h"
#include "support/wav_builder.h"

namespace {

namespace fs = std::filesystem;
using tolvane::NoiseShapingCoeffs;
using tolvane::testing::FakeContext;

const std::string kCoefficients = TOLVANE_COEFFICIENTS_DIR;
constexpr double kSourceRate = 44100.0;
constexpr tolvane::Precision kHigh = tolvane::Precision::kHigh;
constexpr tolvane::Precision kLow = tolvane::Precision::kLow;

struct Outcome {
  uint64_t restarts = 0;
  uint64_t limited = 0;
};

tolvane::DsdRate RateOf(uint32_t multiple) {
  int i = 0;
  while ((16u << i) != multiple) ++i;
  return tolvane::DsdRate(i);
}

NoiseShapingCoeffs ShippedDesign(uint32_t multiple) {
  NoiseShapingCoeffs c;
  EXPECT_TRUE(tolvane::LoadNoiseShapingCoeffs(
                kCoefficients + "/" + tolvane::PerRateNoiseShapingFileName(multiple), c).ok());
  return c;
}

// The cases one after another, kGap of silence between them (far longer
// than either path's delay), as one mono source through the channel run of
// the precision: the counts per case, taken where each case's stretch of
// the bit stream ends. False when the run failed or its bytes were not the
// second modulator's.
constexpr std::size_t kGap = 1323;  // 30 ms

bool Convert(const std::vector<std::vector<double>>& cases, uint32_t multiple,
             tolvane::Precision precision,
             std::vector<Outcome>& outcomes) {
  static const bool fftwReady = (fftw_init_threads(), true);
  (void)fftwReady;
  std::vector<double> source;
  std::vector<std::size_t> ends;  // source sample where each case's stretch ends
  for (const auto& c : cases) {
    source.insert(source.end(), kGap, 0.0);
    source.insert(source.end(), c.begin(), c.end());
    ends.push_back(source.size() + kGap / 2);
  }
  source.insert(source.end(), kGap, 0.0);

  tolvane::testing::TempDir dir;
  tolvane::testing::WavSpec spec;
  spec.formatTag = 3;
  spec.bits = 64;
  spec.rate = 44100;
  const std::string wav = (dir / "cases.wav").string();
  tolvane::testing::WriteFileBytes(
      wav, tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, source, source)));
  FakeContext ctx;
  ctx.rate = RateOf(multiple);
  ctx.precision = precision;
  ctx.coefficientFolder = kCoefficients;
  const uint32_t ratio = multiple;  // a 44.1 kHz source
  std::FILE* left = std::fopen((dir / "left").c_str(), "w+b");
  std::FILE* right = std::fopen((dir / "right").c_str(), "w+b");
  std::FILE* bits = std::fopen((dir / "bits").c_str(), "w+b");
  if (!left || !right || !bits ||
      !tolvane::SplitChannels(ctx, wav, left, right, ratio, source.size()).ok()) {
    ADD_FAILURE() << "no channel work files";
    return false;
  }
  std::fseek(left, 0, SEEK_END);
  const uint64_t padding = uint64_t(std::ftell(left)) / 8 - source.size();  // leading silence
  std::rewind(left);

  const NoiseShapingCoeffs shaping = ShippedDesign(multiple);
  std::unique_ptr<tolvane::NoiseShaper> shadow;
  std::vector<uint8_t> shadowBits;  // scratch for the second modulator's bytes
  uint64_t at = 0;  // DSD samples modulated so far
  std::size_t next = 0;
  Outcome before;
  outcomes.clear();
  auto close = [&] {
    Outcome o;
    o.restarts = shadow->restarts() - before.restarts;
    o.limited = shadow->limitedSamples() - before.limited;
    outcomes.push_back(o);
    before = {shadow->restarts(), shadow->limitedSamples()};
    ++next;
  };
  auto sink = [&](const double* x, std::size_t count, double gain) {
    if (!shadow) shadow = std::make_unique<tolvane::NoiseShaper>(shaping, gain, 13);
    while (count > 0) {
      std::size_t n = count;
      if (next < ends.size()) {
        const uint64_t end = (padding + ends[next]) * ratio;
        n = std::size_t(std::min<uint64_t>(count, end - std::min(end, at)));
        if (n == 0) {
          close();
          continue;
        }
      }
      shadowBits.resize(n);
      shadow->Modulate(x, shadowBits.data(), n);
      x += n;
      count -= n;
      at += n;
    }
  };
  tolvane::ChannelReport report;
  std::atomic<bool> jobGoesOn{true};
  tolvane::ChannelTask task;
  task.oneBitOut = bits;
  task.channelIn = left;
  task.ratio = ratio;
  task.jobGoesOn = &jobGoesOn;
  task.outputSamples = uint64_t(source.size()) * ratio;
  task.report = &report;
  bool ok;
  if (precision == kHigh) {
    tolvane::FirTaps taps;
    EXPECT_TRUE(tolvane::LoadFirTaps(kCoefficients + "/FIRFilter.dat", taps).ok());
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    task.jobLock = &lock;
    ok = tolvane::ConvertChannelHighPrecisionWith(ctx, task, taps, shaping, sink, 1).ok();
    omp_destroy_lock(&lock);
  } else {
    std::vector<tolvane::IirSection> sections;
    EXPECT_TRUE(tolvane::LoadIirSections(kCoefficients + "/IIRFilter.dat", sections).ok());
    ok = tolvane::ConvertChannelLowPrecisionWith(ctx, task, sections, shaping, sink).ok();
  }
  std::fclose(left);
  std::fclose(right);
  std::fclose(bits);
  if (!ok || !shadow) {
    ADD_FAILURE() << "the channel run failed";
    return false;
  }
  while (next < ends.size()) close();
  // The second modulator met what the run's own did.
  EXPECT_EQ(shadow->restarts(), report.restarts);
  EXPECT_EQ(shadow->limitedSamples(), report.limitedSamples);
  EXPECT_EQ(shadow->peakInput(), report.peakInput);
  return true;
}

double DbOver(double amplitude) { return std::pow(10.0, amplitude / 20.0); }

// Pink noise (16 Voss-McCartney rows plus white), clipped at +-1.0 and
// scaled so that its peak between samples (by FFT interpolation) is
// truePeakDb.
std::vector<double> ClippedPink(std::size_t n, double truePeakDb) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  double rows[16], sum = 0.0;
  for (double& r : rows) sum += (r = uni(rng));
  std::vector<double> v(n);
  double power = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const int k = t ? __builtin_ctzll(t) : 0;
    if (k < 16) {
      sum -= rows[k];
      sum += (rows[k] = uni(rng));
    }
    v[t] = sum + uni(rng);
    power += v[t] * v[t];
  }
  const double rms = std::sqrt(power / double(n));
  for (double& x : v) x = std::clamp(x / rms * 0.5, -1.0, 1.0);
  // Peak between samples: 8x interpolation by zero-padding the spectrum.
  const std::size_t m = 8 * n;
  std::vector<double> in(v), wide(m);
  std::vector<fftw_complex> spec(m / 2 + 1);
  fftw_plan f = fftw_plan_dft_r2c_1d(int(n), in.data(), spec.data(), FFTW_ESTIMATE);
  fftw_execute(f);
  fftw_destroy_plan(f);
  for (std::size_t k = n / 2; k <= m / 2; ++k) spec[k][0] = spec[k][1] = 0.0;
  fftw_plan b = fftw_plan_dft_c2r_1d(int(m), spec.data(), wide.data(), FFTW_ESTIMATE);
  fftw_execute(b);
  fftw_destroy_plan(b);
  double peak = 0.0;
  for (double x : wide) peak = std::max(peak, std::fabs(x) / double(n));
  const double scale = DbOver(truePeakDb) / peak;
  for (double& x : v) x *= scale;
  return v;
}

struct HardCase {
  std::string name;
  std::vector<double> samples;
  bool above;  // beyond the design's range: limited, not restarted
};

// The design's range in dB above full scale: its limit over 0.5.
double RangeDb(const NoiseShapingCoeffs& c) { return 20.0 * std::log10(c.limit / 0.5); }

std::vector<HardCase> HardCases(double seconds, double rangeDb) {
  const std::size_t n = std::size_t(seconds * kSourceRate);
  auto fill = [n](auto fn) {
    std::vector<double> v(n);
    for (std::size_t t = 0; t < n; ++t) v[t] = fn(double(t) / kSourceRate, t);
    return v;
  };
  // The cases that must stay within the range fade in and out over 10 ms
  // (raised cosine): a step from or to silence overshoots by itself.
  auto faded = [&](auto fn) {
    const double fade = 0.01, length = double(n) / kSourceRate;
    return fill([=](double s, std::size_t t) {
      const double edge = std::min(s, length - s);
      const double g = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
      return g * fn(s, t);
    });
  };
  auto sine = [&](double hz, double peakDb) {
    const double a = DbOver(peakDb);
    return faded([=](double s, std::size_t) { return a * std::sin(2 * M_PI * hz * s); });
  };
  auto square = [&](double hz, double a) {
    return fill([=](double s, std::size_t) { return std::fmod(s * hz, 1.0) < 0.5 ? a : -a; });
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> white(n), hotWhite(n);
  for (std::size_t t = 0; t < n; ++t) {
    white[t] = uni(rng);
    hotWhite[t] = 4.0 * uni(rng);
  }
  // Legal cases a design may or may not hold unlimited, by its range: the
  // fs/4 sine at 45 degrees (every sample +-0.99, +2.92 dB between them)
  // and pink noise clipped at +-1.0 with a true peak of +2 dB.
  const double fs4Db = 20.0 * std::log10(0.99 * std::sqrt(2.0));
  std::vector<HardCase> cases = {
      {"sine 997 Hz 0.3 dB below the range", sine(997.0, rangeDb - 0.3), false},
      {"sine 20 Hz 0.3 dB below the range", sine(20.0, rangeDb - 0.3), false},
      {"sine 20 kHz 0.3 dB below the range", sine(20000.0, rangeDb - 0.3), false},
      {"DC 0.3 dB below the range", faded([&](double, std::size_t) { return DbOver(rangeDb - 0.3); }), false},
      // From silence at once: the step overshoots by 9 %, +0.75 dB.
      {"DC -1", fill([](double, std::size_t) { return -1.0; }), false},
      {"fs/4 sine at 45 degrees, samples +-0.99",
       faded([](double, std::size_t t) { return 0.99 * std::sqrt(2.0) * std::sin(M_PI * double(t) / 2 + M_PI / 4); }),
       fs4Db > rangeDb},
      {"pink noise clipped, true peak +2 dB", ClippedPink(n, 2.0), 2.0 > rangeDb},
      {"white noise +-1", white, true},
      {"sine 997 Hz at +12 dB", sine(997.0, 12.0), true},
      {"sine 15 kHz at +12 dB", sine(15000.0, 12.0), true},
      {"square 5 kHz +-4", square(5000.0, 4.0), true},
      {"white noise +-4", hotWhite, true},
      {"DC +2", fill([](double, std::size_t) { return 2.0; }), true},
  };
  return cases;
}

struct RateAndPrecision {
  uint32_t multiple;
  tolvane::Precision precision;
  double seconds;  // of each case
};

class ShippedLimits : public ::testing::TestWithParam<RateAndPrecision> {};

TEST_P(ShippedLimits, NoHardCaseRestartsAndOnlyThoseAboveTheRangeAreLimited) {
  const RateAndPrecision p = GetParam();
  const NoiseShapingCoeffs design = ShippedDesign(p.multiple);
  ASSERT_TRUE(std::isfinite(design.limit)) << "DSD" << p.multiple << " names no limit";
  const std::vector<HardCase> cases = HardCases(p.seconds, RangeDb(design));
  std::vector<std::vector<double>> sources;
  for (const HardCase& c : cases) sources.push_back(c.samples);
  std::vector<Outcome> outcomes;
  ASSERT_TRUE(Convert(sources, p.multiple, p.precision, outcomes));
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(outcomes[k].restarts, 0u);
    if (cases[k].above)
      EXPECT_GT(outcomes[k].limited, 0u);
    else
      EXPECT_EQ(outcomes[k].limited, 0u) << "limit " << design.limit;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dsd64AndDsd256, ShippedLimits,
    ::testing::Values(RateAndPrecision{64, kHigh, 0.4}, RateAndPrecision{64, kLow, 0.4},
                      RateAndPrecision{256, kHigh, 0.1}, RateAndPrecision{256, kLow, 0.1}),
    [](const ::testing::TestParamInfo<RateAndPrecision>& info) {
      return "Dsd" + std::to_string(info.param.multiple) +
             (info.param.precision == kHigh ? "High" : "Low");
    });

TEST(ShippedLimitsOfTheFiles, EveryDesignNamesALimitAboveFullScale) {
  for (uint32_t m : {16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u}) {
    SCOPED_TRACE(m);
    const NoiseShapingCoeffs c = ShippedDesign(m);
    ASSERT_TRUE(std::isfinite(c.limit));
    // Full scale reaches the modulator as 0.5; no one-bit loop holds 1.
    EXPECT_GT(c.limit, 0.5);
    EXPECT_LT(c.limit, 1.0);
  }
}

}  // namespace
