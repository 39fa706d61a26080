// The measure against the source, on cases with known answers: PCM outputs
// made from the source by a known delay, gain and linear response (the
// method's own precision), and DSD64 streams from a reference loop, decoded,
// delayed by a known number of DSD samples, with the end cut and a click of
// known size.
#include "tools/alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"
#include "tools/dsd_decoder.h"

namespace tolvane::analysis {
namespace {

// Reasons as the tests compare them.
std::string En(const tolvane::Text& t) { return t.In(tolvane::Language::kEnglish); }

constexpr double kPi = 3.14159265358979323846;
constexpr double kFs = 44100.0;

// A deterministic programme: tones spread over the band, analytic at any
// time, so the source and a delayed output come from one formula.
struct Programme {
  struct Tone {
    double hz, amplitude, phase;
  };
  std::vector<Tone> tones;
  explicit Programme(int count, double total = 0.3, unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> hz(40.0, 19000.0), ph(0.0, 2.0 * kPi);
    for (int i = 0; i < count; ++i) tones.push_back({hz(rng), total / count, ph(rng)});
  }
  // n samples at rate, sample k at time (k - delay) / rate, silent before 0.
  // Each tone by a rotating phasor, set anew from sin/cos every 4096 samples.
  std::vector<double> Render(size_t n, double rate, double delay = 0.0, double gain = 1.0) const {
    std::vector<double> v(n, 0.0);
    const size_t first = size_t(std::max(0.0, std::ceil(delay)));
    for (const Tone& t : tones) {
      const double step = 2.0 * kPi * t.hz / rate, cs = std::cos(step), sn = std::sin(step);
      for (size_t start = first; start < n; start += 4096) {
        const double p0 = step * (double(start) - delay) + t.phase;
        double re = std::cos(p0), im = std::sin(p0);
        for (size_t k = start; k < std::min(n, start + 4096); ++k) {
          v[k] += gain * t.amplitude * im;
          const double nre = re * cs - im * sn;
          im = re * sn + im * cs;
          re = nre;
        }
      }
    }
    return v;
  }
};

TEST(Alignment, PcmOutputsWithKnownDelayGainAndResponse) {
  // The method's own precision: delay to 1e-6 sample, gain to 1e-6 dB, and
  // the linear-removed error far below any converter's.
  const Programme prog(60);
  const size_t n = size_t(0.6 * kFs);
  const std::vector<double> source = prog.Render(n, kFs);
  struct Case {
    double delay, gain;
  };
  // (A whole delay where the output's first samples are silent: a hard
  // onset between samples is no band-limited shift of the source's.)
  for (const Case c : {Case{0.0, 0.5}, Case{3.37, 0.5}, Case{-2.75, 0.5}, Case{188.0, 0.45}}) {
    const AlignmentResult r = MeasureAlignment(prog.Render(n, kFs, c.delay, c.gain), source, kFs);
    ASSERT_TRUE(r.ok) << En(r.error);
    EXPECT_NEAR(r.delaySamples, c.delay, 1e-6) << c.delay;
    EXPECT_NEAR(r.gainDb, 20.0 * std::log10(c.gain / 0.5), 1e-6) << c.delay;
    EXPECT_FALSE(r.inverted);
    EXPECT_LT(r.errorLinearDb, -190.0) << c.delay;
    EXPECT_EQ(r.clicks, 0u) << c.delay;
    const double missing = std::max(0.0, c.delay) / kFs * 1000.0;
    EXPECT_NEAR(r.missingEndMs, missing, 1e-6);
    EXPECT_NEAR(r.missingStartMs, std::max(0.0, -c.delay) / kFs * 1000.0, 1e-6);
    if (c.gain == 0.5) {
      EXPECT_LT(r.errorPlainDb, -180.0) << c.delay;
    } else {
      // The gain's miss, against the mean power over all of the file (its
      // first 188 samples silent: 0.03 dB less).
      EXPECT_NEAR(r.errorPlainDb, 20.0 * std::log10(0.05 / 0.5) + 0.03, 0.01);
    }
  }
  // A linear response (a short echo, a tilt) is taken out by the fit, and
  // only by it; turned over, the output reads inverted.
  std::vector<double> out(n, 0.0);
  const std::vector<double> moved = prog.Render(n, kFs, 2.0, 0.5);
  for (size_t k = 3; k < n; ++k) out[k] = 0.9 * moved[k] + 0.08 * moved[k - 3] - 0.03 * moved[k - 1];
  AlignmentResult r = MeasureAlignment(out, source, kFs);
  ASSERT_TRUE(r.ok) << En(r.error);
  EXPECT_GT(r.errorPlainDb, -30.0);
  EXPECT_LT(r.errorLinearDb, -180.0);
  for (double& v : out) v = -v;
  r = MeasureAlignment(out, source, kFs);
  ASSERT_TRUE(r.ok) << En(r.error);
  EXPECT_TRUE(r.inverted);
  EXPECT_LT(r.errorLinearDb, -180.0);
}

TEST(Alignment, RefusesWhatCannotBeMeasured) {
  const Programme prog(10);
  const std::vector<double> source = prog.Render(size_t(0.5 * kFs), kFs);
  EXPECT_FALSE(MeasureAlignment(std::vector<double>(2000, 0.0), source, kFs).ok);  // too short
  const AlignmentResult silent = MeasureAlignment(prog.Render(source.size(), kFs, 0, 0.5),
                                                  std::vector<double>(source.size(), 0.0), kFs);
  EXPECT_FALSE(silent.ok);
  EXPECT_NE(En(silent.error).find("source has nothing"), std::string::npos) << En(silent.error);
  const AlignmentResult nothing = MeasureAlignment(std::vector<double>(source.size(), 0.0), source, kFs);
  EXPECT_FALSE(nothing.ok);
  EXPECT_NE(En(nothing.error).find("carries nothing"), std::string::npos) << En(nothing.error);
}

// DSD64 streams from the reference loop (its signal transfer is 1, its
// in-band noise 68 dB below a -6 dBFS tone), decoded as the tool does.
constexpr double kDsdRate = 2822400.0;
constexpr unsigned kRatio = 64;

std::vector<double> DecodeLoop(const std::vector<double>& u) {
  const std::vector<double> bits = testing::SecondOrderDeltaSigma(u);
  std::vector<uint8_t> packed((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] > 0) packed[i / 8] |= uint8_t(0x80 >> (i % 8));
  DsdDecoder d(kDsdRate, kRatio, bits.size());
  d.Push(packed.data(), packed.size());
  d.Finish();
  return d.Output();
}

TEST(Alignment, DsdStreamsWithKnownDelayEndCutAndClick) {
  const Programme prog(30, 0.9);
  const size_t frames = size_t(0.7 * kFs);
  const std::vector<double> source = prog.Render(frames, kFs);
  struct Case {
    const char* name;
    int64_t delayDsd;    // content late by this many DSD samples
    int64_t cutDsd;      // stream shorter than frames x 64 by this much
    double clickAt;      // seconds of stream time, < 0: none
    double clickAmplitude;
  };
  const Case cases[] = {
      {"aligned", 0, 0, -1, 0},
      {"late by 3 + 17/64 samples", 3 * 64 + 17, 0, -1, 0},
      {"the converter's 188 samples, end cut by 10 ms", 12033, 441 * 64, -1, 0},
      {"a click", 640, 0, 0.4052, 0.02},
  };
  for (const Case& c : cases) {
    const size_t n = frames * kRatio - size_t(c.cutDsd);
    // The stream's content: 0.5 x the programme, late by delayDsd.
    std::vector<double> u = prog.Render(n, kDsdRate, double(c.delayDsd), 0.5);
    double clickEnergy = 0.0;
    if (c.clickAt >= 0.0) {
      // 1 ms of 7 kHz with a raised-cosine envelope, inside one 10 ms window.
      const size_t first = size_t(c.clickAt * kDsdRate), len = size_t(0.001 * kDsdRate);
      for (size_t k = 0; k < len; ++k) {
        const double env = 0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(len));
        const double v = c.clickAmplitude * env * std::sin(2.0 * kPi * 7000.0 * double(k) / kDsdRate);
        u[first + k] += v;
        clickEnergy += v * v;
      }
      clickEnergy /= kRatio;  // in output samples
    }
    const std::vector<double> y = DecodeLoop(u);
    ASSERT_EQ(y.size(), (n + kRatio - 1) / kRatio) << c.name;
    const AlignmentResult r = MeasureAlignment(y, source, kFs);
    ASSERT_TRUE(r.ok) << c.name << ": " << En(r.error);
    const double delay = double(c.delayDsd) / kRatio;
    EXPECT_NEAR(r.delaySamples, delay, 2e-3) << c.name;
    EXPECT_NEAR(r.gainDb, 0.0, 0.01) << c.name;
    EXPECT_NEAR(r.missingEndMs, (delay + double(c.cutDsd) / kRatio) / kFs * 1000.0, 1e-3) << c.name;
    EXPECT_LT(r.medianWindowDb, -50.0) << c.name;  // the loop's noise
    if (c.clickAt < 0.0) {
      EXPECT_NEAR(r.medianWindowDb, r.errorLinearDb, 3.0) << c.name;
      EXPECT_EQ(r.clicks, 0u) << c.name;
      EXPECT_LT(r.worstWindowDb, r.medianWindowDb + 6.0) << c.name;
    } else {
      // One window holds it, at its level: the click's power over 10 ms
      // against the expected output's mean power (the noise adds little).
      EXPECT_EQ(r.clicks, 1u) << c.name;
      EXPECT_NEAR(r.worstWindowSeconds, 0.40, 1e-9) << c.name;
      double reference = 0.0;
      const std::vector<double> expected = prog.Render(y.size(), kFs, delay, 0.5);
      for (double v : expected) reference += v * v;
      reference /= double(y.size());
      const double clickDb = 10.0 * std::log10(clickEnergy / 441.0 / reference);
      EXPECT_NEAR(r.worstWindowDb, clickDb, 1.0) << c.name;
    }
  }
}

TEST(Alignment, BurstAtTheVeryEnd) {
  // Silence, then 10 ms of 1 kHz ending on the last sample: the output late
  // by 188 samples keeps (441 - 188) / 441 of the burst's energy; on time, all.
  const size_t frames = size_t(0.5 * kFs), burst = 441;
  std::vector<double> source(frames, 0.0);
  for (size_t i = frames - burst; i < frames; ++i)
    source[i] = 0.5 * std::sin(2.0 * kPi * 1000.0 * double(i - (frames - burst)) / kFs);
  for (int64_t late : {int64_t(0), int64_t(188)}) {
    std::vector<double> u(frames * kRatio, 0.0);
    for (size_t k = 0; k < u.size(); ++k) {
      const double t = double(k) / kRatio - double(late) - double(frames - burst);
      if (t >= 0.0) u[k] = 0.25 * std::sin(2.0 * kPi * 1000.0 * t / kFs);
    }
    const AlignmentResult r = MeasureAlignment(DecodeLoop(u), source, kFs);
    ASSERT_TRUE(r.ok) << En(r.error);
    EXPECT_NEAR(r.delaySamples, double(late), 0.01) << late;
    EXPECT_NEAR(r.missingEndMs, double(late) / kFs * 1000.0, 0.001) << late;
    EXPECT_NEAR(r.endEnergyKept, double(burst - size_t(late)) / double(burst), 0.01) << late;
  }
}

}  // namespace
}  // namespace tolvane::analysis
