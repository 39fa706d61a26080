// Fidelity through tolvane-cli with the shipped coefficient set, judged by
// tolvane-analyze --source over the whole file: every source sample in its
// place (delay, nothing of the end lost), loud masters with no loop restart
// and no ultrasonic burst, limited cleanly and with the warning exactly
// where they exceed the modulator's range, and two halves converted apart
// that join without a gap, the second half in its place.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_analyze_support.h"
#include "cli/cli_test_support.h"
#include "tools/dsd_decoder.h"
#include "tools/fir_design.h"

namespace tolvane::clitest {
namespace {

constexpr uint32_t kRate = 44100;
const std::string kShipped = TOLVANE_SHIPPED_COEFFS;

struct Setting {
  const char* precision;  // -p
  int multiple;           // DSD<multiple>
};

std::string RateName(int multiple) { return "DSD" + std::to_string(multiple); }

std::string SettingName(const ::testing::TestParamInfo<Setting>& info) {
  return std::string(info.param.precision) + "_" + RateName(info.param.multiple);
}

const Setting kSettings[] = {{"high", 64}, {"high", 256}, {"low", 64}, {"low", 256}};

std::vector<double> Tone(size_t frames, double freq, double amplitude, double phase = 0.0) {
  std::vector<double> x(frames);
  for (size_t i = 0; i < frames; ++i)
    x[i] = amplitude * std::sin(2.0 * M_PI * freq * double(i) / kRate + phase);
  return x;
}

// Runs tolvane-cli on the given sources into dir/out.
ProcessResult Convert(const TempDir& dir, const Setting& s, const std::vector<std::string>& sources,
                      const std::string& coeffs = kShipped) {
  std::vector<std::string> args = {"-r", RateName(s.multiple), "-p", s.precision, "-c", coeffs,
                                   "-o", dir / "out", "-y"};
  for (const std::string& src : sources) args.push_back(dir / src);
  return RunCli(args, dir.path());
}

std::string OutputOf(const TempDir& dir, const std::string& source, int multiple) {
  return dir / ("out/" + source.substr(0, source.rfind('.')) + "_" + RateName(multiple) + ".dff");
}

// ---------------------------------------------------------------------------
// The end marker: a 1 kHz tone throughout (the low path's delay is
// compensated at 1 kHz, so the tone is what its delay is judged on) with a
// louder 10 ms burst of it ending on the very last sample.

class EndMarker : public ::testing::TestWithParam<Setting> {};

TEST_P(EndMarker, ContentOnTimeAndTheWholeEndKept) {
  const Setting s = GetParam();
  TempDir dir;
  const size_t frames = kRate / 2, burst = kRate / 100;
  std::vector<double> left = Tone(frames, 1000.0, 0.25), right = Tone(frames, 1000.0, 0.125);
  const std::vector<double> marker = Tone(frames, 1000.0, 0.5);
  for (size_t i = frames - burst; i < frames; ++i) {
    left[i] += marker[i];
    right[i] -= marker[i];
  }
  WriteWav24(dir / "marker.wav", left, right);

  ProcessResult r = Convert(dir, s, {"marker.wav"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Analysis a = Analyze(OutputOf(dir, "marker.wav", s.multiple), dir / "marker.wav");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.File("samples_per_channel"), double(frames) * s.multiple);
  EXPECT_EQ(a.File("source_frames"), double(frames));

  // One DSD sample in source samples: the low path's rounding of its delay.
  const double dsdSample = 1.0 / s.multiple;
  const double delayBound = std::string(s.precision) == "high" ? 0.01 : dsdSample;
  ASSERT_EQ(a.channels.size(), 2u) << a.text;
  for (size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c + 1));
    EXPECT_LE(std::fabs(a.Channel(c, "delay_samples")), delayBound) << a.text;
    EXPECT_LE(std::fabs(a.Channel(c, "gain_db_re_0.5")), 0.02) << a.text;
    EXPECT_EQ(a.Channel(c, "missing_start_ms"), 0.0) << a.text;
    // The end may miss only what a delay within the bound leaves out.
    EXPECT_LE(a.Channel(c, "missing_end_ms"), 1000.0 * delayBound / kRate + 0.0005) << a.text;
    EXPECT_GE(a.Channel(c, "end_energy_kept_percent"), 99.5) << a.text;
    EXPECT_EQ(a.Channel(c, "clicks"), 0.0) << a.text;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrecisionsTwoRates, EndMarker, ::testing::ValuesIn(kSettings),
                         SettingName);

// ---------------------------------------------------------------------------
// The delay with the per-step files at other numbers of steps: the shipped
// set runs steps 2 ... L on FIRFilter_<k>.dat or IIRFilter_<k>.dat, and the
// stages' delay follows each step's own filter. A 1 kHz tone (the low path
// aligns at 1 kHz of the source) of a quarter second, 44.1 and 48 kHz.

struct StepsCase {
  const char* precision;
  int multiple;
  uint32_t sourceRate;
};

std::string StepsCaseName(const ::testing::TestParamInfo<StepsCase>& info) {
  return std::string(info.param.precision) + "_" + RateName(info.param.multiple) + "_" +
         std::to_string(info.param.sourceRate);
}

class PerStepDelay : public ::testing::TestWithParam<StepsCase> {};

TEST_P(PerStepDelay, ContentOnTimeWithTheStepsOwnFilters) {
  const StepsCase c = GetParam();
  const int steps = int(std::log2(double(c.multiple)));
  for (int k = 2; k <= steps; ++k) {
    const std::string name =
        std::string(std::string(c.precision) == "high" ? "FIRFilter_" : "IIRFilter_") +
        std::to_string(k) + ".dat";
    ASSERT_TRUE(fs::exists(kShipped + "/" + name)) << name;
  }
  TempDir dir;
  const size_t frames = c.sourceRate / 4;
  std::vector<double> left(frames), right(frames);
  for (size_t i = 0; i < frames; ++i) {
    left[i] = 0.5 * std::sin(2.0 * M_PI * 1000.0 * double(i) / c.sourceRate);
    right[i] = -0.5 * left[i];
  }
  WriteWav24(dir / "tone.wav", left, right, c.sourceRate);
  ProcessResult r = Convert(dir, Setting{c.precision, c.multiple}, {"tone.wav"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Analysis a = Analyze(OutputOf(dir, "tone.wav", c.multiple), dir / "tone.wav");
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.channels.size(), 2u) << a.text;
  // The ratio is the multiple in both rate families.
  const double bound = std::string(c.precision) == "high" ? 0.01 : 1.0 / c.multiple;
  for (size_t ch = 0; ch < 2; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    EXPECT_LE(std::fabs(a.Channel(ch, "delay_samples")), bound) << a.text;
    EXPECT_LE(std::fabs(a.Channel(ch, "gain_db_re_0.5")), 0.02) << a.text;
    // Either end may miss only what a delay within the bound leaves out.
    const double edgeMs = 1000.0 * bound / c.sourceRate + 0.0005;
    EXPECT_LE(a.Channel(ch, "missing_start_ms"), edgeMs) << a.text;
    EXPECT_LE(a.Channel(ch, "missing_end_ms"), edgeMs) << a.text;
    EXPECT_GE(a.Channel(ch, "end_energy_kept_percent"), 99.5) << a.text;
  }
}

const StepsCase kStepsCases[] = {
    {"high", 16, 44100}, {"high", 128, 48000}, {"high", 1024, 44100}, {"high", 2048, 48000},
    {"low", 16, 44100},  {"low", 128, 48000},  {"low", 1024, 44100},  {"low", 2048, 48000},
};
INSTANTIATE_TEST_SUITE_P(BothPrecisionsOtherRates, PerStepDelay, ::testing::ValuesIn(kStepsCases),
                         StepsCaseName);

// ---------------------------------------------------------------------------
// Two halves of one source converted apart and their bit streams played back
// to back: no gap, and the second half in its place (on time, at the same
// gain, nothing lost, away from the join as clean as the whole file). The
// residual at the join itself is printed ("figure:" lines) beside the whole
// file's and beside splices of the whole file's own stream at whole periods
// of the tone, where nothing but the modulator's state changes; it is not
// judged here: each half's filters see silence past its own edge, so the
// join carries the band-limited edges of both halves (measured around
// -22 dB re the tone in 1 ms), and two modulators that ran apart meet in
// different states (the splices: -27 to -61 dB).

constexpr double kPeriodicTone = kRate / 40.0;  // 1102.5 Hz
constexpr size_t kPeriod = 40;

// The source moved later by delay (source samples) and scaled by gain: a
// Kaiser-windowed sinc, flat far beyond the tone.
std::vector<double> Moved(const std::vector<double>& x, double delay, double gain) {
  constexpr int kHalf = 64;
  const double beta = analysis::KaiserBeta(180.0);
  const int whole = int(std::floor(delay));
  const double frac = delay - whole;
  std::vector<double> taps(2 * kHalf + 1);
  for (int k = -kHalf; k <= kHalf; ++k)
    taps[size_t(k + kHalf)] = analysis::KaiserSincAt(double(k) - frac, kHalf + 1.0, 0.45, beta);
  std::vector<double> y(x.size(), 0.0);
  for (long m = 0; m < long(x.size()); ++m) {
    double acc = 0.0;
    for (int k = -kHalf; k <= kHalf; ++k) {
      const long j = m - whole - k;
      if (j >= 0 && j < long(x.size())) acc += x[size_t(j)] * taps[size_t(k + kHalf)];
    }
    y[size_t(m)] = gain * acc;
  }
  return y;
}

// The in-band residual's reach: a 160 dB Kaiser low-pass, 19.5 to 20 kHz,
// that stops the decoder's unprotected band from 20 kHz.
int ResidualFilterHalf() { return analysis::KaiserHalfLength(160.0, 500.0 / kRate); }

// The residual's mean power in windows of `window` samples, dB re the
// expected output's mean power: decoded file - expected, limited to the
// audio band (its mean is error too: a file's cut edges would move it).
std::vector<double> ResidualWindowsDb(const std::vector<double>& decoded,
                                      const std::vector<double>& expected, size_t window) {
  const int half = ResidualFilterHalf();
  const std::vector<double> h =
      analysis::KaiserLowPass(half, 19750.0 / kRate, analysis::KaiserBeta(160.0));
  const size_t n = std::min(decoded.size(), expected.size());
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = decoded[i] - expected[i];
  double reference = 0.0;
  for (size_t i = 0; i < n; ++i) reference += expected[i] * expected[i];
  reference /= double(n);
  std::vector<double> db;
  double p = 0.0;
  for (long m = 0; m < long(n); ++m) {
    double acc = 0.0;
    for (int k = -half; k <= half; ++k) {
      const long j = m - k;
      if (j >= 0 && j < long(n)) acc += e[size_t(j)] * h[size_t(k + half)];
    }
    p += acc * acc;
    if ((size_t(m) + 1) % window == 0) {
      db.push_back(10.0 * std::log10(p / double(window) / reference + 1e-300));
      p = 0.0;
    }
  }
  return db;
}

std::vector<double> DecodePcm(const std::vector<uint8_t>& bytes, uint64_t samples, uint32_t dsdRate,
                              unsigned ratio) {
  analysis::DsdDecoder decoder(double(dsdRate), ratio, samples);
  decoder.Push(bytes.data(), (samples + 7) / 8);
  decoder.Finish();
  return decoder.Output();
}

// Appends bits [from, from + n) of `bits` (earliest in the most significant
// bit) to `to`, which holds `have` bits; returns the new count.
uint64_t AppendBits(std::vector<uint8_t>& to, uint64_t have, const std::vector<uint8_t>& bits,
                    uint64_t from, uint64_t n) {
  to.resize((have + n + 7) / 8, 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t s = from + i, t = have + i;
    if ((bits[s / 8] >> (7 - s % 8)) & 1) to[t / 8] |= uint8_t(0x80 >> (t % 8));
  }
  return have + n;
}

// A two-channel DSDIFF of the given streams, with the header of `like` (a
// file of this program: sound data from byte 164) and its sizes rewritten.
void WriteDsdiffLike(const fs::path& like, const std::vector<uint8_t>& left,
                     const std::vector<uint8_t>& right, const fs::path& out) {
  std::vector<uint8_t> b = ReadBytes(like);
  ASSERT_GE(b.size(), 164u);
  ASSERT_EQ(left.size(), right.size());
  b.resize(164);
  const uint64_t size = 2 * left.size();
  auto putBE = [&](size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (7 - i)));
  };
  putBE(4, size + 152);
  putBE(156, size);
  for (size_t i = 0; i < left.size(); ++i) {
    b.push_back(left[i]);
    b.push_back(right[i]);
  }
  testing::WriteFileBytes(out.string(), b);
}

double Worst(const std::vector<double>& db, long from, long to) {
  from = std::max(from, 0L);
  to = std::min(to, long(db.size()));
  return from < to ? *std::max_element(db.begin() + from, db.begin() + to) : -INFINITY;
}

class TwoHalves : public ::testing::TestWithParam<Setting> {};

TEST_P(TwoHalves, JoinWithoutGapSecondHalfInPlace) {
  const Setting s = GetParam();
  TempDir dir;
  const size_t frames = size_t(0.8 * kRate), cut = frames / 2;
  const std::vector<double> source[2] = {Tone(frames, kPeriodicTone, 0.5, 1.2),
                                         Tone(frames, kPeriodicTone, 0.3, 2.5)};
  auto slice = [&](int c, size_t from, size_t to) {
    return std::vector<double>(source[c].begin() + long(from), source[c].begin() + long(to));
  };
  WriteWav24(dir / "whole.wav", source[0], source[1]);
  WriteWav24(dir / "first.wav", slice(0, 0, cut), slice(1, 0, cut));
  WriteWav24(dir / "second.wav", slice(0, cut, frames), slice(1, cut, frames));

  ProcessResult r = Convert(dir, s, {"whole.wav", "first.wav", "second.wav"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const DsdBits whole = ReadDsdBits(OutputOf(dir, "whole.wav", s.multiple));
  const DsdBits first = ReadDsdBits(OutputOf(dir, "first.wav", s.multiple));
  const DsdBits second = ReadDsdBits(OutputOf(dir, "second.wav", s.multiple));
  ASSERT_TRUE(whole.ok && first.ok && second.ok) << whole.error << first.error << second.error;

  // No gap: each half is exactly its frames' worth, so the join is exactly
  // as long as the whole.
  const unsigned ratio = unsigned(s.multiple);
  const uint32_t dsdRate = kRate * ratio;
  ASSERT_EQ(first.info.samplesPerChannel, uint64_t(cut) * ratio);
  ASSERT_EQ(second.info.samplesPerChannel, uint64_t(frames - cut) * ratio);
  ASSERT_EQ(whole.info.samplesPerChannel, uint64_t(frames) * ratio);

  // The join; and the whole file's stream with kSplices stretches of whole
  // periods cut out, each splice 40 ms from the next.
  constexpr int kSplices = 8;
  const size_t skip = 7 * kPeriod, spacing = size_t(0.04 * kRate);
  std::vector<size_t> spliceAt;  // in the spliced file's frames
  std::vector<uint8_t> joined[2], spliced[2];
  uint64_t joinedBits = 0, splicedBits = 0;
  for (int c = 0; c < 2; ++c) {
    joinedBits = AppendBits(joined[c], 0, first.channels[c], 0, first.info.samplesPerChannel);
    joinedBits = AppendBits(joined[c], joinedBits, second.channels[c], 0,
                            second.info.samplesPerChannel);
    splicedBits = 0;
    spliceAt.clear();
    size_t from = 0;  // in the whole file's frames
    for (int k = 0; k < kSplices; ++k) {
      const size_t to = size_t(0.2 * kRate) + size_t(k) * spacing;
      splicedBits = AppendBits(spliced[c], splicedBits, whole.channels[c], uint64_t(from) * ratio,
                               uint64_t(to - from) * ratio);
      spliceAt.push_back(size_t(splicedBits / ratio));
      from = to + skip;
    }
    splicedBits = AppendBits(spliced[c], splicedBits, whole.channels[c], uint64_t(from) * ratio,
                             uint64_t(frames - from) * ratio);
  }
  ASSERT_EQ(joinedBits, whole.info.samplesPerChannel);
  const fs::path joinedPath = dir / "out/joined.dff";
  WriteDsdiffLike(OutputOf(dir, "first.wav", s.multiple), joined[0], joined[1], joinedPath);

  const Analysis wholeMeasure = Analyze(OutputOf(dir, "whole.wav", s.multiple), dir / "whole.wav");
  const Analysis joinMeasure = Analyze(joinedPath, dir / "whole.wav");
  ASSERT_TRUE(wholeMeasure.ok) << wholeMeasure.text;
  ASSERT_TRUE(joinMeasure.ok) << joinMeasure.text;
  EXPECT_EQ(joinMeasure.File("samples_per_channel"), double(frames) * ratio);

  const size_t window = kRate / 1000;  // 1 ms (44 samples)
  const long guard = 20;               // windows: the files' own ends are not judged
  const long joinWindow = long(cut / window);
  // Windows the band filter spreads a splice over.
  const long reach = long(ResidualFilterHalf() / long(window)) + 2;
  for (unsigned c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c + 1));
    // The second half in its place: the join as a whole is on time, at the
    // same gain and loses nothing.
    EXPECT_NEAR(joinMeasure.Channel(c, "delay_samples"), wholeMeasure.Channel(c, "delay_samples"),
                0.01) << joinMeasure.text;
    EXPECT_NEAR(joinMeasure.Channel(c, "gain_db_re_0.5"), wholeMeasure.Channel(c, "gain_db_re_0.5"),
                0.001) << joinMeasure.text;
    EXPECT_EQ(joinMeasure.Channel(c, "missing_start_ms"), 0.0) << joinMeasure.text;
    EXPECT_EQ(joinMeasure.Channel(c, "missing_end_ms"), wholeMeasure.Channel(c, "missing_end_ms"));

    // Every file judged against the source moved by the whole file's
    // measured delay and gain.
    const double delay = wholeMeasure.Channel(c, "delay_samples");
    const double gain = 0.5 * std::pow(10.0, wholeMeasure.Channel(c, "gain_db_re_0.5") / 20.0);
    ASSERT_TRUE(std::isfinite(delay) && std::isfinite(gain)) << wholeMeasure.text;
    const std::vector<double> expected = Moved(source[c], delay, gain);
    const std::vector<double> wholeDb = ResidualWindowsDb(
        DecodePcm(whole.channels[c], whole.info.samplesPerChannel, dsdRate, ratio), expected, window);
    const std::vector<double> joinDb = ResidualWindowsDb(
        DecodePcm(joined[c], joinedBits, dsdRate, ratio), expected, window);
    const std::vector<double> splicedDb = ResidualWindowsDb(
        DecodePcm(spliced[c], splicedBits, dsdRate, ratio), expected, window);
    ASSERT_EQ(wholeDb.size(), joinDb.size());

    const double joinAtJoin = Worst(joinDb, joinWindow - reach, joinWindow + reach + 1);
    const double wholeAtJoin = Worst(wholeDb, joinWindow - reach, joinWindow + reach + 1);
    const double wholeAnywhere = Worst(wholeDb, guard, long(wholeDb.size()) - guard);
    const double joinAway = std::max(Worst(joinDb, guard, joinWindow - reach),
                                     Worst(joinDb, joinWindow + reach + 1, long(joinDb.size()) - guard));
    double spliceWorst = -INFINITY, spliceLeast = INFINITY;
    for (size_t at : spliceAt) {
      const long w = long(at / window);
      const double v = Worst(splicedDb, w - reach, w + reach + 1);
      spliceWorst = std::max(spliceWorst, v);
      spliceLeast = std::min(spliceLeast, v);
    }
    std::printf("figure: %s %s channel %u: largest 1 ms residual within %ld ms of the join: "
                "halves joined %.2f dB, whole file %.2f dB (anywhere %.2f dB); the whole file's "
                "own stream spliced at %d places: %.2f .. %.2f dB\n",
                s.precision, RateName(s.multiple).c_str(), c + 1, reach, joinAtJoin, wholeAtJoin,
                wholeAnywhere, kSplices, spliceLeast, spliceWorst);
    // Away from the join (beyond the band filter's reach) the halves are the
    // whole file's equal: a second half off by one DSD sample would read
    // about -50 dB here.
    EXPECT_LE(joinAway, wholeAnywhere + 6.0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrecisions, TwoHalves,
                         ::testing::Values(Setting{"high", 64}, Setting{"low", 64}), SettingName);

// ---------------------------------------------------------------------------
// Loud masters. Each design takes |g*x| up to its limit (the line after the
// final 0 of NoiseShapingCoeff_DSD<n>.dat, 0.5 being 0 dBFS) and clips
// beyond it, so that the loop itself never overloads. The cases, 0.3 s
// each: a full-scale 1 kHz tone (the reference), the fs/4 sine at 45
// degrees (every sample +-0.99, true peak +2.92 dBFS; faded in and out over
// 10 ms, as cut edges would ring above that), hard-clipped pink noise (true
// peak +2 dBFS), uniform white noise at full scale (about +5 dBFS) and a
// float source of the same noise at 4 times full scale (+17 dBFS, limited
// almost throughout). What each must show:
// - the loop neither restarted nor ran near its edge: the longest run of
//   equal bits stays within the rate's bound (a restart, or a limit set
//   above the stable range, gives runs twice as long and more);
// - the limiting warning once exactly when the source's true peak lies
//   above the limit, naming that peak;
// - within the limit: no clicks, and no stretch whose ultrasonic density
//   lies far above the full-scale tone's;
// - beyond it the clip's own error is expected, and a clicks count of it is
//   no fault on noise (it is broadband, reaches above 20 kHz and stands out
//   in a 10 ms window where clips are sparse), but no ultrasonic stretch
//   may lie far above the clip's densest products, the float source's. A
//   clipped tone keeps its audio band clean, so the fs/4 sine must show no
//   clicks limited or not: a restart in it does (measured with the loop's
//   recovery threshold lowered to 1.1: one click at -59 dB at DSD64).

// How far the worst ultrasonic stretch may lie above the full-scale tone's
// worst (within the limit) or the float source's median (beyond it).
constexpr double kUltrasonicMarginDb = 6.0;
constexpr double kClipBurstMarginDb = 6.0;

struct LoudCase {
  const char* name;
  std::vector<double> left, right;
  // A pure tone at 11.025 kHz or below: the peak the modulator meets is the
  // source's true peak in both precisions, and clipping it puts its
  // products at 3 times the tone and above, out of the audio band, so its
  // residual stays clean (no clicks) limited or not.
  bool tone = false;
  bool floatSource = false;
};

// The largest value between samples: 32 points per sample of a
// Kaiser-windowed sinc over 32 samples to each side (the between-sample
// maximum of content up to 20 kHz is then missed by under 0.01 dB), away
// from the ends.
double TruePeakDb(const std::vector<double>& x) {
  constexpr int kHalf = 32, kPhases = 32;
  const double beta = analysis::KaiserBeta(120.0);
  double peak = 0.0;
  for (int p = 0; p < kPhases; ++p) {
    const double frac = double(p) / kPhases;
    double taps[2 * kHalf];
    for (int k = 0; k < 2 * kHalf; ++k)
      taps[k] = analysis::KaiserSincAt(double(k - kHalf + 1) - frac, kHalf + 0.5, 0.5, beta);
    for (long m = kHalf; m + kHalf < long(x.size()); ++m) {
      double v = 0.0;
      for (int k = 0; k < 2 * kHalf; ++k) v += x[size_t(m + kHalf - 1 - k)] * taps[k];
      peak = std::max(peak, std::fabs(v));
    }
  }
  return 20.0 * std::log10(peak);
}

std::vector<double> UniformNoise(size_t frames, uint64_t seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> x(frames);
  for (double& v : x) v = scale * value(rng);
  return x;
}

// Pink noise (white through a 3-pole, 3-zero -3 dB/octave filter, 1 s of
// run-in dropped) at the given RMS, hard-clipped at full scale.
std::vector<double> ClippedPink(size_t frames, uint64_t seed, double rms) {
  const std::vector<double> w = UniformNoise(frames + kRate, seed);
  const double b[4] = {0.049922035, -0.095993537, 0.050612699, -0.004408786};
  const double a[4] = {1.0, -2.494956002, 2.017265875, -0.522189400};
  std::vector<double> y(w.size(), 0.0);
  for (size_t i = 0; i < w.size(); ++i) {
    double acc = 0.0;
    for (size_t k = 0; k < 4 && k <= i; ++k) acc += b[k] * w[i - k];
    for (size_t k = 1; k < 4 && k <= i; ++k) acc -= a[k] * y[i - k];
    y[i] = acc;
  }
  std::vector<double> x(y.begin() + kRate, y.end());
  double power = 0.0;
  for (double v : x) power += v * v;
  const double scale = rms / std::sqrt(power / double(x.size()));
  for (double& v : x) v = std::clamp(v * scale, -1.0, 1.0);
  return x;
}

// The design's limit at the rate as the set's file names it (the line after
// the final 0), in dBFS; infinite where the file names none.
double DesignLimitDb(const std::string& folder, int multiple) {
  std::ifstream in(folder + "/NoiseShapingCoeff_" + RateName(multiple) + ".dat");
  EXPECT_TRUE(in.good()) << folder;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    const size_t from = l.find_first_not_of(" \t\r"), to = l.find_last_not_of(" \t\r");
    if (from != std::string::npos) lines.push_back(l.substr(from, to - from + 1));
  }
  if (lines.size() < 3 || lines[lines.size() - 2] != "0" || lines.back() == "0") return INFINITY;
  return 20.0 * std::log10(std::stod(lines.back()) / 0.5);
}

// The longest run of equal bits a working loop gives on any of these
// signals, per rate. Measured with the shipped designs: at most 11 at DSD64
// and 15 at DSD256 (the float source). With limits set above the stable
// ranges (0.65 at DSD64, 0.78 at DSD256) the fs/4 sine gave 15 at DSD64
// with no restart yet, the restarting loop 21-28 at DSD64 and 25-53 at
// DSD256; without any limit, 25-31 and 43-47.
int LongestRunBound(int multiple) { return multiple <= 64 ? 13 : 24; }

struct BandDensity {
  double lowHz, highHz;
  // dB/Hz re a 0 dBFS sine (0.5 of the stream): the worst transform's and
  // the median of all.
  double worstDb = -INFINITY, medianDb = -INFINITY;
};

// Per channel, the worst and the median density in 25-50 kHz and
// 50-100 kHz over the whole file: transforms of 16384 samples at DSD64 (5.8
// ms, the same time at every rate) under the Kaiser window (beta 38)
// tolvane-analyze uses, half a transform apart: a burst of 3 ms or more (a
// restarting loop's lasts about 20 ms) fills the middle of one.
std::vector<std::vector<BandDensity>> UltrasonicDensities(const fs::path& file) {
  const DsdBits d = ReadDsdBits(file);
  EXPECT_TRUE(d.ok) << d.error;
  std::vector<std::vector<BandDensity>> result;
  if (!d.ok) return result;
  const double rate = d.info.sampleRate;
  const size_t n = size_t(16384 * std::llround(rate / 2822400.0)), hop = n / 2;
  std::vector<double> window(n);
  double windowPower = 0.0;
  for (size_t i = 0; i < n; ++i) {
    window[i] = analysis::KaiserAt(double(i) - 0.5 * double(n - 1), 0.5 * double(n), 38.0);
    windowPower += window[i] * window[i];
  }
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
  const double binHz = rate / double(n);
  for (unsigned c = 0; c < d.info.channelCount; ++c) {
    std::vector<BandDensity> bands = {{25000.0, 50000.0}, {50000.0, 100000.0}};
    std::vector<double> all[2];
    const std::vector<uint8_t>& bits = d.channels[c];
    for (uint64_t start = 0; start + n <= d.info.samplesPerChannel; start += hop) {
      for (size_t i = 0; i < n; ++i) {
        const uint64_t t = start + i;
        in[i] = ((bits[t / 8] >> (7 - t % 8)) & 1 ? 1.0 : -1.0) * window[i];
      }
      fftw_execute(plan);
      for (size_t b = 0; b < bands.size(); ++b) {
        const size_t from = size_t(std::ceil(bands[b].lowHz / binHz));
        const size_t to = size_t(std::floor(bands[b].highHz / binHz));
        double sum = 0.0;
        for (size_t k = from; k <= to; ++k) sum += out[k][0] * out[k][0] + out[k][1] * out[k][1];
        // One-sided power per Hz, over a 0 dBFS sine's mean square 0.125.
        const double perHz = 2.0 * sum / double(to - from + 1) / (windowPower * rate);
        all[b].push_back(10.0 * std::log10(perHz / 0.125));
      }
    }
    for (size_t b = 0; b < bands.size() && !all[b].empty(); ++b) {
      std::sort(all[b].begin(), all[b].end());
      bands[b].worstDb = all[b].back();
      bands[b].medianDb = all[b][all[b].size() / 2];
    }
    result.push_back(bands);
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  return result;
}

// The limiting warnings for one source: how many, and the last one's count
// and peak; each must have exactly the console's form.
struct Warnings {
  int lines = 0;
  unsigned long long limited = 0;
  double peakDb = NAN;
  std::string malformed;
};

Warnings LimitingWarnings(const std::string& err, const std::string& source) {
  Warnings w;
  const std::string prefix = "tolvane-cli: 警告: " + source + ": ";
  for (const std::string& line : TextLines(err)) {
    if (line.rfind(prefix, 0) != 0 || line.find("サンプルを制限しました") == std::string::npos)
      continue;
    ++w.lines;
    if (std::sscanf(line.c_str() + prefix.size(), "%llu サンプルを制限しました (最大 %lf dBFS)",
                    &w.limited, &w.peakDb) != 2) {
      w.malformed = line;
      continue;
    }
    char expected[512];
    std::snprintf(expected, sizeof expected, "%s%llu サンプルを制限しました (最大 %+.2f dBFS)",
                  prefix.c_str(), w.limited, w.peakDb);
    if (line != expected) w.malformed = line;
  }
  return w;
}

// The console's lines for one source saying the loop restarted.
int RestartWarnings(const std::string& err, const std::string& source) {
  const std::string prefix = "tolvane-cli: 警告: " + source + ": 変調器が過負荷になり ";
  int n = 0;
  for (const std::string& line : TextLines(err))
    if (line.rfind(prefix, 0) == 0 && line.find("回リセットしました") != std::string::npos) ++n;
  return n;
}

// How far the peak the modulator meets may lie below and above the
// source's true peak: on a tone 0.02 dB either way; on noise up to 0.25 dB
// lower, as the interpolation filters take out its 20-22 kHz (measured:
// 0.17 dB on the clipped pink noise, high precision), and in low precision
// up to 0.5 dB higher, as the elliptic stages overshoot (0.39 dB on the
// white noise); in high precision up to 0.1 dB higher (the 479-tap first
// step's band edge: 0.05 dB on the white noise at 4 times full scale).
struct PeakSpread {
  double below, above;
};
PeakSpread PeakSpreadDb(const Setting& s, bool tone) {
  if (tone) return {0.02, 0.02};
  return {0.25, std::string(s.precision) == "high" ? 0.1 : 0.5};
}

class LoudSignals : public ::testing::TestWithParam<Setting> {};

TEST_P(LoudSignals, NoRestartNoBurstLimitedCleanlyWithTheWarningExactlyBeyondTheRange) {
  const Setting s = GetParam();
  const std::string coeffs = kShipped;
  const double limitDb = DesignLimitDb(coeffs, s.multiple);
  TempDir dir;
  const size_t frames = size_t(0.3 * kRate), fade = kRate / 100;
  std::vector<LoudCase> cases(5);
  cases[0] = {"tone.wav", Tone(frames, 1000.0, 1.0), Tone(frames, 1000.0, 1.0, 1.0), true};
  cases[1].name = "fs4.wav";
  cases[1].tone = true;
  cases[1].left.resize(frames);
  cases[1].right.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    const size_t edge = std::min(i, frames - 1 - i);
    const double ramp = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * double(edge) / fade) : 1.0;
    cases[1].left[i] = ramp * ((i % 4 < 2) ? 0.99 : -0.99);  // sqrt(2) x 0.99 sin(pi/2 i + pi/4)
    cases[1].right[i] = -cases[1].left[i];
  }
  cases[2] = {"pink.wav", ClippedPink(frames, 11, 0.56), ClippedPink(frames, 12, 0.56)};
  cases[3] = {"white.wav", UniformNoise(frames, 21), UniformNoise(frames, 22)};
  cases[4] = {"white4.wav", UniformNoise(frames, 31, 4.0), UniformNoise(frames, 32, 4.0), false,
              true};

  std::vector<std::string> names;
  std::vector<double> peakDb;
  for (const LoudCase& lc : cases) {
    const std::string path = dir / lc.name;
    if (lc.floatSource) {
      testing::WavSpec format;
      format.formatTag = 3;
      format.bits = 32;
      testing::WriteFileBytes(
          path, testing::BuildWav(format, testing::EncodeFrames(format, lc.left, lc.right)));
    } else {
      WriteWav24(path, lc.left, lc.right);
    }
    names.push_back(lc.name);
    peakDb.push_back(std::max(TruePeakDb(lc.left), TruePeakDb(lc.right)));
  }
  // The fixtures are what they claim.
  EXPECT_NEAR(peakDb[0], 0.0, 0.01);
  EXPECT_NEAR(peakDb[1], 20.0 * std::log10(0.99 * std::sqrt(2.0)), 0.01);
  EXPECT_NEAR(peakDb[2], 2.0, 0.3);
  EXPECT_GT(peakDb[3], 4.5);
  EXPECT_GT(peakDb[4], 4.5 + 12.0);

  ProcessResult r = Convert(dir, s, names, coeffs);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::vector<BandDensity>> toneDensities, densest;
  std::vector<std::vector<std::vector<BandDensity>>> densities;
  std::vector<Analysis> analyses;
  for (const LoudCase& lc : cases) {
    const std::string out = OutputOf(dir, lc.name, s.multiple);
    analyses.push_back(Analyze(out, dir / lc.name));
    ASSERT_TRUE(analyses.back().ok) << lc.name << "\n" << analyses.back().text;
    densities.push_back(UltrasonicDensities(out));
    ASSERT_EQ(densities.back().size(), 2u) << lc.name;
  }
  toneDensities = densities[0];
  densest = densities[4];

  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = cases[i].name;
    SCOPED_TRACE(name);
    const Analysis& a = analyses[i];
    const PeakSpread spread = PeakSpreadDb(s, cases[i].tone);
    const Warnings w = LimitingWarnings(r.err, dir / name);
    EXPECT_TRUE(w.malformed.empty()) << w.malformed;
    EXPECT_LE(w.lines, 1) << r.err;
    EXPECT_EQ(RestartWarnings(r.err, dir / name), 0) << r.err;
    // Limited exactly when the peak lies above the limit: required where
    // even its lowest reading does, forbidden where even its highest does
    // not (no case lies between with the shipped designs).
    if (peakDb[i] - spread.below > limitDb) {
      EXPECT_EQ(w.lines, 1) << "true peak " << peakDb[i] << " dBFS, limit " << limitDb << "\n"
                            << r.err;
    }
    if (peakDb[i] + spread.above < limitDb) {
      EXPECT_EQ(w.lines, 0) << "true peak " << peakDb[i] << " dBFS, limit " << limitDb << "\n"
                            << r.err;
    }
    const bool limited = w.lines > 0;
    if (limited) {
      EXPECT_GT(w.limited, 0u);
      EXPECT_LE(w.limited, 2ull * uint64_t(frames) * uint64_t(s.multiple));
      EXPECT_GE(w.peakDb, peakDb[i] - spread.below) << r.err;
      EXPECT_LE(w.peakDb, peakDb[i] + spread.above) << r.err;
    }
    for (size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c + 1));
      const std::vector<BandDensity>& bands = densities[i][c];
      std::printf("figure: %s %s %s channel %zu: true peak %+.2f dBFS (limit %+.2f), limited %llu "
                  "(peak %+.2f dBFS); longest run %g; clicks %g, worst window %.2f dB, median "
                  "%.2f dB; 25-50 kHz worst %.2f, median %.2f dB/Hz; 50-100 kHz worst %.2f, "
                  "median %.2f dB/Hz\n",
                  s.precision, RateName(s.multiple).c_str(), name.c_str(), c + 1, peakDb[i],
                  limitDb, w.limited, w.peakDb, a.Channel(c, "longest_bit_run"),
                  a.Channel(c, "clicks"), a.Channel(c, "worst_window_db"),
                  a.Channel(c, "median_window_db"), bands[0].worstDb, bands[0].medianDb,
                  bands[1].worstDb, bands[1].medianDb);
      EXPECT_LE(a.Channel(c, "longest_bit_run"), LongestRunBound(s.multiple)) << a.text;
      if (!limited || cases[i].tone) {
        EXPECT_EQ(a.Channel(c, "clicks"), 0.0) << a.text;
      }
      for (size_t b = 0; b < 2; ++b) {
        const double ceiling = limited ? densest[c][b].medianDb + kClipBurstMarginDb
                                       : toneDensities[c][b].worstDb + kUltrasonicMarginDb;
        EXPECT_LE(bands[b].worstDb, ceiling) << bands[b].lowHz << "-" << bands[b].highHz << " Hz";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothPrecisionsTwoRates, LoudSignals, ::testing::ValuesIn(kSettings),
                         SettingName);


// A design without its limit line lets a source far above full scale
// overload the loop: the file still converts, and the console says, once,
// that the loop restarted (each restart is a click the user should hear
// of). The same source with the shipped limit restarts nowhere (above).
TEST(LoudSignalsWithoutALimit, RestartsAreReported) {
  TempDir dir;
  const std::string coeffs = dir / "coeffs";
  fs::create_directories(coeffs);
  for (const auto& e : fs::directory_iterator(kShipped))
    if (e.is_regular_file()) fs::copy_file(e.path(), coeffs + "/" + e.path().filename().string());
  const std::string design = coeffs + "/NoiseShapingCoeff_DSD64.dat";
  std::vector<std::string> lines;
  {
    std::ifstream in(design);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  while (!lines.empty() && lines.back().find_first_not_of(" \t\r") == std::string::npos)
    lines.pop_back();
  ASSERT_GE(lines.size(), 3u);
  ASSERT_NE(lines.back(), "0") << "the shipped DSD64 design names a limit";
  lines.pop_back();
  {
    std::ofstream out(design, std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
  }
  ASSERT_EQ(DesignLimitDb(coeffs, 64), INFINITY);

  const size_t frames = size_t(0.3 * kRate);
  testing::WavSpec format;
  format.formatTag = 3;
  format.bits = 32;
  testing::WriteFileBytes(dir / "hot.wav",
                          testing::BuildWav(format, testing::EncodeFrames(
                                                        format, UniformNoise(frames, 31, 4.0),
                                                        UniformNoise(frames, 32, 4.0))));
  const ProcessResult r = Convert(dir, {"high", 64}, {"hot.wav"}, coeffs);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(OutputOf(dir, "hot.wav", 64)));
  EXPECT_EQ(RestartWarnings(r.err, dir / "hot.wav"), 1) << r.err;
  EXPECT_EQ(LimitingWarnings(r.err, dir / "hot.wav").lines, 0) << r.err;
}
}  // namespace
}  // namespace tolvane::clitest
