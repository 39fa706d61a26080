// Sources of every kind a music library holds, their tags, and DSF beside
// DSDIFF, through tolvane-cli: each kind (made by ffmpeg from one tone)
// converted at the right level and length or refused with the reason,
// FLAC byte for byte the WAV's, tags and cover read back by mutagen, and the
// DSF and DSDIFF of one source carrying the same bits and decoding alike in
// ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_analyze_support.h"
#include "cli/cli_test_support.h"
#include "support/mutagen_reader.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

const std::string kCoeffs = TOLVANE_TEST_COEFFS;
constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = kRate / 2;
constexpr double kLeft = 0.5, kRight = 0.25;  // a swapped channel shows

std::vector<double> Tone(size_t frames, uint32_t rate, double amplitude) {
  std::vector<double> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = amplitude * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate);
  return x;
}

void WriteWav(const std::string& path, uint16_t bits, uint16_t channels,
              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& chunks = {},
              size_t frames = kFrames) {
  testing::WavSpec spec;
  spec.bits = bits;
  spec.channels = channels;
  spec.rate = kRate;
  spec.chunksBeforeData = chunks;
  testing::WriteFileBytes(path, testing::BuildWav(spec, testing::EncodeFrames(spec, Tone(frames, kRate, kLeft),
                                                                               Tone(frames, kRate, kRight))));
}

std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

class Formats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ffmpeg_.empty() || ffprobe_.empty()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dir_.path() / "src");
  }

  std::string Src(const std::string& name) const { return dir_ / ("src/" + name); }

  // ffmpeg -i src/<from> [args] src/<to>; false (with a failure) when it fails.
  bool Make(const std::string& from, const std::vector<std::string>& args, const std::string& to) {
    std::vector<std::string> argv = {ffmpeg_, "-nostdin", "-v", "error", "-y", "-i", Src(from)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(Src(to));
    ProcessResult r = RunProcess(argv, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << to << ": " << r.err;
    return r.exitCode == 0;
  }

  ProcessResult Convert(const std::vector<std::string>& sources, const std::string& format,
                        const std::string& out = "out") {
    std::vector<std::string> args = {"-c", kCoeffs, "-f", format, "-o", dir_ / out, "-y"};
    for (const std::string& s : sources) args.push_back(Src(s));
    return RunCli(args, dir_.path());
  }

  std::string Output(const std::string& source, const std::string& format,
                     const std::string& out = "out") const {
    return dir_ / (out + "/" + Stem(source) + "_DSD64." + format);
  }

  std::string ffmpeg_ = FindProgram("ffmpeg");
  std::string ffprobe_ = FindProgram("ffprobe");
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Every kind from one stereo tone (left 0.5, right 0.25; a mono source has
// the left tone; the AIFC is little-endian "sowt"): converted, the tone's
// level right in both channels, the whole source in the file, and
// tolvane-analyze finding the output on time and at unit gain against the
// source as libsndfile decodes it. Lossy kinds are judged against their own
// decoded samples (the same decoder), their level against the tone with a
// lossy tolerance.

struct Kind {
  const char* name;
  const char* from;  // made by ffmpeg from this file, with args (itself: written here)
  std::vector<std::string> args;
  bool mono;
  bool lossy;
  uint32_t rate;
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  std::string n = info.param.name;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

class SourceKinds : public Formats, public ::testing::WithParamInterface<Kind> {};

TEST_P(SourceKinds, ConvertsAtTheRightLevelAndLength) {
  const Kind& k = GetParam();
  const size_t frames = size_t(0.3 * k.rate);
  WriteWav(Src(k.from), std::string(k.from).find("16") != std::string::npos ? 16 : 24, k.mono ? 1 : 2, {},
           size_t(0.3 * kRate));
  if (std::string(k.name) != k.from) {
    ASSERT_TRUE(Make(k.from, k.args, k.name));
  }

  ProcessResult r = Convert({k.name}, "dff");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string out = Output(k.name, "dff");
  EXPECT_EQ(TextLines(r.out), std::vector<std::string>{out});
  EXPECT_EQ(TextLines(r.err).back(), "1件の処理を実行しました");
  const Dff d = ReadDff(out);
  ASSERT_TRUE(d.ok) << d.error;
  const uint64_t ratio = 64;
  EXPECT_EQ(d.sampleRate, k.rate * ratio);
  EXPECT_EQ(d.bytesPerChannel, frames * ratio / 8);
  const double tolerance = k.lossy ? 0.3 : 0.05;
  const double amplitude[2] = {kLeft, k.mono ? kLeft : kRight};
  for (int c = 0; c < 2; ++c) {
    const double a = ToneAmplitude(d, c, 1000.0, 0.05, 100);
    ASSERT_GT(a, 0.0) << "output shorter than the analysed span";
    EXPECT_NEAR(20.0 * std::log10(a / amplitude[c]), -6.0206, tolerance) << "channel " << c + 1;
  }

  const Analysis a = Analyze(out, Src(k.name));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.File("source_frames"), double(frames)) << a.text;
  EXPECT_EQ(a.File("source_channels"), k.mono ? 1.0 : 2.0) << a.text;
  EXPECT_EQ(a.File("samples_per_channel"), double(frames * ratio)) << a.text;
  for (size_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c + 1));
    EXPECT_LE(std::fabs(a.Channel(c, "delay_samples")), 0.01) << a.text;
    EXPECT_LE(std::fabs(a.Channel(c, "gain_db_re_0.5")), 0.01) << a.text;
    EXPECT_EQ(a.Channel(c, "missing_end_ms"), 0.0) << a.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Library, SourceKinds,
    ::testing::Values(
        Kind{"flac16.flac", "base16.wav", {}, false, false, kRate},
        Kind{"flac24.flac", "base24.wav", {}, false, false, kRate},
        Kind{"aiff24.aiff", "base24.wav", {"-c:a", "pcm_s24be"}, false, false, kRate},
        Kind{"aifc16.aifc", "base16.wav", {"-f", "aiff", "-c:a", "pcm_s16le"}, false, false, kRate},
        Kind{"w64.w64", "base24.wav", {"-c:a", "pcm_s24le"}, false, false, kRate},
        Kind{"caf.caf", "base24.wav", {"-c:a", "pcm_s24be"}, false, false, kRate},
        Kind{"rf64.rf64", "base24.wav", {"-f", "wav", "-rf64", "always", "-c:a", "pcm_s24le"}, false,
             false, kRate},
        Kind{"mono24.wav", "mono24.wav", {}, true, false, kRate},
        Kind{"monoflac.flac", "mono24.wav", {}, true, false, kRate},
        Kind{"vorbis.ogg", "base16.wav", {"-c:a", "libvorbis", "-q:a", "6"}, false, true, kRate},
        Kind{"opus.opus", "base16.wav", {"-ar", "48000", "-c:a", "libopus", "-b:a", "160k"}, false, true,
             48000},
        Kind{"mp3.mp3", "base16.wav", {"-c:a", "libmp3lame", "-b:a", "256k"}, false, true, kRate}),
    KindName);

// A FLAC damaged in its frames passes the probe (the header is sound) and
// fails its job while decoding: the reason said, nothing left behind, and
// the rest of the run goes on. The probe refuses, with the reason, three
// channels, FLAC in Ogg (which libsndfile does not decode) and a cut FLAC
// (its declared last frame is not there).
TEST_F(Formats, DamagedOrUnsupportedSourcesFailWithTheReasonAndLeaveNothing) {
  WriteWav(Src("base24.wav"), 24, 2);
  ASSERT_TRUE(Make("base24.wav", {}, "good.flac"));
  ASSERT_TRUE(Make("base24.wav", {"-c:a", "flac"}, "oggflac.oga"));
  ASSERT_TRUE(Make("base24.wav", {"-filter_complex", "[0:a]pan=3c|c0=c0|c1=c1|c2=c0[a]", "-map", "[a]"},
                   "three.flac"));
  const std::vector<uint8_t> good = ReadBytes(Src("good.flac"));
  ASSERT_GT(good.size(), 20000u);
  std::vector<uint8_t> cut(good.begin(), good.begin() + long(good.size() * 6 / 10));
  testing::WriteFileBytes(Src("cut.flac"), cut);
  std::vector<uint8_t> garbled = good;
  for (size_t i = good.size() / 3; i < good.size() / 2; ++i) garbled[i] = uint8_t(garbled[i] * 7 + 13);
  testing::WriteFileBytes(Src("garbled.flac"), garbled);
  const std::vector<std::string> before = FileNames(dir_.path() / "src");

  ProcessResult r = Convert({"cut.flac", "good.flac", "garbled.flac", "oggflac.oga", "three.flac"}, "dff");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(TextLines(r.out), std::vector<std::string>{Output("good.flac", "dff")}) << r.out;
  EXPECT_EQ(TextLines(r.err).back(), "1件の処理を実行しました（4件失敗）") << r.err;
  auto refusedWith = [&](const std::string& name, const std::string& reason) {
    const std::string line = "tolvane-cli: 失敗: " + Src(name) + ": " + Src(name) +
                             "は変換できる音声ファイルではありません — " + reason;
    for (const std::string& l : TextLines(r.err))
      if (l.rfind(line, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(refusedWith("oggflac.oga", "読み込めませんでした (")) << r.err;
  EXPECT_TRUE(refusedWith("three.flac", "チャンネル数が3です (2チャンネルまで)")) << r.err;
  EXPECT_TRUE(refusedWith("cut.flac", "ヘッダーの長さ (")) << r.err;
  for (const char* bad : {"garbled.flac"}) {
    SCOPED_TRACE(bad);
    bool reasoned = false;
    for (const std::string& line : TextLines(r.err))
      if (line.rfind("tolvane-cli: 失敗: " + Src(bad) + ": ", 0) == 0 &&
          line.find("デコード中にエラーが起きました") != std::string::npos)
        reasoned = true;
    EXPECT_TRUE(reasoned) << r.err;
  }
  EXPECT_EQ(FileNames(dir_.path() / "out"), std::vector<std::string>{"good_DSD64.dff"});
  EXPECT_EQ(FileNames(dir_.path() / "src"), before);
  EXPECT_TRUE(ReadDff(Output("good.flac", "dff")).ok);
}

// ---------------------------------------------------------------------------
// FLAC made from a WAV by ffmpeg (its encoder comment is no tag carried)
// gives the WAV's output byte for byte, 16 and 24 bits, in both formats.

TEST_F(Formats, FlacGivesTheWavsBytes) {
  WriteWav(Src("w16.wav"), 16, 2);
  WriteWav(Src("w24.wav"), 24, 2);
  ASSERT_TRUE(Make("w16.wav", {}, "f16.flac"));
  ASSERT_TRUE(Make("w24.wav", {}, "f24.flac"));
  for (const std::string format : {"dff", "dsf"}) {
    SCOPED_TRACE(format);
    ProcessResult r = Convert({"w16.wav", "f16.flac", "w24.wav", "f24.flac"}, format);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* bits : {"16", "24"}) {
      const std::vector<uint8_t> wav = ReadBytes(Output(std::string("w") + bits + ".wav", format));
      const std::vector<uint8_t> flac = ReadBytes(Output(std::string("f") + bits + ".flac", format));
      ASSERT_FALSE(wav.empty());
      EXPECT_TRUE(wav == flac) << bits << " bits: " << wav.size() << " vs " << flac.size() << " bytes";
    }
  }
}

// ---------------------------------------------------------------------------
// Tags in, tags out: a FLAC with comments and a front cover (Japanese and
// Latin-1 text), and a WAV with LIST/INFO, each into DSDIFF and DSF, read
// back by mutagen; the sound data is the untagged file's. A source without
// tags gives exactly the header and the sound data.

std::vector<uint8_t> InfoList(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<uint8_t> list = {'I', 'N', 'F', 'O'};
  for (const auto& [id, text] : items) {
    list.insert(list.end(), id.begin(), id.end());
    testing::PutLE(list, text.size() + 1, 4);
    list.insert(list.end(), text.begin(), text.end());
    list.push_back(0);
    if ((text.size() + 1) & 1) list.push_back(0);
  }
  return list;
}

TEST_F(Formats, TagsAndCoverCarriedIntoDsdiffAndDsf) {
  WriteWav(Src("plain.wav"), 16, 2);
  WriteWav(Src("info.wav"), 16, 2,
           {{"LIST", InfoList({{"INAM", "Morning Song"}, {"IART", "The Band"},
                               {"IPRD", "First Album"}, {"ITRK", "7"}})}});
  {
    ProcessResult cover = RunProcess({ffmpeg_, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=red:s=8x8", "-frames:v", "1", Src("cover.png")},
                                     dir_.path());
    ASSERT_EQ(cover.exitCode, 0) << cover.err;
  }
  ASSERT_TRUE(Make("plain.wav",
                   {"-i", Src("cover.png"), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                    "-disposition:v", "attached_pic", "-metadata", "title=夜明けの歌",
                    "-metadata", "artist=Artiste Ä", "-metadata", "album=Album", "-metadata",
                    "track=3/12"},
                   "tagged.flac"));
  const std::string coverHex = testing::Hex(ReadBytes(Src("cover.png")));
  ASSERT_FALSE(coverHex.empty());

  struct Expected {
    const char* source;
    std::map<std::string, std::string> frames;
    bool cover;
  };
  const Expected expected[] = {
      {"tagged.flac", {{"TIT2", "夜明けの歌"}, {"TPE1", "Artiste Ä"}, {"TALB", "Album"}, {"TRCK", "3/12"}}, true},
      {"info.wav", {{"TIT2", "Morning Song"}, {"TPE1", "The Band"}, {"TALB", "First Album"}, {"TRCK", "7"}}, false},
  };
  const uint64_t soundBytes = 2 * (kFrames * 64 / 8);
  for (const std::string format : {"dff", "dsf"}) {
    SCOPED_TRACE(format);
    ProcessResult r = Convert({"plain.wav", "info.wav", "tagged.flac"}, format);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const DsdBits plain = ReadDsdBits(Output("plain.wav", format));
    ASSERT_TRUE(plain.ok) << plain.error;
    const std::vector<uint8_t> plainBytes = ReadBytes(Output("plain.wav", format));
    if (format == "dff") {
      // Header and sound data, no ID3 chunk.
      EXPECT_EQ(plainBytes.size(), 164 + soundBytes);
    } else {
      // No metadata: its pointer (bytes 20..27) is zero and nothing follows
      // the data chunk (4096-byte blocks per channel).
      ASSERT_GE(plainBytes.size(), 28u);
      EXPECT_EQ(testing::Hex({plainBytes.begin() + 20, plainBytes.begin() + 28}), "0000000000000000");
      const uint64_t blocks = (kFrames * 64 / 8 + 4095) / 4096;
      EXPECT_EQ(plainBytes.size(), 28 + 52 + 12 + 2 * blocks * 4096);
    }
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.source);
      const std::string out = Output(e.source, format);
      const DsdBits bits = ReadDsdBits(out);
      ASSERT_TRUE(bits.ok) << bits.error;
      EXPECT_TRUE(bits.channels == plain.channels) << "the tag changed the sound data";
      EXPECT_GT(ReadBytes(out).size(), plainBytes.size());

      if (testing::MutagenPython().empty()) continue;  // skipped below, once
      std::multimap<std::string, std::string> tags;
      ASSERT_TRUE(testing::MutagenDump(dir_.path().string(), format, out, tags)) << out;
      EXPECT_EQ(testing::One(tags, "info.sample_rate"), "2822400");
      EXPECT_EQ(testing::One(tags, "info.channels"), "2");
      for (const auto& [id, value] : e.frames) EXPECT_EQ(testing::One(tags, id), value) << id;
      if (e.cover) {
        EXPECT_EQ(testing::One(tags, "APIC"), "image/png|3|" + coverHex);
      } else {
        EXPECT_EQ(testing::One(tags, "APIC"), "<absent>");
      }
    }
    if (!testing::MutagenPython().empty()) {
      std::multimap<std::string, std::string> none;
      ASSERT_TRUE(testing::MutagenDump(dir_.path().string(), format, Output("plain.wav", format), none));
      EXPECT_EQ(testing::One(none, "notags"), "1");
    }
  }
  if (testing::MutagenPython().empty())
    GTEST_SKIP() << "no Python with mutagen (python3-mutagen): tags not read back";
}

// ---------------------------------------------------------------------------
// DSF and DSDIFF of one source carry the same bits; ffprobe reads both, and
// ffmpeg decodes both to the same PCM but for its first frames.

TEST_F(Formats, DsfAndDsdiffCarryTheSameBits) {
  WriteWav(Src("tone.wav"), 24, 2);
  for (const std::string format : {"dff", "dsf"}) {
    ProcessResult r = Convert({"tone.wav"}, format);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(TextLines(r.out).front(), Output("tone.wav", format)) << r.out;
  }
  const DsdBits dff = ReadDsdBits(Output("tone.wav", "dff"));
  const DsdBits dsf = ReadDsdBits(Output("tone.wav", "dsf"));
  ASSERT_TRUE(dff.ok) << dff.error;
  ASSERT_TRUE(dsf.ok) << dsf.error;
  EXPECT_EQ(dff.info.FormatText(), "DSDIFF 1.5");
  EXPECT_EQ(dsf.info.FormatText(), "DSF 1");
  EXPECT_EQ(dff.info.samplesPerChannel, kFrames * 64);
  EXPECT_EQ(dsf.info.samplesPerChannel, kFrames * 64);
  ASSERT_EQ(dff.channels.size(), 2u);
  EXPECT_TRUE(dff.channels == dsf.channels) << "the two containers hold different bit streams";

  const char* codec[2] = {"dsd_msbf", "dsd_lsbf_planar"};
  std::vector<float> pcm[2];
  for (int i = 0; i < 2; ++i) {
    const std::string file = Output("tone.wav", i == 0 ? "dff" : "dsf");
    SCOPED_TRACE(file);
    ProcessResult probe = RunProcess({ffprobe_, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "stream=codec_name,channels,sample_rate", "-of",
                                      "default=noprint_wrappers=1", file},
                                     dir_.path());
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(TextLines(probe.out), (std::vector<std::string>{std::string("codec_name=") + codec[i],
                                                                "sample_rate=352800", "channels=2"}));
    const std::string raw = file + ".f32";
    ProcessResult decode = RunProcess({ffmpeg_, "-nostdin", "-v", "error", "-y", "-i", file, "-f", "f32le",
                                       "-c:a", "pcm_f32le", raw},
                                      dir_.path());
    ASSERT_EQ(decode.exitCode, 0) << decode.err;
    const std::vector<uint8_t> bytes = ReadBytes(raw);
    pcm[i].resize(bytes.size() / 4);
    std::memcpy(pcm[i].data(), bytes.data(), pcm[i].size() * 4);
  }
  // ffmpeg's DSD decoder gives 8 DSD samples per PCM frame, the whole stream.
  ASSERT_EQ(pcm[0].size(), 2 * kFrames * 8);
  ASSERT_EQ(pcm[1].size(), pcm[0].size());
  size_t lastDiffering = 0;  // frames, one past the last that differs
  for (size_t i = 0; i < pcm[0].size(); ++i)
    if (pcm[0][i] != pcm[1][i]) lastDiffering = i / 2 + 1;
  std::printf("figure: ffmpeg decodes the .dsf and the .dff alike from frame %zu on (of %zu)\n",
              lastDiffering, pcm[0].size() / 2);
  EXPECT_LE(lastDiffering, 16u) << "ffmpeg decodes the two differently beyond its first frames";
}

}  // namespace
}  // namespace tolvane::clitest
