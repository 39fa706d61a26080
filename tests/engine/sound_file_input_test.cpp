// The probe and decode of sources other than WAV: which files are admitted
// with which row texts, that lossless files decode to exactly the doubles
// the WAV split gives for the WAV they were made from, and that damaged,
// short or unsuitable files are refused with their reason.
//
// The sources are written by ffmpeg, an encoder independent of the decoders
// under test.
#include "engine/sources/sound_file_input.h"
#include "engine/common/texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "support/fake_context.h"
#include "support/signal_fixtures.h"
#include "support/temp_dir_test.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::BuildWav;
using testing::EncodeFrames;
using testing::FakeContext;
using testing::HaveFfmpeg;
using testing::ReadBytes;
using testing::ReadDoubles;
using testing::WavSpec;
using testing::WriteFileBytes;

struct Decoded {
  Status status;
  std::vector<double> left, right;
  std::size_t calls = 0;
  std::size_t largestBlock = 0;
};

Decoded DecodeAll(const std::string& path, uint32_t rate, uint64_t frames) {
  Decoded d;
  d.status = DecodeSoundFile(
      path, rate, frames,
      [&](const double* l, const double* r, std::size_t n) {
        d.left.insert(d.left.end(), l, l + n);
        d.right.insert(d.right.end(), r, r + n);
        ++d.calls;
        d.largestBlock = std::max(d.largestBlock, n);
        return true;
      },
      [] { return true; });
  return d;
}

// The probe, with the list row's texts formatted from its result.
Status ProbeRow(const std::string& path, SourceInfo& source, WavInfo& row) {
  const Status s = ProbeSoundFile(path, source);
  row = ListRowTexts(source);
  return s;
}

class SoundFileInputTest : public testing::TempDirTest {
 protected:
  SoundFileInputTest() : TempDirTest("tolvane-sndfile") {}
  void SetUp() override {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDirTest::SetUp();
    ctx_.coefficientFolder = dir_;  // no coefficient file: the splits read none
  }

  // ffmpeg -i in <args> out
  std::string Ffmpeg(const std::string& in, const std::string& args,
                     const std::string& out) {
    std::string p = Path(out);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + in + "' " +
                      args + " '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }

  // A tone made by ffmpeg itself: seconds of a 997 Hz sine of amplitude 1/8.
  std::string Tone(const std::string& out, uint32_t rate, int channels,
                   double seconds, const std::string& args) {
    std::string p = Path(out);
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"sine=frequency=997:"
        "sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds) +
        "\" -ac " + std::to_string(channels) + " " + args + " '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }

  // A stereo WAV of uniform random integers over the whole range, the two
  // extremes included, or of random floats; different on the two channels.
  std::string NoiseWav(const std::string& name, uint16_t bits, bool isFloat,
                       uint32_t frames, uint32_t rate = 44100) {
    WavSpec spec;
    spec.formatTag = isFloat ? 3 : 1;
    spec.bits = bits;
    spec.rate = rate;
    std::mt19937_64 gen(bits * 7 + isFloat);
    const double scale = std::ldexp(1.0, bits - 1);
    std::uniform_int_distribution<int64_t> value(-int64_t(scale), int64_t(scale) - 1);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::vector<double> l(frames), r(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      l[i] = isFloat ? real(gen) : double(value(gen)) / scale;
      r[i] = isFloat ? real(gen) : double(value(gen)) / scale;
    }
    l[0] = -1.0;
    r[0] = isFloat ? 1.0 : (scale - 1) / scale;
    std::string p = Path(name);
    WriteFileBytes(p, BuildWav(spec, EncodeFrames(spec, l, r)));
    return p;
  }

  // The engine's WAV split of a WAV: the frames, nothing before them.
  void SplitWav(const std::string& wav, uint64_t frames, std::vector<double>& left,
                std::vector<double>& right) {
    const std::string l = Path("split.l"), r = Path("split.r");
    std::FILE* fl = std::fopen(l.c_str(), "wb");
    std::FILE* fr = std::fopen(r.c_str(), "wb");
    ASSERT_TRUE(fl && fr);
    const Status split = SplitChannels(ctx_, wav, fl, fr, 1, frames);
    std::fclose(fl);
    std::fclose(fr);
    ASSERT_TRUE(split) << split;
    left = ReadDoubles(l);
    right = ReadDoubles(r);
  }

  FakeContext ctx_;
};

TEST(SoundFileNames, TakesItsExtensionsInAnyCaseAndNeverWav) {
  const struct {
    const char* path;
    bool taken;
  } cases[] = {
      {"/m/a.flac", true},   {"/m/a.FLAC", true},   {"/m/a.Flac", true},
      {"a.aif", true},       {"a.AIFF", true},      {"a.aifc", true},
      {"a.w64", true},       {"a.caf", true},       {"a.rf64", true},
      {"a.ogg", true},       {"a.oga", true},       {"a.OPUS", true},
      {"a.mp3", true},       {"a.wav", false},      {"a.WAV", false},
      {"a.Wav", false},      {"a.m4a", false},      {"a.flac.txt", false},
      {"/m/x.flac/a", false}, {"flac", false},      {"/m/a.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSoundFileName(c.path), c.taken) << c.path;
}

// Every lossless kind: the probe's five texts, and the decode equal to the
// WAV split of the WAV the file was made from, double for double.
TEST_F(SoundFileInputTest, LosslessFilesDecodeToExactlyTheWavSplitsDoubles) {
  const struct {
    const char* out;
    uint16_t bits;
    bool isFloat;
    const char* args;
    const char* bitsText;
  } cases[] = {
      {"i16.flac", 16, false, "", "16bitInt"},
      {"i24.flac", 24, false, "", "24bitInt"},
      {"i16.aiff", 16, false, "", "16bitInt"},
      {"i24.aif", 24, false, "-c:a pcm_s24be -f aiff", "24bitInt"},
      {"f32.aifc", 32, true, "-c:a pcm_f32be -f aiff", "32bitFloat"},
      {"i32.w64", 32, false, "-c:a pcm_s32le", "32bitInt"},
      {"f64.caf", 64, true, "-c:a pcm_f64be", "64bitFloat"},
      {"f32.rf64", 32, true, "-f wav -rf64 always -c:a pcm_f32le", "32bitFloat"},
  };
  const uint32_t frames = 10007;  // not a multiple of any block size
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string wav = NoiseWav(std::string(c.out) + ".wav", c.bits, c.isFloat, frames);
    const std::string src = Ffmpeg(wav, c.args, c.out);

    SourceInfo source;
    WavInfo info;
    Status st = ProbeRow(src, source, info);
    ASSERT_TRUE(st.ok()) << st.reason;
    EXPECT_EQ(info.name, std::string(c.out).substr(0, std::string(c.out).rfind('.')));
    EXPECT_EQ(info.rate, "44100");
    EXPECT_EQ(info.bits, c.bitsText);
    EXPECT_EQ(info.path, src);
    EXPECT_EQ(info.size, std::to_string(uint64_t(frames) * 2 * (c.bits / 8)));
    ASSERT_EQ(source.frames, frames);

    std::vector<double> wl, wr;
    SplitWav(wav, frames, wl, wr);
    ASSERT_EQ(wl.size(), frames);
    Decoded d = DecodeAll(src, 44100, frames);
    ASSERT_TRUE(d.status.ok()) << d.status.reason;
    EXPECT_LE(d.largestBlock, 8192u);
    EXPECT_GT(d.calls, 1u);
    ASSERT_EQ(d.left.size(), frames);
    // Bitwise: the same doubles, not merely close ones.
    EXPECT_EQ(std::memcmp(d.left.data(), wl.data(), frames * 8), 0);
    EXPECT_EQ(std::memcmp(d.right.data(), wr.data(), frames * 8), 0);
    EXPECT_EQ(d.left[0], -1.0);
  }
}

double Rms(const std::vector<double>& v, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += v[i] * v[i];
  return std::sqrt(s / double(to - from));
}

// Lossy kinds decode as 32-bit float at their level, with the length their
// probe gave. The tone has amplitude 1/8, spread over two channels.
TEST_F(SoundFileInputTest, LossyFilesDecodeAtTheirLevelAndFullLength) {
  const struct {
    const char* out;
    uint32_t sourceRate;
    int channels;
    const char* args;
    uint32_t rate;
    // Exact frame count, or 0 where the encoder adds whole frames of 1152.
    uint64_t frames;
  } cases[] = {
      {"vorbis.ogg", 44100, 2, "-c:a libvorbis", 44100, 88200},
      {"vorbis.oga", 48000, 1, "-c:a libvorbis", 48000, 96000},
      {"opus.opus", 44100, 2, "-c:a libopus", 48000, 96000},
      {"opus.oga", 48000, 2, "-c:a libopus -f ogg", 48000, 96000},
      // With the Info header the encoder's delay and padding are removed.
      {"info.mp3", 44100, 2, "-c:a libmp3lame", 44100, 88200},
      {"mono.mp3", 48000, 1, "-c:a libmp3lame", 48000, 96000},
      // Without it libsndfile would stop at its estimate of the length.
      {"cbr.mp3", 44100, 2, "-c:a libmp3lame -b:a 192k -write_xing 0", 44100, 0},
      {"vbr.mp3", 44100, 2, "-c:a libmp3lame -q:a 0 -write_xing 0", 44100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string src = Tone(c.out, c.sourceRate, c.channels, 2.0, c.args);
    SourceInfo source;
    WavInfo info;
    Status st = ProbeRow(src, source, info);
    ASSERT_TRUE(st.ok()) << st.reason;
    EXPECT_EQ(info.rate, std::to_string(c.rate));
    EXPECT_EQ(info.bits, "32bitFloat");
    const uint64_t frames = source.frames;
    if (c.frames) {
      EXPECT_EQ(frames, c.frames);
    } else {
      EXPECT_EQ(frames % 1152, 0u);
      EXPECT_GE(frames, 2 * c.rate);
      EXPECT_LT(frames, 2 * c.rate + 3 * 1152);
    }
    EXPECT_EQ(info.size, std::to_string(frames * 8));

    Decoded d = DecodeAll(src, c.rate, frames);
    ASSERT_TRUE(d.status.ok()) << d.status.reason;
    ASSERT_EQ(d.left.size(), frames);
    const double rms = 0.125 / (c.channels == 2 ? std::sqrt(2.0) : 1.0) / std::sqrt(2.0);
    // The tone lasts to the end: the last tenth of a second holds it too.
    const std::size_t tenth = c.rate / 10;
    EXPECT_NEAR(Rms(d.left, tenth, 2 * tenth), rms, 0.05 * rms);
    EXPECT_NEAR(Rms(d.right, 18 * tenth, 19 * tenth), rms, 0.05 * rms);
    if (c.channels == 1) {
      EXPECT_EQ(d.left, d.right);
    }
  }
}

TEST_F(SoundFileInputTest, MonoFlacGivesItsSamplesOnBothChannels) {
  WavSpec spec;
  spec.channels = 1;
  spec.bits = 24;
  std::vector<double> v(5000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::round(0.9 * std::sin(0.01 * double(i)) * 8388608.0) / 8388608.0;
  v[7] = -1.0;
  const std::string wav = Path("mono.wav");
  WriteFileBytes(wav, BuildWav(spec, EncodeFrames(spec, v, v)));
  const std::string src = Ffmpeg(wav, "", "mono.flac");

  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(src, source, info).ok());
  EXPECT_EQ(info.bits, "24bitInt");
  // The size of the equivalent stereo data.
  EXPECT_EQ(info.size, std::to_string(5000 * 2 * 3));
  Decoded d = DecodeAll(src, 44100, 5000);
  ASSERT_TRUE(d.status.ok()) << d.status.reason;
  EXPECT_EQ(d.left, v);
  EXPECT_EQ(d.right, v);
}

TEST_F(SoundFileInputTest, UnsuitableFilesAreRefusedWithTheirReason) {
  const std::string wav16 = NoiseWav("n16.wav", 16, false, 2000);
  const std::string wav16at22 = NoiseWav("n22.wav", 16, false, 2000, 22050);
  // Encoded to a pipe, a FLAC cannot state its length in its header.
  const std::string piped = Path("piped.flac");
  const std::string pipeCmd = "ffmpeg -hide_banner -loglevel error -y -i '" + wav16 +
                              "' -f flac - > '" + piped + "'";
  ASSERT_EQ(std::system(pipeCmd.c_str()), 0);
  const struct {
    std::string src;
    const TextEntry& error;
    const char* reason;  // exact, or the start when it ends in '('
  } cases[] = {
      {Ffmpeg(wav16, "-af aformat=channel_layouts=3.0", "three.flac"), text::kReasonSoundChannels,
       "チャンネル数が3です (2チャンネルまで)"},
      {Ffmpeg(wav16at22, "", "low.flac"), text::kReasonRate,
       "22050 Hzは対応していないサンプリングレートです"},
      {Ffmpeg(wav16, "-c:a pcm_s8 -f aiff", "eight.aiff"), text::kReasonEightBit,
       "8ビット整数は対応していません"},
      {Tone("low.mp3", 22050, 2, 0.5, "-c:a libmp3lame"), text::kReasonRate,
       "22050 Hzは対応していないサンプリングレートです"},
      {piped, text::kReasonUnknownLength, "長さがわかりません"},
      {Path("missing.flac"), text::kReasonNotFound, "ファイルが存在しません"},
      {wav16 + ".flac", text::kReasonLibraryUnreadable, "読み込めませんでした ("},
  };
  // A text file by a FLAC name.
  { std::ofstream(wav16 + ".flac") << "not audio at all\n"; }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    SourceInfo source;
    WavInfo info;
    Status st = ProbeRow(c.src, source, info);
    EXPECT_EQ(st.code, StatusCode::kSourceRefused);
    EXPECT_TRUE(st.Because(c.error)) << st.reason;
    EXPECT_EQ(st.path, c.src);
    const std::string want = c.reason;
    if (want.back() == '(')
      EXPECT_EQ(st.reason.rfind(want, 0), 0u) << st.reason;
    else
      EXPECT_EQ(st.reason, want);
    EXPECT_EQ(info.path, c.src);
    // The decode refuses it for the same reason, as a file that no longer
    // reads.
    const Status decoded = DecodeAll(c.src, 44100, 2000).status;
    EXPECT_EQ(decoded.code, StatusCode::kSourceUnreadable);
    EXPECT_TRUE(decoded.Because(c.error)) << decoded.reason;
  }

  SourceInfo source;
  WavInfo info;
  EXPECT_TRUE(ProbeRow(wav16, source, info).Because(text::kReasonUnsupportedKind));
  EXPECT_EQ(info.name, "n16");
}

// This libsndfile (1.2.0) opens no Ogg FLAC, nor the ALAC-in-CAF files
// ffmpeg writes (it reads its own). Should a later one, they must decode
// exactly like the WAV they were made from.
TEST_F(SoundFileInputTest, KindsThisLibsndfileRefusesAreExactOrUnreadable) {
  const struct {
    const char* out;
    uint16_t bits;
    const char* args;
  } cases[] = {
      {"flac.oga", 16, "-c:a flac -f ogg"},
      {"alac16.caf", 16, "-c:a alac"},
      {"alac24.caf", 24, "-c:a alac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string wav = NoiseWav(std::string(c.out) + ".wav", c.bits, false, 3000);
    const std::string src = Ffmpeg(wav, c.args, c.out);
    SourceInfo source;
    WavInfo info;
    Status st = ProbeRow(src, source, info);
    if (!st.ok()) {
      EXPECT_TRUE(st.Because(text::kReasonLibraryUnreadable));
      EXPECT_EQ(st.reason.rfind("読み込めませんでした (", 0), 0u) << st.reason;
      continue;
    }
    std::vector<double> wl, wr;
    SplitWav(wav, 3000, wl, wr);
    Decoded d = DecodeAll(src, 44100, 3000);
    ASSERT_TRUE(d.status.ok());
    EXPECT_EQ(d.left, wl);
    EXPECT_EQ(d.right, wr);
  }
}

// The FLAC decoder drops a damaged frame and reports nothing but a log
// line: the probe passes (the header is intact), the decode must fail.
TEST_F(SoundFileInputTest, DamagedOrTruncatedFlacFailsTheDecodeWithTheReason) {
  const uint32_t frames = 44100;
  const std::string wav = NoiseWav("n.wav", 16, false, frames);
  const std::string good = Ffmpeg(wav, "", "good.flac");
  const std::vector<uint8_t> bytes = ReadBytes(good);
  ASSERT_GT(bytes.size(), 100000u);

  std::vector<uint8_t> damaged = bytes;
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) damaged[i] ^= 0x5A;
  WriteFileBytes(Path("damaged.flac"), damaged);
  std::vector<uint8_t> oneBit = bytes;
  oneBit[bytes.size() / 3] ^= 0x01;
  WriteFileBytes(Path("onebit.flac"), oneBit);
  WriteFileBytes(Path("truncated.flac"),
                 std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() * 2 / 3)));

  // A cut FLAC still declares the whole length; its last frame is not
  // there, which the probe sees without decoding.
  {
    SourceInfo info;
    const Status st = ProbeSoundFile(Path("truncated.flac"), info);
    EXPECT_EQ(st.code, StatusCode::kSourceRefused);
    EXPECT_TRUE(st.Because(text::kReasonHeaderLengthMissing)) << st.reason;
    EXPECT_EQ(st.reason, "ヘッダーの長さ (44100フレーム) まで音声データがありません");
  }
  for (const char* name : {"damaged.flac", "onebit.flac"}) {
    SCOPED_TRACE(name);
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(Path(name), source, info).ok());
    ASSERT_EQ(source.frames, frames);
    Decoded d = DecodeAll(Path(name), 44100, frames);
    // Depending on where the damage falls, libsndfile flags an error or
    // just delivers fewer frames; either way the reason carries the
    // decoder's own words.
    const std::string& why = d.status.reason;
    EXPECT_EQ(d.status.code, StatusCode::kSourceUnreadable);
    if (d.status.Because(text::kReasonDamaged)) {
      EXPECT_EQ(why.rfind("デコード中にエラーが起きました (", 0), 0u) << why;
      EXPECT_NE(why.find("flac"), std::string::npos) << why;
    } else {
      EXPECT_TRUE(d.status.Because(text::kReasonShortWithDetail));
      EXPECT_EQ(why.rfind("音声データが途中で終わっています (44100フレーム中", 0), 0u) << why;
      EXPECT_NE(why.find("LOST_SYNC"), std::string::npos) << why;
    }
    EXPECT_LT(d.left.size(), frames);
  }

  // An ID3v1 tag appended to a FLAC (taggers do it) makes the decoder lose
  // its sync after the last frame: every frame is there, so it is no error.
  std::vector<uint8_t> tagged = bytes;
  const std::string id3v1 = "TAG" + std::string(125, 'x');
  tagged.insert(tagged.end(), id3v1.begin(), id3v1.end());
  WriteFileBytes(Path("tagged.flac"), tagged);
  Decoded d = DecodeAll(Path("tagged.flac"), 44100, frames);
  EXPECT_TRUE(d.status.ok()) << d.status.reason;
  EXPECT_EQ(d.left.size(), frames);
}

TEST_F(SoundFileInputTest, DecodeRefusesAFileThatChangedSinceItsProbe) {
  const std::string src = Ffmpeg(NoiseWav("n.wav", 16, false, 3000), "", "n.flac");
  for (auto [rate, frames] : {std::pair<uint32_t, uint64_t>{44100, 2999},
                              {44100, 3001}, {48000, 3000}}) {
    Decoded d = DecodeAll(src, rate, frames);
    EXPECT_EQ(d.status.code, StatusCode::kSourceUnreadable);
    EXPECT_TRUE(d.status.Because(text::kReasonChanged));
    EXPECT_EQ(d.status.reason, "一覧に加えた後でファイルが変わりました");
    EXPECT_TRUE(d.left.empty());
  }
}

TEST_F(SoundFileInputTest, EitherCallbackStopsTheDecodeBetweenBlocks) {
  const uint32_t frames = 30000;  // four blocks
  for (const char* name : {"n.flac", "n.mp3"}) {
    SCOPED_TRACE(name);
    const std::string src = std::string(name) == "n.mp3"
        ? Tone(name, 44100, 2, double(frames) / 44100, "-c:a libmp3lame")
        : Ffmpeg(NoiseWav("n.wav", 16, false, frames), "", name);
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(src, source, info).ok());
    const uint64_t f = source.frames;

    std::size_t asked = 0, blocks = 0;
    Status st = DecodeSoundFile(
        src, 44100, f, [&](const double*, const double*, std::size_t) { return ++blocks < 2; },
        [&] { ++asked; return true; });
    EXPECT_EQ(st.code, StatusCode::kAborted);
    EXPECT_TRUE(st.reason.empty());
    EXPECT_EQ(blocks, 2u);

    asked = blocks = 0;
    st = DecodeSoundFile(
        src, 44100, f, [&](const double*, const double*, std::size_t) { ++blocks; return true; },
        [&] { return ++asked < 3; });
    EXPECT_EQ(st.code, StatusCode::kAborted);
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(blocks, 2u);
  }
}

}  // namespace
}  // namespace tolvane
