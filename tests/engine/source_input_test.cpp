// The probe's description of a source, kind by kind: what the job and the
// writers take from it (rate, channels, format, frames, data bytes) and the
// list texts formatted from it. WAV files are built here; the other kinds
// are written by ffmpeg from such a WAV.
#include "engine/sources/source_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/sources/source_info.h"
#include "support/status_print.h"
#include "support/temp_dir_test.h"
#include "support/test_files.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::WavSpec;

class SourceProbeTest : public testing::TempDirTest {
 protected:
  SourceProbeTest() : TempDirTest("tolvane-probe") {}

  // A WAV of `frames` frames of a quiet ramp.
  std::string Wav(const std::string& name, const WavSpec& spec, uint64_t frames) {
    std::vector<double> l(frames), r(frames);
    for (uint64_t i = 0; i < frames; ++i) {
      l[i] = double(i % 64) / 256;
      r[i] = -l[i];
    }
    const std::string p = Path(name);
    testing::WriteFileBytes(p, testing::BuildWav(spec, testing::EncodeFrames(spec, l, r)));
    return p;
  }

  // ffmpeg -i wav <args> name
  std::string Convert(const std::string& wav, const std::string& args, const std::string& name) {
    const std::string p = Path(name);
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -i '" + wav + "' " + args + " '" + p + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
  }
};

struct Expected {
  SourceKind kind;
  uint32_t rate;
  uint32_t channels;
  SampleFormat format;
  uint64_t frames;
  uint64_t claimed, present;  // data bytes
  const char* bitsText;
  uint64_t sizeText;  // the list's size column
};

void ExpectProbed(const std::string& path, const Expected& e, bool tags = false) {
  SourceInfo info;
  const Status s = ProbeSource(path, info);
  ASSERT_TRUE(s) << s;
  EXPECT_EQ(info.path, path);
  EXPECT_EQ(info.kind, e.kind);
  EXPECT_EQ(info.sampleRate, e.rate);
  EXPECT_EQ(info.channels, e.channels);
  EXPECT_EQ(info.format, e.format);
  EXPECT_EQ(info.frames, e.frames);
  EXPECT_EQ(info.claimedDataBytes, e.claimed);
  EXPECT_EQ(info.presentDataBytes, e.present);
  EXPECT_EQ(info.Truncated(), e.present < e.claimed);
  EXPECT_EQ(info.tagsPresent, tags);
  EXPECT_EQ(info.fileBytes, fs::file_size(path));
  const WavInfo row = ListRowTexts(info);
  const std::string file = fs::path(path).filename().string();
  EXPECT_EQ(row.name, file.substr(0, file.rfind('.')));
  EXPECT_EQ(row.rate, std::to_string(e.rate));
  EXPECT_EQ(row.bits, e.bitsText);
  EXPECT_EQ(row.path, path);
  EXPECT_EQ(row.size, std::to_string(e.sizeText));
}

// WAV: the data chunk's figures as they stand, for mono as for stereo
// (the size column is the chunk's bytes, never a doubled figure).
TEST_F(SourceProbeTest, WavKindsAreDescribedFromTheirChunks) {
  struct Case {
    const char* name;
    uint16_t tag, channels, bits;
    uint32_t rate;
    SampleFormat format;
    const char* bitsText;
  } cases[] = {
      {"s16.wav", 1, 2, 16, 44100, SampleFormat::kInt16, "16bitInt"},
      {"s24.wav", 1, 2, 24, 96000, SampleFormat::kInt24, "24bitInt"},
      {"f32.wav", 3, 2, 32, 48000, SampleFormat::kFloat32, "32bitFloat"},
      {"f64.wav", 3, 2, 64, 88200, SampleFormat::kFloat64, "64bitFloat"},
      {"s64.wav", 1, 2, 64, 44100, SampleFormat::kInt64, "64bitInt"},
      {"mono16.wav", 1, 1, 16, 44100, SampleFormat::kInt16, "16bitInt"},
      {"mono_f32.wav", 3, 1, 32, 192000, SampleFormat::kFloat32, "32bitFloat"},
  };
  constexpr uint64_t kFrames = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WavSpec spec;
    spec.formatTag = c.tag;
    spec.channels = c.channels;
    spec.bits = c.bits;
    spec.rate = c.rate;
    const uint64_t bytes = kFrames * c.channels * (c.bits / 8);
    ExpectProbed(Wav(c.name, spec, kFrames),
                 {SourceKind::kWav, c.rate, c.channels, c.format, kFrames, bytes, bytes,
                  c.bitsText, bytes});
  }
}

// A WAV whose header claims more than the file holds: the claim, the whole
// frames there, and the row shows (and converts) what is there.
TEST_F(SourceProbeTest, ShortWavKeepsItsClaimApartFromWhatIsThere) {
  WavSpec spec;
  spec.channels = 1;
  spec.bits = 24;
  spec.overrideDataSize = true;
  spec.dataSize = 3000;
  const std::string p = Wav("short.wav", spec, 100);
  fs::resize_file(p, fs::file_size(p) + 2);  // and part of a frame
  ExpectProbed(p, {SourceKind::kWav, 44100, 1, SampleFormat::kInt24, 100, 3000, 300,
                   "24bitInt", 300});
}

// The other kinds through libsndfile and libmpg123: the decoded format and
// frame count, the PCM bytes those frames take, and the list's size column
// as the equivalent two-channel PCM bytes.
TEST_F(SourceProbeTest, OtherKindsAreDescribedAsTheyDecode) {
  if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr uint64_t kFrames = 4800;
  WavSpec stereo;
  stereo.rate = 48000;
  const std::string wav = Wav("from.wav", stereo, kFrames);
  WavSpec mono = stereo;
  mono.channels = 1;
  const std::string monoWav = Wav("from_mono.wav", mono, kFrames);
  struct Case {
    const char* out;
    bool fromMono;
    const char* args;
    SourceKind kind;
    SampleFormat format;
  } cases[] = {
      {"a.flac", false, "-c:a flac", SourceKind::kFlac, SampleFormat::kInt16},
      {"b.flac", true, "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24", SourceKind::kFlac,
       SampleFormat::kInt24},
      {"c.aiff", false, "-c:a pcm_s16be", SourceKind::kAiff, SampleFormat::kInt16},
      {"d.aifc", false, "-c:a pcm_f32be", SourceKind::kAifc, SampleFormat::kFloat32},
      {"e.w64", true, "-c:a pcm_s24le", SourceKind::kW64, SampleFormat::kInt24},
      {"f.caf", false, "-c:a pcm_s16be", SourceKind::kCaf, SampleFormat::kInt16},
      {"g.rf64", false, "-c:a pcm_s16le -f wav -rf64 always", SourceKind::kRf64,
       SampleFormat::kInt16},
      {"h.ogg", false, "-c:a libvorbis", SourceKind::kOgg, SampleFormat::kFloat32},
      {"i.mp3", true, "-c:a libmp3lame", SourceKind::kMp3, SampleFormat::kFloat32},
      {"j.m4a", false, "-c:a alac", SourceKind::kMp4, SampleFormat::kInt16},
      {"k.alac", true, "-c:a alac -sample_fmt s32p -f mp4", SourceKind::kMp4,
       SampleFormat::kInt24},
      {"l.WV", true, "-c:a wavpack -f wv", SourceKind::kWavPack, SampleFormat::kInt16},
      {"m.tta", false, "-c:a tta", SourceKind::kTta, SampleFormat::kInt16},
      {"n.mp4", false, "-c:a aac", SourceKind::kMp4, SampleFormat::kFloat32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string p = Convert(c.fromMono ? monoWav : wav, c.args, c.out);
    const uint32_t channels = c.fromMono ? 1 : 2;
    const uint64_t bytes = SampleBits(c.format) / 8;
    const char* bitsText = c.format == SampleFormat::kInt16   ? "16bitInt"
                           : c.format == SampleFormat::kInt24 ? "24bitInt"
                                                              : "32bitFloat";
    ExpectProbed(p, {c.kind, 48000, channels, c.format, kFrames, kFrames * channels * bytes,
                     kFrames * channels * bytes, bitsText, kFrames * 2 * bytes});
  }
}

// Lossy codings are marked (the console notes them), lossless ones not.
TEST_F(SourceProbeTest, LossyKindsAreMarked) {
  if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  WavSpec spec;
  const std::string wav = Wav("from.wav", spec, 4410);
  const struct {
    const char* out;
    const char* args;
    bool lossy;
  } cases[] = {
      {"a.flac", "-c:a flac", false},     {"b.m4a", "-c:a alac", false},
      {"c.wv", "-c:a wavpack", false},     {"d.tta", "-c:a tta", false},
      {"e.m4a", "-c:a aac", true},         {"f.mp3", "-c:a libmp3lame", true},
      {"g.ogg", "-c:a libvorbis", true},   {"h.wma", "-c:a wmav2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    SourceInfo info;
    const Status s = ProbeSource(Convert(wav, c.args, c.out), info);
    ASSERT_TRUE(s) << s;
    EXPECT_EQ(info.lossy, c.lossy);
    EXPECT_EQ(info.dsdRate, 0u);
  }
}

// Tags are seen by the probe, so the list knows which rows carry them.
TEST_F(SourceProbeTest, TagsPresentAreNoted) {
  if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr uint64_t kFrames = 4800;
  WavSpec spec;
  spec.rate = 48000;
  const std::string wav = Wav("from.wav", spec, kFrames);
  const std::string tagged = Convert(wav, "-c:a flac -metadata title=Song", "tagged.flac");
  const Expected flac{SourceKind::kFlac, 48000, 2, SampleFormat::kInt16, kFrames,
                      kFrames * 4, kFrames * 4, "16bitInt", kFrames * 4};
  ExpectProbed(tagged, flac, true);
  ExpectProbed(Convert(wav, "-c:a flac -map_metadata -1 -fflags +bitexact", "plain.flac"), flac,
               false);
}

// A refused source still has its name and path, for the message.
TEST_F(SourceProbeTest, RefusedSourceKeepsItsNameAndPath) {
  for (const std::string& name : {std::string("missing.wav"), std::string("missing.flac")}) {
    SCOPED_TRACE(name);
    SourceInfo info;
    const Status s = ProbeSource(Path(name), info);
    EXPECT_EQ(s.code, StatusCode::kSourceRefused) << s;
    EXPECT_EQ(info.path, Path(name));
    EXPECT_EQ(info.name, "missing");
    EXPECT_EQ(info.frames, 0u);
  }
}

}  // namespace
}  // namespace tolvane
