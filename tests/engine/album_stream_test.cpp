// An album converted as one stream: the tracks' outputs, concatenated, are
// byte for byte the stream of the whole programme converted as one file, in
// both precisions, at DSD64 and a higher rate, DSDIFF and DSF alike; each
// output holds exactly its frames x ratio samples; a declined track leaves
// the others written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/batch/album.h"
#include "engine/batch/batch.h"
#include "engine/common/fftw_setup.h"
#include "engine/sources/source_input.h"
#include "support/fake_context.h"
#include "support/status_print.h"
#include "support/temp_dir_test.h"
#include "support/text_encoding.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A programme that changes all the time (a sweep plus noise), so a cut that
// slips by one sample cannot go unseen.
std::vector<double> Programme(uint64_t frames, double phase) {
  std::vector<double> v(frames);
  uint32_t noise = 12345;
  for (uint64_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = double(i) / 44100.0;
    v[i] = 0.3 * std::sin(2 * M_PI * (200 + 3000 * t) * t + phase) +
           0.05 * (double(noise >> 8) / double(1 << 24) - 0.5);
  }
  return v;
}

// The bits of one channel of an output, DSDIFF (byte-interleaved after the
// 164-byte header) or DSF (4096-byte blocks per channel, least significant
// bit first), as bytes in DSDIFF's order, exactly `samples / 8` of them.
std::vector<uint8_t> ChannelBits(const std::string& path, OutputFormat format, int channel,
                                 uint64_t samples) {
  const std::vector<uint8_t> file = testing::ReadBytes(path);
  std::vector<uint8_t> bits;
  const uint64_t bytes = samples / 8;
  if (format == OutputFormat::kDsdiff) {
    for (uint64_t k = 0; k < bytes; ++k) bits.push_back(file.at(164 + 2 * k + channel));
  } else {
    for (uint64_t k = 0; k < bytes; ++k) {
      const uint64_t block = k / 4096, at = k % 4096;
      uint8_t b = file.at(92 + (block * 2 + channel) * 4096 + at);
      uint8_t r = 0;
      for (int i = 0; i < 8; ++i) r |= uint8_t(((b >> i) & 1) << (7 - i));
      bits.push_back(r);
    }
  }
  return bits;
}

class AlbumStream : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    InitFftw();
  }

  // Writes the programme whole and cut into tracks of these lengths.
  void MakeSources(const std::vector<uint64_t>& lengths) {
    uint64_t total = 0;
    for (uint64_t n : lengths) total += n;
    const std::vector<double> l = Programme(total, 0.0), r = Programme(total, 1.0);
    testing::WavSpec spec;
    spec.bits = 24;
    testing::WriteFileBytes(Path("whole.wav"), testing::BuildWav(spec, testing::EncodeFrames(spec, l, r)));
    fs::create_directory(Path("album"));
    uint64_t at = 0;
    tracks_.clear();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const std::vector<double> tl(l.begin() + long(at), l.begin() + long(at + lengths[i]));
      const std::vector<double> tr(r.begin() + long(at), r.begin() + long(at + lengths[i]));
      const std::string path = Path("album/0" + std::to_string(i + 1) + ".wav");
      testing::WriteFileBytes(path, testing::BuildWav(spec, testing::EncodeFrames(spec, tl, tr)));
      tracks_.push_back(path);
      at += lengths[i];
    }
  }

  JobSpec Spec(const std::string& path, DsdRate rate, Precision precision, OutputFormat format,
               const std::string& out) {
    JobSpec spec;
    EXPECT_TRUE(ProbeSource(path, spec.source)) << path;
    spec.rate = rate;
    spec.precision = precision;
    spec.format = format;
    spec.outputFolder = out;
    spec.coefficientFolder = std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs";
    return spec;
  }

  std::vector<JobSpec> Pieces(DsdRate rate, Precision precision, OutputFormat format,
                              const std::string& out) {
    std::vector<JobSpec> pieces;
    std::vector<SourceInfo> stream;
    for (const std::string& t : tracks_) stream.push_back(Spec(t, rate, precision, format, out).source);
    uint64_t at = 0;
    for (const std::string& t : tracks_) {
      JobSpec p = Spec(t, rate, precision, format, out);
      p.stream = stream;
      p.streamBegin = at;
      p.streamEnd = at + p.source.frames;
      at = p.streamEnd;
      pieces.push_back(p);
    }
    return pieces;
  }

  std::vector<std::string> tracks_;
};

TEST_F(AlbumStream, TracksConcatenatedAreTheWholeProgrammesStream) {
  struct Case {
    DsdRate rate;
    Precision precision;
    OutputFormat format;
    std::vector<uint64_t> lengths;
  };
  const std::vector<Case> cases = {
      {DsdRate::kDsd64, Precision::kHigh, OutputFormat::kDsdiff, {30011, 22050}},
      {DsdRate::kDsd64, Precision::kLow, OutputFormat::kDsdiff, {17000, 8001, 20000}},
      {DsdRate::kDsd256, Precision::kHigh, OutputFormat::kDsf, {9001, 4410, 7777}},
      {DsdRate::kDsd256, Precision::kLow, OutputFormat::kDsf, {12000, 6001}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << DsdRateName(c.rate) << (c.precision == Precision::kHigh ? " high " : " low ")
                                    << (c.format == OutputFormat::kDsf ? "dsf" : "dff"));
    MakeSources(c.lengths);
    const std::string wholeOut = Path("whole-out" + std::to_string(n));
    const std::string albumOut = Path("album-out" + std::to_string(n++));
    Batch batch;
    testing::FakeContext ctx;
    const RowResult whole =
        batch.ConvertRow(ctx, Spec(Path("whole.wav"), c.rate, c.precision, c.format, wholeOut));
    ASSERT_TRUE(whole.status) << whole.status;
    const std::vector<JobSpec> pieces = Pieces(c.rate, c.precision, c.format, albumOut);
    const std::vector<RowResult> results = batch.ConvertStream(ctx, pieces);
    ASSERT_EQ(results.size(), pieces.size());

    const uint32_t ratio = UpsamplingRatio(c.rate, 44100);
    uint64_t total = 0;
    for (uint64_t f : c.lengths) total += f;
    for (int channel = 0; channel < 2; ++channel) {
      std::vector<uint8_t> joined;
      for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].status) << results[i].status;
        const std::vector<uint8_t> bits =
            ChannelBits(results[i].outputPath, c.format, channel, c.lengths[i] * ratio);
        joined.insert(joined.end(), bits.begin(), bits.end());
      }
      EXPECT_TRUE(joined == ChannelBits(whole.outputPath, c.format, channel, total * ratio))
          << "channel " << channel;
    }
    // Each output holds exactly its own samples: its DSD chunk's size.
    if (c.format == OutputFormat::kDsdiff) {
      for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(fs::file_size(results[i].outputPath), 164 + 2 * (c.lengths[i] * ratio / 8));
    }
    EXPECT_EQ(testing::NamesIn(albumOut).size(), c.lengths.size());
  }
}

// One track's existing output kept by the user: that one is left as it is,
// the others are written all the same, and nothing else stays.
TEST_F(AlbumStream, ADeclinedTrackLeavesTheOthersWritten) {
  MakeSources({8000, 9000, 10000});
  const std::string out = Path("out");
  const std::vector<JobSpec> pieces = Pieces(DsdRate::kDsd64, Precision::kHigh, OutputFormat::kDsdiff, out);
  fs::create_directories(out);
  testing::WriteFileBytes(out + "/02_DSD64.dff", {'M', 'I', 'N', 'E'});
  Batch batch;
  testing::FakeContext ctx;
  ctx.defaultAnswer = false;
  const std::vector<RowResult> results = batch.ConvertStream(ctx, pieces);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].status) << results[0].status;
  EXPECT_EQ(results[1].status.code, StatusCode::kDeclined);
  EXPECT_TRUE(results[2].status) << results[2].status;
  EXPECT_EQ(testing::ReadBytes(out + "/02_DSD64.dff"), (std::vector<uint8_t>{'M', 'I', 'N', 'E'}));
  EXPECT_EQ(testing::NamesIn(out),
            (std::set<std::string>{"01_DSD64.dff", "02_DSD64.dff", "03_DSD64.dff"}));
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A FLAC image with a three-track sheet (a pregap before track 2, a
// Japanese title, the sheet in Shift_JIS): three outputs whose lengths are
// the index differences x ratio, named and tagged from the sheet, whose
// concatenation is the image's own conversion.
TEST_F(AlbumStream, ACueSheetImageBecomesItsTracks) {
  if (!testing::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  MakeSources({44100 * 2});
  fs::create_directory(Path("rip"));
  const std::string image = Path("rip/image.flac");
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + Path("whole.wav") + " " + image).c_str()), 0);
  // Track 2's pregap starts at 37 CD frames, its INDEX 01 at 45 (0.6 s);
  // track 3 at 1.2 s.
  const std::string sheet = testing::FromUtf8(
      "REM DATE 2001\r\nPERFORMER \"東京室内合奏団\"\r\nTITLE \"冬の旅・全曲\"\r\n"
      "FILE \"image.flac\" WAVE\r\n"
      "  TRACK 01 AUDIO\r\n    TITLE \"おやすみ\"\r\n    INDEX 01 00:00:00\r\n"
      "  TRACK 02 AUDIO\r\n    TITLE \"風見の旗\"\r\n    INDEX 00 00:00:37\r\n"
      "    INDEX 01 00:00:45\r\n"
      "  TRACK 03 AUDIO\r\n    TITLE \"凍った涙/終曲\"\r\n    INDEX 01 00:01:15\r\n",
      "CP932");
  testing::WriteText(Path("rip/image.cue"), sheet);

  const std::string out = Path("cue-out");
  JobSpec settings = Spec(image, DsdRate::kDsd64, Precision::kHigh, OutputFormat::kDsdiff, out);
  const CuePieces cue = PiecesOfCueSheet(Path("rip/image.cue"), settings);
  ASSERT_TRUE(cue.status) << cue.status;
  ASSERT_EQ(cue.pieces.size(), 3u);
  EXPECT_EQ(cue.images, std::vector<std::string>{image});
  EXPECT_EQ(cue.pieces[1].outputName, "02 風見の旗");
  EXPECT_EQ(cue.pieces[2].outputName, "03 凍った涙_終曲");
  ASSERT_TRUE(cue.pieces[1].tags.has_value());
  EXPECT_EQ(cue.pieces[1].tags->title, "風見の旗");
  EXPECT_EQ(cue.pieces[1].tags->album, "冬の旅・全曲");
  EXPECT_EQ(cue.pieces[1].tags->artist, "東京室内合奏団");
  EXPECT_EQ(cue.pieces[1].tags->track, "2/3");

  Batch batch;
  testing::FakeContext ctx;
  const std::vector<RowResult> results = batch.ConvertStream(ctx, cue.pieces);
  const RowResult whole = batch.ConvertRow(
      ctx, Spec(image, DsdRate::kDsd64, Precision::kHigh, OutputFormat::kDsdiff, Path("img-out")));
  ASSERT_TRUE(whole.status) << whole.status;
  // INDEX 01 at 45 and 90 CD frames (588 samples each at 44.1 kHz).
  const uint64_t frames[3] = {45 * 588, (90 - 45) * 588, 44100 * 2 - 90 * 588};
  for (int channel = 0; channel < 2; ++channel) {
    std::vector<uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(results[std::size_t(i)].status) << results[std::size_t(i)].status;
      EXPECT_EQ(fs::path(results[std::size_t(i)].outputPath).filename().string(),
                cue.pieces[std::size_t(i)].outputName + "_DSD64.dff");
      const std::vector<uint8_t> bits = ChannelBits(results[std::size_t(i)].outputPath,
                                                    OutputFormat::kDsdiff, channel, frames[i] * 64);
      joined.insert(joined.end(), bits.begin(), bits.end());
    }
    EXPECT_TRUE(joined == ChannelBits(whole.outputPath, OutputFormat::kDsdiff, channel, 44100 * 2 * 64));
  }
}

// Sheets that cannot be taken are refused naming the sheet and the line.
TEST_F(AlbumStream, BadCueSheetsAreRefusedWithTheLine) {
  MakeSources({4410});
  fs::create_directory(Path("rip"));
  fs::copy_file(Path("whole.wav"), Path("rip/a.wav"));
  struct Case {
    const char* what;
    std::string sheet;
    std::string reasonStart;
  };
  const std::vector<Case> cases = {
      {"missing file", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\nFILE \"gone.flac\" WAVE\n"
                       " TRACK 02 AUDIO\n  INDEX 01 00:00:00\n", "4行目: "},
      {"overlapping indexes", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:05\n TRACK 02 AUDIO\n"
                              "  INDEX 01 00:00:05\n", "5行目: "},
      {"bad timestamp", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:80\n", "3行目: "},
      {"index beyond the file", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
                                "  INDEX 01 00:09:00\n", "4行目: "},
  };
  JobSpec settings = Spec(Path("rip/a.wav"), DsdRate::kDsd64, Precision::kHigh, OutputFormat::kDsdiff, Path("o"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteText(Path("rip/x.cue"), c.sheet);
    const CuePieces cue = PiecesOfCueSheet(Path("rip/x.cue"), settings);
    EXPECT_EQ(cue.status.code, StatusCode::kSourceRefused);
    EXPECT_EQ(cue.status.path, Path("rip/x.cue"));
    EXPECT_EQ(cue.status.reason.rfind(c.reasonStart, 0), 0u) << cue.status.reason;
    EXPECT_TRUE(cue.pieces.empty());
    EXPECT_TRUE(cue.images.empty()) << "a refused sheet must leave its image a source";
  }
}

}  // namespace
}  // namespace tolvane
