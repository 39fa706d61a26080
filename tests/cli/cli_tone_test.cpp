// Tones through tolvane-cli: every source rate, integer and float, both
// precisions, and files written by ffmpeg. Each .dff is decoded here (the
// tone must come out 6.02 dB below the input) and read back by ffmpeg.
// Whole conversions pinned, and the same bytes on one processor and on all.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/signal_fixtures.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

constexpr double kFreq = 1000.0;
constexpr double kLeftAmplitude = 0.5;
constexpr double kRightAmplitude = 0.25;  // a swapped channel shows
constexpr double kExpectedGainDb = -6.0206;
constexpr double kToleranceDb = 0.05;

struct Source {
  std::string file;  // name in the source folder
  uint32_t rate;
  uint64_t frames;
};

struct Tools {
  std::string ffmpeg = FindProgram("ffmpeg");
  std::string ffprobe = FindProgram("ffprobe");
  bool ok() const { return !ffmpeg.empty() && !ffprobe.empty(); }
};

uint32_t DsdRate(uint32_t sourceRate, int rateIndex) {
  return (sourceRate % 44100 == 0 ? 705600u : 768000u) << rateIndex;
}

// Checks one output: layout, both channels' tone level, and ffmpeg's view.
void CheckOutput(const Tools& tools, const fs::path& dff, const Source& src,
                 int rateIndex) {
  SCOPED_TRACE(dff.string());
  Dff d = ReadDff(dff);
  ASSERT_TRUE(d.ok) << d.error;
  const uint32_t fs = DsdRate(src.rate, rateIndex);
  EXPECT_EQ(d.sampleRate, fs);
  const uint64_t n = uint64_t(fs / src.rate) * src.frames;
  EXPECT_EQ(d.bytesPerChannel, (n + 4) / 8);

  const double left = ToneAmplitude(d, 0, kFreq, 0.05, 100);
  const double right = ToneAmplitude(d, 1, kFreq, 0.05, 100);
  ASSERT_GT(left, 0.0) << "output shorter than the analysed span";
  ASSERT_GT(right, 0.0);
  EXPECT_NEAR(20 * std::log10(left / kLeftAmplitude), kExpectedGainDb,
              kToleranceDb);
  EXPECT_NEAR(20 * std::log10(right / kRightAmplitude), kExpectedGainDb,
              kToleranceDb);

  ProcessResult decode = RunProcess(
      {tools.ffmpeg, "-nostdin", "-v", "error", "-i", dff.string(), "-f",
       "null", "-"},
      dff.parent_path());
  EXPECT_EQ(decode.exitCode, 0) << decode.err;
  EXPECT_EQ(decode.err, "");

  ProcessResult probe = RunProcess(
      {tools.ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
       "stream=channels,duration", "-of", "default=noprint_wrappers=1",
       dff.string()},
      dff.parent_path());
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  double duration = -1;
  int channels = -1;
  for (const std::string& l : Lines(probe.out)) {
    if (l.rfind("channels=", 0) == 0) channels = std::stoi(l.substr(9));
    if (l.rfind("duration=", 0) == 0) duration = std::stod(l.substr(9));
  }
  EXPECT_EQ(channels, 2) << probe.out;
  EXPECT_NEAR(duration, double(src.frames) / src.rate, 1e-4) << probe.out;
}

// Converts every source in srcDir with the given options and checks each
// output (sources named in byte order, as the folder search takes them).
void ConvertAndCheck(const TempDir& dir, const std::vector<Source>& sources,
                     int rateIndex, const char* precision) {
  Tools tools;
  const std::string rateName = "DSD" + std::to_string(16 << rateIndex);
  ProcessResult r =
      RunCli({"-r", rateName, "-p", precision, "-c", TOLVANE_TEST_COEFFS, "-o",
              dir / "out", dir / "src"},
             dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::string> expected;
  for (const Source& s : sources)
    expected.push_back(dir / ("out/src/" + s.file.substr(0, s.file.rfind('.')) +
                              "_" + rateName + ".dff"));
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(Lines(r.err).back(), std::to_string(sources.size()) + "件の処理を実行しました");
  EXPECT_TRUE(WorkFilesBelow(dir.path()).empty());

  for (const Source& s : sources)
    CheckOutput(tools, expected[std::size_t(&s - sources.data())], s, rateIndex);
}

// Writes sine files into dir/src; widths rotate through the integer and
// float widths so that every width meets several rates.
std::vector<Source> WriteSines(const TempDir& dir,
                               const std::vector<uint32_t>& rates,
                               bool withInteger, bool withFloat,
                               double seconds) {
  fs::create_directories(dir.path() / "src");
  const uint16_t intBits[] = {16, 24, 32, 64};
  const uint16_t floatBits[] = {32, 64};
  std::vector<Source> sources;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    for (int isFloat = 0; isFloat < 2; ++isFloat) {
      if ((isFloat && !withFloat) || (!isFloat && !withInteger)) continue;
      testing::WavSpec spec;
      spec.rate = rates[i];
      spec.formatTag = isFloat ? 3 : 1;
      spec.bits = isFloat ? floatBits[i % 2] : intBits[i % 4];
      char name[64];
      std::snprintf(name, sizeof name, "r%06u_%c%u.wav", rates[i],
                    isFloat ? 'f' : 'i', spec.bits);
      const uint64_t frames = uint64_t(seconds * rates[i]);
      testing::WriteSineWav(dir / ("src/" + std::string(name)), spec, kFreq,
                            kLeftAmplitude, frames, kRightAmplitude);
      sources.push_back({name, rates[i], frames});
    }
  }
  std::sort(sources.begin(), sources.end(),
            [](const Source& a, const Source& b) { return a.file < b.file; });
  return sources;
}

const std::vector<uint32_t> kAllRates = {44100,  48000,  88200,  96000,
                                         176400, 192000, 352800, 384000,
                                         705600, 768000};

class ToneThroughCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tools().ok()) GTEST_SKIP() << "ffmpeg/ffprobe not installed: cannot read the outputs back";
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

TEST_F(ToneThroughCli, Dsd16HighPrecisionEveryRateIntegerAndFloat) {
  ConvertAndCheck(dir_, WriteSines(dir_, kAllRates, true, true, 0.2), 0, "high");
}

TEST_F(ToneThroughCli, Dsd16LowPrecisionEveryRateIntegerAndFloat) {
  ConvertAndCheck(dir_, WriteSines(dir_, kAllRates, true, true, 0.2), 0, "low");
}

TEST_F(ToneThroughCli, Dsd64HighPrecision) {
  ConvertAndCheck(dir_, WriteSines(dir_, {44100, 48000}, true, true, 0.2), 2,
                  "high");
}

TEST_F(ToneThroughCli, Dsd64AndDsd128LowPrecision) {
  std::vector<Source> s = WriteSines(dir_, {44100, 96000}, true, true, 0.2);
  ConvertAndCheck(dir_, s, 2, "low");
  fs::remove_all(dir_.path() / "out");
  ConvertAndCheck(dir_, s, 3, "low");
}

// Files as ffmpeg writes them: a LIST chunk before the data, the extensible
// format for every width past 16 bits and for float, and unknown sizes
// (0xFFFFFFFF) when written to a pipe.
TEST_F(ToneThroughCli, FilesWrittenByFfmpeg) {
  const Tools tools;
  fs::create_directories(dir_.path() / "src");
  struct Made {
    const char* name;
    const char* codec;
    uint32_t rate;
    bool piped;
  };
  const Made made[] = {
      {"a_s16_44100.wav", "pcm_s16le", 44100, false},
      {"b_s24_96000.wav", "pcm_s24le", 96000, false},
      {"c_s32_192000.wav", "pcm_s32le", 192000, false},
      {"d_f32_48000.wav", "pcm_f32le", 48000, false},
      {"e_f64_88200.wav", "pcm_f64le", 88200, false},
      {"f_s24_44100_piped.wav", "pcm_s24le", 44100, true},
  };
  const double seconds = 0.2;
  std::vector<Source> sources;
  for (const Made& m : made) {
    const std::string source =
        "aevalsrc=exprs=" + std::to_string(kLeftAmplitude) + "*sin(2*PI*1000*t)|" +
        std::to_string(kRightAmplitude) + "*sin(2*PI*1000*t):s=" +
        std::to_string(m.rate) + ":d=" + std::to_string(seconds);
    const std::string path = dir_ / ("src/" + std::string(m.name));
    if (m.piped) {
      // The command is built from fixed texts and our own temp path only.
      const std::string cmd = tools.ffmpeg + " -nostdin -v error -f lavfi -i '" +
                              source + "' -c:a " + m.codec + " -f wav -";
      std::FILE* pipe = popen(cmd.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::vector<char> bytes;
      char buf[65536];
      for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        bytes.insert(bytes.end(), buf, buf + got);
      ASSERT_EQ(pclose(pipe), 0);
      std::ofstream(path, std::ios::binary).write(bytes.data(), long(bytes.size()));
    } else {
      ProcessResult r = RunProcess({tools.ffmpeg, "-nostdin", "-v", "error", "-f",
                                    "lavfi", "-i", source, "-c:a", m.codec, path},
                                   dir_.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Make sure each file really has the trait it stands for.
    const std::vector<uint8_t> b = ReadBytes(path);
    ASSERT_GT(b.size(), 44u);
    const std::string head(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 200));
    const uint16_t tag = uint16_t(b[20] | (b[21] << 8));
    if (std::string(m.codec) == "pcm_s16le") {
      EXPECT_EQ(tag, 1) << m.name;
      EXPECT_NE(head.find("LIST"), std::string::npos) << m.name;
    } else {
      EXPECT_EQ(tag, 0xFFFE) << m.name;
    }
    const std::size_t data = head.find("data");
    ASSERT_NE(data, std::string::npos) << m.name;
    const uint32_t dataSize = uint32_t(b[data + 4] | (b[data + 5] << 8) |
                                       (b[data + 6] << 16) | (uint32_t(b[data + 7]) << 24));
    if (m.piped) {
      EXPECT_EQ(dataSize, 0xFFFFFFFFu) << m.name;
    }
    sources.push_back({m.name, m.rate, uint64_t(seconds * m.rate)});
  }
  ConvertAndCheck(dir_, sources, 0, "high");
}

// A whole conversion through tolvane-cli, pinned in both precisions: a
// short source made without libm (a tone from a rotation by fixed
// literals, a little LCG noise, 16-bit), the test coefficient set, DSD64.
// Any later change of the bytes - the stages, the alignment, the
// modulator, the packing, the writer - moves a hash.
TEST(CliPinned, WholeConversionIsPinned) {
  TempDir dir;
  fs::create_directories(dir.path() / "src");
  const std::size_t frames = 11025;  // 0.25 s
  const std::vector<double> left = testing::GeneratedProgramme(frames);
  std::vector<double> right(frames);
  for (std::size_t i = 0; i < frames; ++i) right[i] = -0.5 * left[frames - 1 - i];
  testing::WavSpec spec;
  testing::WriteFileBytes(dir / "src/pinned.wav",
                          testing::BuildWav(spec, testing::EncodeFrames(spec, left, right)));
  struct Case {
    const char* precision;
    uint64_t hash;
  };
  for (const Case& c : {Case{"high", 0x59088b2cd64fa9bdull}, Case{"low", 0x4849c01f9cf715d7ull}}) {
    SCOPED_TRACE(c.precision);
    const std::string out = dir / (std::string("out-") + c.precision);
    ProcessResult r = RunCli({"-r", "DSD64", "-p", c.precision, "-c", TOLVANE_TEST_COEFFS, "-o",
                              out, dir / "src/pinned.wav"},
                             dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> bytes = ReadBytes(out + "/pinned_DSD64.dff");
    const Dff d = ReadDff(out + "/pinned_DSD64.dff");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytesPerChannel, frames * 64 / 8);
    EXPECT_EQ(testing::Fnv1a64(bytes), c.hash);
  }
}

// A file converts to the same bytes on any machine. FFTW's plans were made
// with half the processor count of threads, and its threaded plans of the
// 3072-point transforms (the third doubling at the shipped tap count)
// round differently from one thread's; the order-8 loop then turns one
// flipped decision into a different stream. This source (0.27 s) is the
// shortest of those tried that showed it on that code, with the shipped
// common files at DSD64 high (every stage a transform): the file made on
// one processor differed from the one made on 15 from byte 130593 on.
// Both with the common files only and with the whole shipped set.
TEST(CliMachines, OneProcessorAndAllGiveTheSameBytes) {
  const std::string taskset = FindProgram("taskset");
  if (taskset.empty()) GTEST_SKIP() << "taskset is not installed";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  // Fewer than four processors gave the threaded plans one thread anyway.
  if (CPU_COUNT(&cpus) < 4) GTEST_SKIP() << "fewer than four processors";
  int first = 0;
  while (!CPU_ISSET(first, &cpus)) ++first;

  TempDir dir;
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "common");
  const fs::path shipped = TOLVANE_SHIPPED_COEFFS;
  for (const char* name : {"FIRFilter.dat", "NoiseShapingCoeff.dat", "NoiseShapingCoeff_DSD64.dat"})
    fs::copy_file(shipped / name, dir / ("common/" + std::string(name)));
  const std::size_t frames = 11907;
  const std::vector<double> left = testing::GeneratedProgramme(frames);
  std::vector<double> right(frames);
  for (std::size_t i = 0; i < frames; ++i) right[i] = -0.8 * left[i];
  testing::WavSpec spec;
  spec.bits = 24;
  testing::WriteFileBytes(dir / "src/machine.wav",
                          testing::BuildWav(spec, testing::EncodeFrames(spec, left, right)));

  for (const std::string& coeffs : {std::string(dir / "common"), shipped.string()}) {
    SCOPED_TRACE(coeffs);
    std::vector<uint8_t> outputs[2];
    for (int pinned = 0; pinned < 2; ++pinned) {
      const std::string out = dir / (pinned ? "one" : "all");
      fs::remove_all(out);
      std::vector<std::string> args = {TOLVANE_CLI_BINARY, "-r", "DSD64", "-p", "high", "-c",
                                       coeffs, "-o", out, dir / "src/machine.wav"};
      if (pinned) args.insert(args.begin(), {taskset, "-c", std::to_string(first)});
      ProcessResult r = RunProcess(args, dir.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      outputs[pinned] = ReadBytes(out + "/machine_DSD64.dff");
    }
    ASSERT_EQ(outputs[0].size(), 164 + 2 * frames * 64 / 8);  // the header, both channels
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the bytes depend on the processor count";
  }
}

}  // namespace
}  // namespace tolvane::clitest
