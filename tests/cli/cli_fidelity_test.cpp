// Fidelity through tolvane-cli with the shipped coefficient set, judged by
// tolvane-analyze --source over the whole file: every source sample in its
// place (delay, nothing of the end lost), and two halves converted apart
// that join without a gap, the second half in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
ProcessResult Convert(const TempDir& dir, const Setting& s, const std::vector<std::string>& sources) {
  std::vector<std::string> args = {"-r", RateName(s.multiple), "-p", s.precision, "-c", kShipped,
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

}  // namespace
}  // namespace tolvane::clitest
