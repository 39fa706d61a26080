// The kinds read through FFmpeg's libraries, made here with ffmpeg from one
// WAV: ALAC (.m4a and .alac), WavPack, TTA, AAC and WMA. The lossless ones
// give the WAV's output bytes; every kind converts at its length and level
// with its tags; a damaged file of each kind fails with the decoder's reason
// and leaves nothing. (ffmpeg has no encoder for Monkey's Audio or WMA
// Lossless, so those two decoders are not exercised here.)
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/mutagen_reader.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

using testing::BuildWav;
using testing::EncodeFrames;
using testing::WavSpec;
using testing::WriteFileBytes;

const std::string kCoeffs = TOLVANE_TEST_COEFFS;
constexpr double kFreq = 882.0;
constexpr uint64_t kFrames = 13230;  // 0.3 s at 44.1 kHz

struct Kind {
  const char* name;     // file name of the source
  const char* codec;    // ffmpeg encoder
  bool lossless;
  uint64_t frames;      // what the probe must find
};

const Kind kKinds[] = {
    {"alac16.m4a", "alac", true, kFrames},
    {"alac24.ALAC", "alac", true, kFrames},
    {"pack.wv", "wavpack", true, kFrames},
    {"true.tta", "tta", true, kFrames},
    {"aac.m4a", "aac", false, kFrames},
    // ffmpeg's WMA writer loses the last partial packet; the length is what
    // a decode gives, which the list must match.
    {"wma.wma", "wmav2", false, 0},
};

class CliFfmpegSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = FindProgram("ffmpeg");
    if (ffmpeg_.empty()) GTEST_SKIP() << "ffmpeg not installed";
    fs::create_directories(dir_.path() / "src");
    std::vector<double> l(kFrames), r(kFrames);
    for (uint64_t i = 0; i < kFrames; ++i) {
      const double t = double(i) / 44100.0;
      l[i] = 0.5 * std::sin(2.0 * M_PI * kFreq * t);
      // A second tone and a sign pattern make the channels differ.
      r[i] = 0.25 * std::sin(2.0 * M_PI * 2.0 * kFreq * t) + ((i * 7919) % 13) * 1e-4;
    }
    for (uint16_t bits : {16, 24}) {
      WavSpec spec;
      spec.bits = bits;
      WriteFileBytes(Src("wav" + std::to_string(bits) + ".wav"),
                     BuildWav(spec, EncodeFrames(spec, l, r)));
    }
  }
  std::string Src(const std::string& name) const { return dir_ / ("src/" + name); }
  std::string Out(const std::string& name) const { return dir_ / ("out/" + name); }

  // Encodes a WAV of the source folder into name with codec (and tags).
  void Encode(const std::string& wav, const Kind& k, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {ffmpeg_, "-nostdin", "-v", "error", "-y", "-i", Src(wav),
                                     "-c:a", k.codec};
    if (std::string(k.codec) == "alac" || std::string(k.codec) == "aac")
      argv.insert(argv.end(), {"-f", "mp4"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Src(k.name));
    ProcessResult r = RunProcess(argv, dir_.path());
    ASSERT_EQ(r.exitCode, 0) << k.name << ": " << r.err;
  }

  static std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

  std::string ffmpeg_;
  TempDir dir_;
};

// A folder of every kind converts in one run: the lossless ones of the 16-
// and 24-bit WAV give the WAV's own output bytes (same samples, same
// scale), the lossy ones and a DSF and a DSDIFF made from the WAV the tones
// at their levels over the whole length.
TEST_F(CliFfmpegSources, EveryKindConvertsLosslessOnesToTheWavsBytes) {
  for (const Kind& k : kKinds)
    Encode(std::string(k.name) == "alac24.ALAC" ? "wav24.wav" : "wav16.wav", k);
  for (const char* format : {"dsf", "dff"}) {
    ProcessResult made = RunCli({"-y", "-c", kCoeffs, "-f", format, "-o", dir_ / "dsd",
                                 Src("wav16.wav")}, dir_.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::rename(dir_ / ("dsd/wav16_DSD64." + std::string(format)),
               Src(format[1] == 's' ? "fromdsf.DSF" : "fromdff.dff"));
  }
  ProcessResult r = RunCli({"-y", "-c", kCoeffs, "-o", dir_ / "out", dir_ / "src"}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const int count = int(std::size(kKinds)) + 4;
  EXPECT_NE(r.err.find(std::to_string(count) + "件の処理を実行しました"), std::string::npos) << r.err;

  const std::vector<uint8_t> wav16 = ReadBytes(Out("src/wav16_DSD64.dff"));
  const std::vector<uint8_t> wav24 = ReadBytes(Out("src/wav24_DSD64.dff"));
  ASSERT_FALSE(wav16.empty());
  ASSERT_NE(wav16, wav24);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string out = Out("src/" + Stem(k.name) + "_DSD64.dff");
    if (k.lossless) {
      EXPECT_EQ(ReadBytes(out), std::string(k.name) == "alac24.ALAC" ? wav24 : wav16);
      continue;
    }
    const Dff d = ReadDff(out);
    ASSERT_TRUE(d.ok) << d.error;
    if (k.frames) EXPECT_EQ(d.bytesPerChannel, (64 * k.frames + 4) / 8);
    // WMA: its decoded length, within one packet of the source's.
    EXPECT_NEAR(double(d.bytesPerChannel), double((64 * kFrames + 4) / 8), 2048.0 * 8);
    const double left = ToneAmplitude(d, 0, kFreq, 0.05, 80);
    const double right = ToneAmplitude(d, 1, 2 * kFreq, 0.05, 160);
    EXPECT_NEAR(20 * std::log10(left / 0.5), -6.0206, 0.2);
    EXPECT_NEAR(20 * std::log10(right / 0.25), -6.0206, 0.2);
  }
  // The DSD files: the WAV's length, its tones at their levels (50 %
  // modulation is full scale on the way back, so a second pass keeps them).
  const Dff wav = ReadDff(Out("src/wav16_DSD64.dff"));
  ASSERT_TRUE(wav.ok) << wav.error;
  for (const char* name : {"src/fromdsf_DSD64.dff", "src/fromdff_DSD64.dff"}) {
    SCOPED_TRACE(name);
    const Dff d = ReadDff(Out(name));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytesPerChannel, wav.bytesPerChannel);
    EXPECT_NEAR(20 * std::log10(ToneAmplitude(d, 0, kFreq, 0.05, 200) / 0.5), -6.0206, 0.05);
    EXPECT_NEAR(20 * std::log10(ToneAmplitude(d, 1, 2 * kFreq, 0.05, 400) / 0.25), -6.0206, 0.05);
  }
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

// Tags written by ffmpeg into each container reach the output's ID3v2 tag.
TEST_F(CliFfmpegSources, TagsOfEveryKindAreCarriedOver) {
  const std::string python = testing::MutagenPython();
  if (python.empty()) GTEST_SKIP() << "mutagen not installed";
  for (const Kind& k : kKinds)
    Encode("wav16.wav", k,
           {"-metadata", std::string("title=題名 ") + k.name, "-metadata", "artist=Ensemble"});
  std::vector<std::string> args = {"-y", "-c", kCoeffs, "-o", dir_ / "out"};
  for (const Kind& k : kKinds) args.push_back(Src(k.name));
  ProcessResult r = RunCli(args, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    std::multimap<std::string, std::string> tags;
    ASSERT_TRUE(testing::MutagenDump(dir_.path(), "dff", Out(Stem(k.name) + "_DSD64.dff"), tags));
    EXPECT_EQ(testing::One(tags, "TIT2"), std::string("題名 ") + k.name);
    EXPECT_EQ(testing::One(tags, "TPE1"), "Ensemble");
  }
}

// With -v the console notes a lossy source once, and says nothing of a
// lossless one.
TEST_F(CliFfmpegSources, VerboseNotesALossySourceOnce) {
  Encode("wav16.wav", kKinds[0]);  // ALAC
  Encode("wav16.wav", kKinds[4]);  // AAC
  ProcessResult r = RunCli({"-v", "-y", "-c", kCoeffs, "-o", dir_ / "out", Src("alac16.m4a"),
                            Src("aac.m4a")},
                           dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "tolvane-cli: " + Src("aac.m4a") + ": 注: 非可逆圧縮の音源です\n"), 1)
      << r.err;
  EXPECT_EQ(Count(r.err, ": 注: "), 1) << r.err;
  // Without -v, no note.
  r = RunCli({"-y", "-c", kCoeffs, "-o", dir_ / "out", Src("aac.m4a")}, dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, ": 注: "), 0) << r.err;
}

// A CUE sheet over a WavPack image cuts the same tracks as over the WAV
// the image was made from (the album path reads the new kinds too).
TEST_F(CliFfmpegSources, CueSheetOverAWavPackImageGivesTheWavsTracks) {
  for (const char* folder : {"wav", "wv"}) {
    fs::create_directories(dir_.path() / folder);
    const std::string image = std::string("img.") + folder;
    if (std::string(folder) == "wav")
      fs::copy_file(Src("wav16.wav"), dir_.path() / folder / image);
    else
      ASSERT_EQ(RunProcess({ffmpeg_, "-nostdin", "-v", "error", "-y", "-i", Src("wav16.wav"),
                            "-c:a", "wavpack", (dir_.path() / folder / image).string()},
                           dir_.path())
                    .exitCode,
                0);
    testing::WriteText(dir_.path() / folder / "img.cue",
                       "FILE \"" + image + "\" WAVE\n  TRACK 01 AUDIO\n    TITLE \"One\"\n"
                       "    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    TITLE \"Two\"\n"
                       "    INDEX 01 00:00:10\n");
  }
  ProcessResult r = RunCli({"-y", "-c", kCoeffs, "-o", dir_ / "out", dir_ / "wav", dir_ / "wv"},
                           dir_.path());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* track : {"01 One_DSD64.dff", "02 Two_DSD64.dff"}) {
    SCOPED_TRACE(track);
    const std::vector<uint8_t> fromWav = ReadBytes(dir_.path() / "out/wav" / track);
    ASSERT_GT(fromWav.size(), 1000u);
    EXPECT_EQ(ReadBytes(dir_.path() / "out/wv" / track), fromWav);
  }
}

// A cut or overwritten file of each kind is refused or fails with what the
// decoder said (a CRC, a missing atom, a short packet), never converted to
// silence, and leaves no output and no work file.
TEST_F(CliFfmpegSources, DamagedFilesFailWithTheDecodersReason) {
  struct Damage {
    const char* name;
    const char* codec;
    bool cut;  // else 64 bytes in the middle overwritten
    const char* reason;
  } cases[] = {
      {"cut.m4a", "alac", true, "moov atom not found"},
      {"cut.wv", "wavpack", true, "unspecified sample format"},
      {"hit.wv", "wavpack", false, "CRC error"},
      {"cut.tta", "tta", true, "CRC error"},
      {"hit.tta", "tta", false, "CRC error"},
      {"hit.m4a", "aac", false, "Invalid data found when processing input"},
      {"cut.wma", "wmav2", true, "Invalid data found when processing input"},
  };
  for (const Damage& c : cases) {
    Encode("wav24.wav", Kind{c.name, c.codec, true, 0});
    std::vector<uint8_t> bytes = ReadBytes(Src(c.name));
    ASSERT_GT(bytes.size(), 1000u);
    if (c.cut) {
      bytes.resize(bytes.size() * 2 / 3);
    } else {
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5a;
    }
    WriteFileBytes(Src(c.name), bytes);
  }
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunCli({"-y", "-c", kCoeffs, "-o", dir_ / "out", Src(c.name)}, dir_.path());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("tolvane-cli: 失敗: ") + Src(c.name)), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  EXPECT_TRUE(!fs::exists(dir_ / "out") || FileNames(dir_ / "out").empty());
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

}  // namespace
}  // namespace tolvane::clitest
