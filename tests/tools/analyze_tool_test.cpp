// tolvane-analyze as a user runs it: figures of a synthetic bit stream, a
// refused broken file, the spectrum picture.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"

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

RunResult RunTool(const std::string& args) {
  const std::string dir = scratch->path;
  const std::string out = dir + "/analyze_stdout.txt", err = dir + "/analyze_stderr.txt";
  const std::string cmd = std::string("'") + TOLVANE_ANALYZE_EXE + "' " + args + " >'" + out + "' 2>'" + err + "'";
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

}  // namespace
