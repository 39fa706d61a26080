// Sources and coefficient files as tolvane-cli meets them when they are not
// what they claim: mono files, headers that claim more audio than the file
// holds, comments that hold the word "data", NaN samples, FIFOs, and
// coefficient sets with text, NaN or unstable poles. Each run is a child
// process with a deadline, so a source that blocks fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

using testing::BuildWav;
using testing::EncodeFrames;
using testing::WavSpec;
using testing::WriteFileBytes;

const std::string kCoeffs = TOLVANE_TEST_COEFFS;
constexpr double kFreq = 882.0;  // a divisor of 4410: whole periods at 44.1 kHz

std::vector<double> Sine(uint64_t frames, double amplitude) {
  std::vector<double> v(frames);
  for (uint64_t i = 0; i < frames; ++i)
    v[i] = amplitude * std::sin(2.0 * M_PI * kFreq * double(i) / 44100.0);
  return v;
}

class CliSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.path() / "src");
  }
  std::string Src(const std::string& name) const { return dir_ / ("src/" + name); }
  std::string Out(const std::string& name) const { return dir_ / ("out/" + name); }

  TempDir dir_;
};

// One channel converts with the same samples in both: the .dff of a mono
// file is byte for byte that of a stereo file holding its samples twice,
// as long as the source, and both channels carry the tone at its level.
TEST_F(CliSources, MonoWavConvertsToTwoEqualChannels) {
  const uint64_t frames = 13230;  // 0.3 s
  const std::vector<double> tone = Sine(frames, 0.5);
  for (uint16_t bits : {16, 24}) {
    SCOPED_TRACE(bits);
    WavSpec mono;
    mono.channels = 1;
    mono.bits = bits;
    WavSpec stereo = mono;
    stereo.channels = 2;
    WriteFileBytes(Src("mono.wav"), BuildWav(mono, EncodeFrames(mono, tone, {})));
    WriteFileBytes(Src("stereo.wav"), BuildWav(stereo, EncodeFrames(stereo, tone, tone)));
    ProcessResult r = RunCli({"-y", "-r", "DSD64", "-c", kCoeffs, "-o", dir_ / "out",
                              Src("mono.wav"), Src("stereo.wav")},
                             dir_.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Out("mono_DSD64.dff") + "\n" + Out("stereo_DSD64.dff") + "\n");
    EXPECT_EQ(Lines(r.err).back(), "2件の処理を実行しました");

    const Dff d = ReadDff(Out("mono_DSD64.dff"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.sampleRate, 2822400u);
    EXPECT_EQ(d.bytesPerChannel, (64 * frames + 4) / 8);
    uint64_t differing = 0;
    for (uint64_t i = 0; i < d.bytesPerChannel; ++i)
      differing += d.data[2 * i] != d.data[2 * i + 1];
    EXPECT_EQ(differing, 0u);
    for (int channel : {0, 1}) {
      const double amplitude = ToneAmplitude(d, channel, kFreq, 0.05, 200);
      ASSERT_GT(amplitude, 0.0);
      EXPECT_NEAR(20 * std::log10(amplitude / 0.5), -6.0206, 0.05) << channel;
    }
    EXPECT_EQ(ReadBytes(Out("mono_DSD64.dff")), ReadBytes(Out("stereo_DSD64.dff")));

    // ffmpeg, an independent reader, decodes two equal channels too.
    const std::string ffmpeg = FindProgram("ffmpeg");
    if (ffmpeg.empty()) continue;
    const std::string pcm = dir_ / "mono.f32";
    ProcessResult decoded = RunProcess({ffmpeg, "-nostdin", "-v", "error", "-y", "-i",
                                        Out("mono_DSD64.dff"), "-f", "f32le", pcm},
                                       dir_.path());
    ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
    const std::vector<uint8_t> samples = ReadBytes(pcm);
    ASSERT_GT(samples.size(), 8000u);
    ASSERT_EQ(samples.size() % 8, 0u);
    double peak = 0;
    for (size_t i = 0; i + 8 <= samples.size(); i += 8) {
      float left, right;
      std::memcpy(&left, &samples[i], 4);
      std::memcpy(&right, &samples[i + 4], 4);
      ASSERT_EQ(left, right) << i / 8;
      peak = std::max(peak, double(std::fabs(left)));
    }
    EXPECT_GT(peak, 0.1);
  }
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

// A header that claims more audio than the file holds converts what is
// there, with a warning; before, the missing part became silence (and a
// 444-byte file claiming 0xFFFFFFF0 bytes filled the disk with zeros).
TEST_F(CliSources, DataSizeLargerThanTheFileConvertsWhatIsThereWithAWarning) {
  struct Case {
    const char* name;
    uint32_t claimed;
    uint64_t frames;  // present
  } cases[] = {
      {"cut.wav", 44100 * 4, 8820},
      {"tiny.wav", 0xFFFFFFF0u, 100},
  };
  std::vector<std::string> args = {"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", dir_ / "out"};
  for (const Case& c : cases) {
    WavSpec spec;
    spec.overrideDataSize = true;
    spec.dataSize = c.claimed;
    const std::vector<double> tone = Sine(c.frames, 0.25);
    WriteFileBytes(Src(c.name), BuildWav(spec, EncodeFrames(spec, tone, tone)));
    args.push_back(Src(c.name));
  }
  EXPECT_EQ(fs::file_size(Src("tiny.wav")), 444u);
  ProcessResult r = RunCli(args, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string warning = "tolvane-cli: 警告: " + Src(c.name) + ": ヘッダーのデータサイズ (" +
                                std::to_string(c.claimed) +
                                " バイト) はファイルより大きいため、あるだけ (" +
                                std::to_string(4 * c.frames) + " バイト) を変換します\n";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    const std::string name = std::string(c.name);
    const Dff d = ReadDff(Out(name.substr(0, name.size() - 4) + "_DSD16.dff"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytesPerChannel, (16 * c.frames + 4) / 8);
  }
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

// ffmpeg puts "-metadata comment=..." into a LIST chunk between fmt and
// data; read by a tag scan, the comment's "data" turned a second of audio
// into a 2.6-hour job. It converts as the one second it is.
TEST_F(CliSources, CommentHoldingTheWordDataConvertsAsItsLength) {
  const std::string ffmpeg = FindProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  ProcessResult made = RunProcess(
      {ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=882:sample_rate=44100:duration=1", "-ac", "2", "-c:a", "pcm_s16le",
       "-metadata", "comment=made with -metadata comment", Src("comment.wav")},
      dir_.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::vector<uint8_t> bytes = ReadBytes(Src("comment.wav"));
  const std::string all(bytes.begin(), bytes.end());
  const size_t comment = all.find("metadata");
  ASSERT_NE(comment, std::string::npos);
  ASSERT_NE(all.find("data", comment + 8), std::string::npos) << "the comment precedes the data";

  ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", dir_ / "out",
                            Src("comment.wav")},
                           dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("警告"), std::string::npos) << r.err;
  // The comment is carried into an ID3 chunk after the sound data, so the
  // length is read from the sound data chunk's own size.
  const std::vector<uint8_t> dff = ReadBytes(Out("comment_DSD16.dff"));
  ASSERT_GT(dff.size(), 164u);
  ASSERT_EQ(std::string(dff.begin() + 152, dff.begin() + 156), "DSD ");
  EXPECT_EQ(BE(dff, 156, 8), 2 * ((16 * 44100 + 4) / 8));
}

// Sources refused on the way: a NaN sample fails its job with the time,
// a FIFO named .wav is refused by the probe without blocking the run (nor
// a device), a file with five channels is refused by the probe. The run
// goes on to the good file and exits 1; nothing of the failed ones is left.
TEST_F(CliSources, NotFiniteSamplesAndNotRegularFilesAreRefusedWithTheReason) {
  WavSpec f32;
  f32.formatTag = 3;
  f32.bits = 32;
  std::vector<double> l = Sine(44100, 0.5), r = l;
  l[33075] = std::numeric_limits<double>::quiet_NaN();  // 0.75 s
  WriteFileBytes(Src("nan.wav"), BuildWav(f32, EncodeFrames(f32, l, r)));
  l[33075] = 0.0;
  r[4410] = -std::numeric_limits<double>::infinity();  // 0.1 s
  WriteFileBytes(Src("inf.wav"), BuildWav(f32, EncodeFrames(f32, l, r)));
  ASSERT_EQ(mkfifo(Src("pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Src("zero.wav"));
  WavSpec five;
  five.channels = 5;
  WriteFileBytes(Src("five.wav"), BuildWav(five, std::vector<uint8_t>(100)));
  WavSpec good;
  const std::vector<double> tone = Sine(4410, 0.5);
  WriteFileBytes(Src("good.wav"), BuildWav(good, EncodeFrames(good, tone, tone)));

  Child child;
  ASSERT_TRUE(child.Start({TOLVANE_CLI_BINARY, "-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o",
                           dir_ / "out", Src("nan.wav"), Src("pipe.wav"), Src("zero.wav"),
                           Src("five.wav"), Src("inf.wav"), Src("good.wav")},
                          dir_.path()));
  const ProcessResult res = child.Wait(60);
  ASSERT_EQ(res.exitCode, 1) << res.err;
  struct Refusal {
    std::string source;
    std::string message;  // the failure line after "<source>: "
  } refusals[] = {
      {Src("pipe.wav"), Src("pipe.wav") + "はwavファイルではありません — 通常のファイルではありません"},
      {Src("zero.wav"), Src("zero.wav") + "はwavファイルではありません — 通常のファイルではありません"},
      {Src("five.wav"),
       Src("five.wav") + "はwavファイルではありません — 5チャンネルです (1か2チャンネルまで)"},
      {Src("nan.wav"), Src("nan.wav") + "を読み込めませんでした — 0.750000 秒の位置 (左チャンネル) "
                                        "に数でない値があります"},
      {Src("inf.wav"), Src("inf.wav") + "を読み込めませんでした — 0.100000 秒の位置 (右チャンネル) "
                                        "に無限大の値があります"},
  };
  for (const Refusal& f : refusals)
    EXPECT_NE(res.err.find("tolvane-cli: 失敗: " + f.source + ": " + f.message + "\n"),
              std::string::npos)
        << f.source << "\n" << res.err;
  EXPECT_EQ(res.out, Out("good_DSD16.dff") + "\n");
  EXPECT_EQ(Lines(res.err).back(), "1件の処理を実行しました（5件失敗）");
  EXPECT_EQ(FileNames(dir_.path() / "out"), std::vector<std::string>{"good_DSD16.dff"});
}

// Coefficient files whose values would ruin every output are refused
// before the first job, naming the file and the line, section or pole:
// before, each of these gave status 0 and a ruined file.
TEST_F(CliSources, CoefficientSetsWithBadValuesAreRefusedBeforeTheFirstJob) {
  const std::vector<double> tone = Sine(4410, 0.5);
  WavSpec spec;
  WriteFileBytes(Src("song.wav"), BuildWav(spec, EncodeFrames(spec, tone, tone)));
  // A pair of noise-shaping poles at radius 1.007, angle 0.3:
  // d[0] = 2 r cos 0.3, d[1] = -r^2 (the file lists d[1] first).
  char poles[200];
  std::snprintf(poles, sizeof poles, "2\n2.0\n-1.0\n0\n%.17g\n%.17g\n", -1.007 * 1.007,
                2 * 1.007 * std::cos(0.3));
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    const char* precision;
    std::string reason;
  } cases[] = {
      {"a NaN tap", "FIRFilter.dat", "3\n0.25\nnan\n0.25\n", "high",
       "3行目の値「nan」は有限の数ではありません"},
      {"a tap with text after it", "FIRFilter.dat", "3\n0.25\n0.5abc\n0.25\n", "high",
       "3行目「0.5abc」は数値ではありません"},
      {"a text value in the noise-shaping file", "NoiseShapingCoeff.dat",
       "2\n2.0\n-1.0\n0\nzero\n0.0\n", "high", "5行目「zero」は数値ではありません"},
      {"an empty value line in the noise-shaping file", "NoiseShapingCoeff.dat",
       "2\n2.0\n\n0\n0.0\n0.0\n", "low", "3行目が空です (数値が必要です)"},
      {"an IIR section with c2 = 1.5", "IIRFilter.dat", "1\nh\n1\n0\n1.5\n1\n0\n0\n", "low",
       "1番目のセクションの極が単位円の内側にありません (極の大きさ 1.22474)"},
      {"noise-shaping poles at radius 1.007", "NoiseShapingCoeff.dat", poles, "high",
       "分母の極が単位円の内側にありません (次数2の反射係数 1.01405、絶対値は1未満が必要です)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path coeffs = dir_.path() / ("coeffs" + std::to_string(index));
    const fs::path out = dir_.path() / ("out" + std::to_string(index++));
    CopyTestCoefficients(coeffs, kCommonCoefficientFiles);
    std::ofstream(coeffs / c.file, std::ios::binary | std::ios::trunc) << c.text;
    ProcessResult r = RunCli({"-p", c.precision, "-r", "DSD16", "-c", coeffs, "-o", out,
                              Src("song.wav")},
                             dir_.path());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("tolvane-cli: 係数ファイルの形式が正しくありません: " +
                         (coeffs / c.file).string() + " (" + c.reason + ")\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");           // not even the count line
    EXPECT_FALSE(fs::exists(out));  // no job opened a file
  }
}

}  // namespace
}  // namespace tolvane::clitest
