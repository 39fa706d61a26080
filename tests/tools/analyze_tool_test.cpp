// tolvane-analyze as a user runs it: figures of a synthetic bit stream (in
// DSDIFF and in DSF), a refused broken file, the spectrum picture, and the
// measure against a source with its key: value lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/wav_builder.h"
#include "tests/tools/dsdiff_test_file.h"
#include "tests/tools/dsf_test_file.h"

namespace {

using tolvane::testing::BuildDsdiff;
using tolvane::testing::SecondOrderDeltaSigma;
using tolvane::testing::WriteBytes;

constexpr double kRate = 2822400.0;
constexpr double kPi = 3.14159265358979323846;

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder of this process's own: ctest runs the tests of this file as
// separate processes at the same time, so fixed names in /tmp would collide.
class ScratchFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tolvane-analyze-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  void TearDown() override {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};
ScratchFolder* const scratch = static_cast<ScratchFolder*>(
    ::testing::AddGlobalTestEnvironment(new ScratchFolder));

// In English unless asked otherwise: the messages below are checked so.
RunResult RunTool(const std::string& args, const std::string& language = "en") {
  const std::string dir = scratch->path;
  const std::string out = dir + "/analyze_stdout.txt", err = dir + "/analyze_stderr.txt";
  const std::string cmd = "TOLVANE_LANG=" + language + " '" + TOLVANE_ANALYZE_EXE + "' " + args + " >'" + out +
                          "' 2>'" + err + "'";
  RunResult r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Every value printed after label, in order (one per channel).
std::vector<double> Values(const std::string& text, const std::string& label) {
  std::vector<double> v;
  for (size_t pos = text.find(label); pos != std::string::npos; pos = text.find(label, pos + 1)) {
    v.push_back(std::strtod(text.c_str() + pos + label.size(), nullptr));
  }
  return v;
}

// Two channels at DSD64, 1.6 s: a -6 dBFS (source) 997 Hz tone with known
// in-band "noise" (sines of random phase between the audio-band edges),
// turned into +-1 by a second-order loop whose own noise (68 dB below the
// tone) lies 18 to 25 dB lower, so the measured SNR is the constructed one
// to within 0.07 dB.
// Returns the constructed SNR per channel.
std::vector<double> WriteToneFile(const std::string& path) {
  const size_t n = size_t(1.6 * kRate) / 8 * 8;
  std::vector<std::vector<double>> channels;
  std::vector<double> snr;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  for (int c = 0; c < 2; ++c) {
    std::vector<double> u(n, 0.0);
    const double noiseAmplitude = c == 0 ? 2e-4 : 1e-4;
    std::vector<double> hz, ph;
    for (int t = 0; t < 40; ++t) {
      const double f = 210.0 + 19500.0 * (t + 0.5) / 40.0;
      if (std::fabs(f - 997.0) > 60.0) {
        hz.push_back(f);
        ph.push_back(phase(rng));
      }
    }
    // Sines by rotating phasors, re-anchored every 4096 samples.
    auto add = [&](double f, double amplitude, double p0) {
      const double step = 2.0 * kPi * f / kRate, cs = std::cos(step), sn = std::sin(step);
      for (size_t start = 0; start < n; start += 4096) {
        double re = std::cos(step * double(start) + p0), im = std::sin(step * double(start) + p0);
        for (size_t i = start; i < std::min(n, start + 4096); ++i) {
          u[i] += amplitude * im;
          const double nre = re * cs - im * sn;
          im = re * sn + im * cs;
          re = nre;
        }
      }
    };
    add(997.0, 0.25, 0.0);
    for (size_t k = 0; k < hz.size(); ++k) add(hz[k], noiseAmplitude, ph[k]);
    snr.push_back(10.0 * std::log10((0.25 * 0.25 / 2.0) / (double(hz.size()) * noiseAmplitude * noiseAmplitude / 2.0)));
    channels.push_back(SecondOrderDeltaSigma(u));
  }
  WriteBytes(path, BuildDsdiff(uint32_t(kRate), channels));
  return snr;
}

class AnalyzeTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = scratch->path + "/analyze_tone.dff";
    snr_ = WriteToneFile(path_);
  }
  static void TearDownTestSuite() { std::remove(path_.c_str()); }
  static std::string path_;
  static std::vector<double> snr_;
};
std::string AnalyzeTool::path_;
std::vector<double> AnalyzeTool::snr_;

TEST_F(AnalyzeTool, MeasuresKnownSnrPerChannel) {
  const RunResult r = RunTool("'" + path_ + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Values(r.out, "sample rate:"), (std::vector<double>{kRate, kRate}));
  const std::vector<double> snr = Values(r.out, "SNR (THD+N):");
  ASSERT_EQ(snr.size(), 2u) << r.out;
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(snr[c], snr_[c], 0.5) << "channel " << c << "\n" << r.out;
  for (double level : Values(r.out, "tone level:")) EXPECT_NEAR(level, -6.02, 0.01);
  for (double hz : Values(r.out, "tone:")) EXPECT_NEAR(hz, 997.0, 0.05);
  EXPECT_EQ(Values(r.out, "density 100k-200k Hz:").size(), 2u);

  // A given frequency measures the same tone.
  const RunResult given = RunTool("'" + path_ + "' --freq 997");
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(Values(given.out, "SNR (THD+N):"), snr);
}

TEST_F(AnalyzeTool, WritesThePlot) {
  const std::string png = scratch->path + "/analyze_plot.png";
  std::remove(png.c_str());
  const RunResult r = RunTool("'" + path_ + "' --plot '" + png + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = ReadFile(png);
  ASSERT_GT(bytes.size(), 10000u);  // a drawn 1200x720 picture, not an empty one
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::remove(png.c_str());
}

TEST_F(AnalyzeTool, ReadsTheSameBitsFromDsf) {
  // The same stream in a DSF file measures exactly as the DSDIFF file does.
  const std::string dir = scratch->path;
  std::vector<std::vector<double>> channels;
  const std::string bytes = ReadFile(path_);
  const std::vector<uint8_t> dff(bytes.begin(), bytes.end());
  // Back to +-1 from the DSDIFF file's sound data (two channels interleaved).
  const size_t frames = (dff.size() - tolvane::testing::DsdiffOffsets::kData) / 2;
  channels.assign(2, std::vector<double>(frames * 8));
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c)
      for (int j = 0; j < 8; ++j)
        channels[c][i * 8 + j] = (dff[tolvane::testing::DsdiffOffsets::kData + 2 * i + c] >> (7 - j)) & 1 ? 1.0 : -1.0;
  const std::string dsf = dir + "/analyze_tone.dsf";
  WriteBytes(dsf, tolvane::testing::BuildDsf(uint32_t(kRate), channels));
  const RunResult a = RunTool("'" + path_ + "'"), b = RunTool("'" + dsf + "'");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find("DSF 1, 2 channels, 2822400 Hz"), std::string::npos) << b.out;
  EXPECT_EQ(a.out.substr(a.out.find('\n')), b.out.substr(b.out.find('\n')));  // all but the name line
  std::remove(dsf.c_str());
}

// A two-channel 44.1 kHz float source of tones, and DSD64 files of it made by
// the reference loop, late by a known number of DSD samples.
class AnalyzeSource : public ::testing::Test {
 protected:
  static constexpr size_t kFrames = 22050;  // 0.5 s
  static void SetUpTestSuite() {
    dir_ = scratch->path;
    std::vector<double> l(kFrames), r(kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
      l[i] = Tone(double(i) / 44100.0, 0);
      r[i] = Tone(double(i) / 44100.0, 1);
    }
    tolvane::testing::WavSpec spec;
    spec.formatTag = 3;
    spec.bits = 64;
    tolvane::testing::WriteFileBytes(dir_ + "/source.wav", tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, l, r)));
    spec.channels = 1;
    tolvane::testing::WriteFileBytes(dir_ + "/mono.wav", tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, l, l)));
    spec.channels = 2;
    spec.rate = 48000;
    tolvane::testing::WriteFileBytes(dir_ + "/source48.wav", tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, l, r)));
  }
  // 997 Hz and 5 kHz at -12 dBFS each; channel 1 with another phase.
  static double Tone(double t, int channel) {
    return 0.25 * std::sin(2 * kPi * 997.0 * t + channel) + 0.25 * std::sin(2 * kPi * 5000.0 * t + 0.5);
  }
  // The DSD64 file, content late by lateDsd samples; both channels follow
  // source channel 0 when mono.
  static std::string Stream(const std::string& name, int64_t lateDsd, bool mono, bool dsf) {
    std::vector<std::vector<double>> ch;
    for (int c = 0; c < 2; ++c) {
      std::vector<double> u(kFrames * 64, 0.0);
      for (size_t k = 0; k < u.size(); ++k) {
        const double t = (double(k) - double(lateDsd)) / kRate;
        if (t >= 0.0) u[k] = 0.5 * Tone(t, mono ? 0 : c);
      }
      ch.push_back(SecondOrderDeltaSigma(u));
    }
    const std::string path = dir_ + "/" + name;
    WriteBytes(path, dsf ? tolvane::testing::BuildDsf(uint32_t(kRate), ch) : BuildDsdiff(uint32_t(kRate), ch));
    return path;
  }
  static std::string dir_;
};
std::string AnalyzeSource::dir_;

// The value of key in channel block channel (1-based), or of a file key when
// channel is 0; "" when missing.
std::string Key(const std::string& out, int channel, const std::string& key) {
  size_t from = 0;
  if (channel > 0) {
    from = out.find("channel: " + std::to_string(channel) + "\n");
    if (from == std::string::npos) return "";
  }
  const std::string label = (channel > 0 ? "\n  " : "\n") + key + ": ";
  const size_t at = out.find(label, from == 0 ? 0 : from - 1);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return out.substr(start, out.find('\n', start) - start);
}

TEST_F(AnalyzeSource, PrintsTheStableKeysWithTheKnownFigures) {
  // Late by 3 source samples and 17 DSD samples; one file as DSF.
  for (bool dsf : {false, true}) {
    const std::string file = Stream(dsf ? "late.dsf" : "late.dff", 3 * 64 + 17, false, dsf);
    const RunResult r = RunTool("'" + file + "' --source '" + dir_ + "/source.wav'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Key(r.out, 0, "format"), dsf ? "DSF 1" : "DSDIFF 1.5");
    EXPECT_EQ(Key(r.out, 0, "dsd_rate"), "2822400");
    EXPECT_EQ(Key(r.out, 0, "source_rate"), "44100");
    EXPECT_EQ(Key(r.out, 0, "source_frames"), "22050");
    EXPECT_EQ(Key(r.out, 0, "ratio"), "64");
    EXPECT_EQ(Key(r.out, 0, "limit"), "none (none given)");
    for (int c = 1; c <= 2; ++c) {
      EXPECT_EQ(Key(r.out, c, "limited_events"), "0");
      EXPECT_EQ(Key(r.out, c, "limited_peak_db"), "n/a");
      EXPECT_EQ(Key(r.out, c, "id"), c == 1 ? "SLFT" : "SRGT");
      EXPECT_EQ(Key(r.out, c, "source_channel"), std::to_string(c));
      EXPECT_NEAR(std::stod(Key(r.out, c, "delay_samples")), 3.265625, 2e-3) << r.out;
      EXPECT_NEAR(std::stod(Key(r.out, c, "delay_ms")), 3.265625 / 44.1, 1e-4);
      EXPECT_EQ(Key(r.out, c, "polarity"), "normal");
      EXPECT_NEAR(std::stod(Key(r.out, c, "gain_db_re_0.5")), 0.0, 0.01);
      EXPECT_EQ(Key(r.out, c, "missing_start_ms"), "0.000");
      EXPECT_NEAR(std::stod(Key(r.out, c, "missing_end_ms")), 3.265625 / 44.1, 1e-3);
      EXPECT_NEAR(std::stod(Key(r.out, c, "end_energy_kept_percent")), 100.0 * (441 - 3.265625) / 441, 1.0);
      EXPECT_LT(std::stod(Key(r.out, c, "error_linear_removed_db")), -50.0);  // the loop's noise
      EXPECT_LT(std::stod(Key(r.out, c, "error_plain_db")), -50.0);
      EXPECT_LT(std::stod(Key(r.out, c, "worst_window_db")), std::stod(Key(r.out, c, "median_window_db")) + 10.0);
      EXPECT_EQ(Key(r.out, c, "clicks"), "0");
      EXPECT_EQ(Key(r.out, c, "windows_judged"), "46");  // 0.5 s less 2 x 20 ms
      EXPECT_GE(std::stoi(Key(r.out, c, "longest_bit_run")), 2);
    }
    std::remove(file.c_str());
  }
}

TEST_F(AnalyzeSource, GivenLimitCountsTheClippedPeaks) {
  // The tones (both at -12 dBFS) reach 0.25 on the modulator's scale: a
  // limit of 0.2 clips their peaks (a clipped point every fraction of a ms,
  // so runs merge into few events), 0.3 none, which then measures exactly as
  // without a limit.
  const std::string file = Stream("limit.dff", 0, false, false);
  const RunResult clipped = RunTool("'" + file + "' --source '" + dir_ + "/source.wav' --limit 0.2");
  ASSERT_EQ(clipped.status, 0) << clipped.err;
  EXPECT_EQ(Key(clipped.out, 0, "limit"), "0.2 (given)");
  for (int c = 1; c <= 2; ++c) {
    EXPECT_GE(std::stoi(Key(clipped.out, c, "limited_events")), 1) << clipped.out;
    const double peak = std::stod(Key(clipped.out, c, "limited_peak_db"));
    EXPECT_GT(peak, 20 * std::log10(0.2 / 0.5));
    EXPECT_LE(peak, 20 * std::log10(0.25 / 0.5) + 0.01);
  }
  const RunResult free = RunTool("'" + file + "' --source '" + dir_ + "/source.wav' --limit 0.3");
  ASSERT_EQ(free.status, 0) << free.err;
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(Key(free.out, c, "limited_events"), "0");
    EXPECT_EQ(Key(free.out, c, "error_plain_db"), Key(RunTool("'" + file + "' --source '" + dir_ + "/source.wav'").out,
                                                      c, "error_plain_db"));
  }
  std::remove(file.c_str());
}

TEST_F(AnalyzeSource, MonoSourceStandsForBothChannels) {
  const std::string file = Stream("mono.dff", 64 * 10, true, false);
  const RunResult r = RunTool("'" + file + "' --source '" + dir_ + "/mono.wav'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Key(r.out, 0, "source_channels"), "1");
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(Key(r.out, c, "source_channel"), "1");
    EXPECT_NEAR(std::stod(Key(r.out, c, "delay_samples")), 10.0, 2e-3);
  }
  // Against the stereo source, channel 2 follows the wrong channel: no longer
  // a good fit.
  const RunResult s = RunTool("'" + file + "' --source '" + dir_ + "/source.wav'");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_GT(std::stod(Key(s.out, 2, "error_plain_db")), std::stod(Key(r.out, 2, "error_plain_db")) + 20.0);
  std::remove(file.c_str());
}

TEST_F(AnalyzeSource, RefusesWhatItCannotMeasure) {
  const std::string file = Stream("refuse.dff", 0, false, false);
  const std::string src = " --source '" + dir_ + "/source.wav'";
  struct Case {
    std::string args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"'" + file + "' --source '" + dir_ + "/no_such.wav'", 1, "cannot read the source"},
      {"'" + file + "' --source '" + file + "'", 1, "cannot read the source"},  // a .dff is no PCM source
      {"'" + file + "' --source '" + dir_ + "/source48.wav'", 1, "not a whole multiple"},
      {"'" + file + "'" + src + " --freq 997", 2, "does not go with"},
      {"'" + file + "'" + src + " --plot '" + dir_ + "/x.png'", 2, "does not go with"},
      {"'" + file + "' --source", 2, "unknown or incomplete option"},
      {"'" + file + "'" + src + " --limit abc", 2, "needs a positive number"},
      {"'" + file + "' --limit 0.5", 2, "go with --source only"},
      {"'" + file + "'" + src + " --limit 0.5 --coefficients '" + dir_ + "'", 2, "exclude each other"},
      {"'" + file + "'" + src + " --coefficients '" + dir_ + "/none'", 1, "cannot read the noise-shaping file"},
      {"'" + file + "'" + src + " --precision low", 2, "goes with --coefficients"},
      {"'" + file + "'" + src + " --coefficients '" + dir_ + "' --precision medium", 2, "high or low"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  std::remove(file.c_str());
}

TEST(AnalyzeToolErrors, RefusesBrokenFilesAndBadUsage) {
  const std::string dir = scratch->path;
  std::vector<std::vector<double>> ch(2, std::vector<double>(size_t(0.3 * kRate) / 8 * 8, 1.0));
  std::vector<uint8_t> bytes = BuildDsdiff(uint32_t(kRate), ch);
  bytes[tolvane::testing::DsdiffOffsets::kChnlSize + 7] = 14;  // CHNL claims more than two ids
  const std::string broken = dir + "/analyze_broken.dff";
  WriteBytes(broken, bytes);
  RunResult r = RunTool("'" + broken + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CHNL"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;

  std::vector<uint8_t> cut = BuildDsdiff(uint32_t(kRate), ch);
  cut.resize(cut.size() - 100);  // an interrupted copy
  WriteBytes(broken, cut);
  r = RunTool("'" + broken + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("disagrees with the file size"), std::string::npos) << r.err;

  r = RunTool("'" + dir + "/no_such_file.dff'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;

  // Too short to measure: refused, not a figure of nothing.
  std::vector<std::vector<double>> tiny(2, std::vector<double>(800, 1.0));
  WriteBytes(broken, BuildDsdiff(uint32_t(kRate), tiny));
  r = RunTool("'" + broken + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("0.1 s"), std::string::npos) << r.err;

  EXPECT_EQ(RunTool("").status, 2);
  EXPECT_EQ(RunTool("'" + broken + "' --freq abc").status, 2);
  EXPECT_EQ(RunTool("'" + broken + "' --bogus").status, 2);
  std::remove(broken.c_str());
}

// A reader's refusal is told in the chosen language, with the same figures.
TEST(AnalyzeToolErrors, RefusalInTheChosenLanguage) {
  const std::string broken = scratch->path + "/analyze_cut.dff";
  std::vector<uint8_t> cut = BuildDsdiff(uint32_t(kRate), {std::vector<double>(8000, 1.0)});
  const uint64_t size = cut.size() - 40;
  cut.resize(size);
  WriteBytes(broken, cut);
  const std::string form = std::to_string(size + 40 - 12), file = std::to_string(size),
                    expected = std::to_string(size - 12);
  const RunResult ja = RunTool("'" + broken + "'", "ja");
  EXPECT_EQ(ja.status, 1);
  EXPECT_EQ(ja.err, "tolvane-analyze: " + broken + ": FRM8 のフォームサイズ " + form + " がファイルサイズ " + file +
                        " と合いません (" + expected + " のはずです)\n");
  EXPECT_TRUE(ja.out.empty()) << ja.out;
  const RunResult en = RunTool("'" + broken + "'", "en");
  EXPECT_EQ(en.status, 1);
  EXPECT_EQ(en.err, "tolvane-analyze: " + broken + ": FRM8 form size " + form + " disagrees with the file size " +
                        file + " (expected " + expected + ")\n");
  // A reason of the system inside one stays as the system gives it.
  const RunResult missing = RunTool("'" + scratch->path + "/no_such_file.dff'", "ja");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("を開けません: " + std::string(std::strerror(ENOENT))), std::string::npos)
      << missing.err;
  std::remove(broken.c_str());
}

// The DSF reader's and the measurement's refusals too, in both languages.
TEST(AnalyzeToolErrors, DsfAndShortFileRefusalsInTheChosenLanguage) {
  const std::string longer = scratch->path + "/analyze_longer.dsf";
  std::vector<uint8_t> bytes = tolvane::testing::BuildDsf(uint32_t(kRate), {std::vector<double>(8000, 1.0)});
  const std::string declared = std::to_string(bytes.size()), real = std::to_string(bytes.size() + 3);
  bytes.insert(bytes.end(), 3, 0);
  WriteBytes(longer, bytes);
  const RunResult ja = RunTool("'" + longer + "'", "ja");
  EXPECT_EQ(ja.status, 1);
  EXPECT_EQ(ja.err, "tolvane-analyze: " + longer + ": 'DSD ' チャンクのファイルサイズ " + declared +
                        " が実際のファイルサイズ " + real + " と合いません\n");
  EXPECT_TRUE(ja.out.empty()) << ja.out;
  const RunResult en = RunTool("'" + longer + "'", "en");
  EXPECT_EQ(en.status, 1);
  EXPECT_EQ(en.err, "tolvane-analyze: " + longer + ": 'DSD ' chunk gives a file size of " + declared +
                        ", which disagrees with the file size " + real + "\n");
  // A sound file too short for the tone measurement (8000 samples, less
  // than the 0.1 s it skips).
  const std::string shortFile = scratch->path + "/analyze_short.dff";
  WriteBytes(shortFile, BuildDsdiff(uint32_t(kRate), {std::vector<double>(8000, 1.0)}));
  const RunResult jaShort = RunTool("'" + shortFile + "'", "ja");
  EXPECT_EQ(jaShort.status, 1);
  EXPECT_EQ(jaShort.err, "tolvane-analyze: " + shortFile +
                             ": 8000 サンプルしかありません: 最初の 0.1 s を飛ばすと足りません\n");
  const RunResult enShort = RunTool("'" + shortFile + "'", "en");
  EXPECT_EQ(enShort.status, 1);
  EXPECT_EQ(enShort.err, "tolvane-analyze: " + shortFile +
                             ": only 8000 samples: too few left after skipping the first 0.1 s\n");
  std::remove(longer.c_str());
  std::remove(shortFile.c_str());
}

}  // namespace
