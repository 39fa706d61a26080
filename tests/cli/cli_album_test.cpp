// Albums through tolvane-cli: --gapless makes the tracks of a folder one
// stream, so their outputs' sound data concatenated is the whole
// programme's; a folder with a rate change splits into runs (said once);
// without --gapless every file converts alone as before. A CUE sheet image
// converts into tagged tracks named from the sheet, the image itself not
// converted whole; a bad sheet is refused with its line.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/mutagen_reader.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using clitest::Count;
using clitest::Lines;
using clitest::ProcessResult;
using clitest::ReadDff;
using clitest::RunCli;

// The output paths a run printed (stdout may hold nothing else).
int Outputs(const std::string& out) {
  int n = 0;
  for (const std::string& line : Lines(out)) n += line.size() > 4 && line.rfind(".dff") == line.size() - 4;
  return n;
}

std::vector<double> Programme(uint64_t frames, uint32_t rate, double phase) {
  std::vector<double> v(frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    v[i] = 0.4 * std::sin(2 * M_PI * (300 + 2000 * t) * t + phase);
  }
  return v;
}

// The sound data of a DSDIFF file as this program writes it (the "DSD "
// chunk after the 164-byte header; a tag chunk may follow it).
std::vector<uint8_t> SoundData(const fs::path& path) {
  const std::vector<uint8_t> file = testing::ReadBytes(path);
  if (file.size() < 164 || std::string(file.begin() + 152, file.begin() + 156) != "DSD ") return {};
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size = size << 8 | file[std::size_t(156 + i)];
  if (164 + size > file.size()) return {};
  return {file.begin() + 164, file.begin() + long(164 + size)};
}

void WriteWav(const fs::path& path, const std::vector<double>& l, const std::vector<double>& r,
              uint32_t rate = 44100) {
  testing::WavSpec spec;
  spec.rate = rate;
  spec.bits = 24;
  fs::create_directories(path.parent_path());
  testing::WriteFileBytes(path, testing::BuildWav(spec, testing::EncodeFrames(spec, l, r)));
}

class Albums : public ::testing::Test {
 protected:
  void SetUp() override {
    clitest::CopyTestCoefficients(root_ / "coeffs", clitest::kCommonCoefficientFiles);
  }

  ProcessResult Convert(std::vector<std::string> args) {
    std::vector<std::string> all = {"-c", (root_ / "coeffs").string(), "-y", "-o", (root_ / "out").string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunCli(all, dir_.path());
  }

  // The programme whole, and cut into tracks of these lengths in lib/Album.
  void MakeAlbum(const std::vector<uint64_t>& lengths) {
    uint64_t total = 0;
    for (uint64_t n : lengths) total += n;
    const std::vector<double> l = Programme(total, 44100, 0), r = Programme(total, 44100, 2);
    WriteWav(root_ / "whole" / "whole.wav", l, r);
    uint64_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      WriteWav(root_ / "lib" / "Album" / ("0" + std::to_string(i + 1) + ".wav"),
               {l.begin() + long(at), l.begin() + long(at + lengths[i])},
               {r.begin() + long(at), r.begin() + long(at + lengths[i])});
      at += lengths[i];
    }
  }

  clitest::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(Albums, GaplessTracksConcatenatedAreTheWholeProgramme) {
  const std::vector<uint64_t> lengths = {20000, 7001, 15000};
  MakeAlbum(lengths);
  const ProcessResult whole = Convert({(root_ / "whole" / "whole.wav").string()});
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const ProcessResult album = Convert({"--gapless", (root_ / "lib" / "Album").string()});
  ASSERT_EQ(album.exitCode, 0) << album.err;
  EXPECT_EQ(Outputs(album.out), 3) << album.out;

  const clitest::Dff reference = ReadDff(root_ / "out" / "whole_DSD64.dff");
  ASSERT_TRUE(reference.ok) << reference.error;
  std::vector<uint8_t> joined;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const clitest::Dff track = ReadDff(root_ / "out" / "Album" / ("0" + std::to_string(i + 1) + "_DSD64.dff"));
    ASSERT_TRUE(track.ok) << track.error;
    EXPECT_EQ(track.bytesPerChannel, lengths[i] * 64 / 8);
    joined.insert(joined.end(), track.data.begin(), track.data.end());
  }
  EXPECT_TRUE(joined == reference.data) << "the tracks are not the whole programme's stream";

  // Without --gapless each track starts and ends on silence: not the stream.
  const ProcessResult apart = Convert({(root_ / "lib" / "Album").string()});
  ASSERT_EQ(apart.exitCode, 0) << apart.err;
  const clitest::Dff second = ReadDff(root_ / "out" / "Album" / "02_DSD64.dff");
  ASSERT_TRUE(second.ok);
  const std::vector<uint8_t> inStream(joined.begin() + long(2 * lengths[0] * 8),
                                      joined.begin() + long(2 * (lengths[0] + lengths[1]) * 8));
  EXPECT_FALSE(second.data == inStream);
}

TEST_F(Albums, ARateChangeSplitsTheFolderIntoRunsSaidOnce) {
  const std::vector<double> a = Programme(9000, 44100, 0), b = Programme(9600, 48000, 1);
  WriteWav(root_ / "lib" / "Mixed" / "01.wav", a, a);
  WriteWav(root_ / "lib" / "Mixed" / "02.wav", a, a);
  WriteWav(root_ / "lib" / "Mixed" / "03.wav", b, b, 48000);
  WriteWav(root_ / "lib" / "Mixed" / "04.wav", b, b, 48000);
  const ProcessResult r = Convert({"--gapless", (root_ / "lib" / "Mixed").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Outputs(r.out), 4) << r.out;
  EXPECT_EQ(Count(r.err, "いくつかの続きに分けて変換します"), 1) << r.err;
  // The second run's outputs are one stream of its own: 03 then 04 at 48 kHz.
  for (const char* name : {"03_DSD64.dff", "04_DSD64.dff"}) {
    const clitest::Dff d = ReadDff(root_ / "out" / "Mixed" / name);
    ASSERT_TRUE(d.ok) << name;
    EXPECT_EQ(d.sampleRate, 48000u * 64);
    EXPECT_EQ(d.bytesPerChannel, 9600u * 64 / 8);
  }
}

// A FLAC image and its sheet in a folder: three tracks, named and tagged
// from the sheet, whose sound data concatenated is the image's conversion.
TEST_F(Albums, ACueSheetImageConvertsIntoTaggedTracks) {
  if (clitest::FindProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  MakeAlbum({44100});
  fs::create_directories(root_ / "rip" / "Live");
  const std::string image = (root_ / "rip" / "Live" / "image.flac").string();
  ASSERT_EQ(clitest::RunProcess({clitest::FindProgram("ffmpeg"), "-v", "error", "-i",
                                  (root_ / "whole" / "whole.wav").string(), image},
                                 dir_.path())
                .exitCode,
            0);
  testing::WriteText(root_ / "rip" / "Live" / "image.cue",
                     "\xEF\xBB\xBFREM GENRE Jazz\nREM DATE 1998\nPERFORMER \"The Trio\"\n"
                     "TITLE \"Live at the Hall\"\nFILE \"image.flac\" WAVE\n"
                     "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
                     "  TRACK 02 AUDIO\n    TITLE \"Blue/Green\"\n    PERFORMER \"Guest\"\n"
                     "    INDEX 00 00:00:20\n    INDEX 01 00:00:25\n"
                     "  TRACK 03 AUDIO\n    TITLE \"Encore\"\n    INDEX 01 00:00:50\n");
  const ProcessResult r = Convert({(root_ / "rip").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "のトラックとして変換します"), 1) << r.err;
  const fs::path out = root_ / "out" / "rip" / "Live";
  const std::vector<std::string> names = {"01 Intro_DSD64.dff", "02 Blue_Green_DSD64.dff",
                                          "03 Encore_DSD64.dff"};
  EXPECT_EQ(clitest::FileNames(out), names);
  const uint64_t frames[3] = {25 * 588, 25 * 588, 44100 - 50 * 588};
  const ProcessResult imageAlone = Convert({image});
  ASSERT_EQ(imageAlone.exitCode, 0) << imageAlone.err;
  const clitest::Dff reference = ReadDff(root_ / "out" / "image_DSD64.dff");
  ASSERT_TRUE(reference.ok);
  std::vector<uint8_t> joined;
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> data = SoundData(out / names[std::size_t(i)]);
    EXPECT_EQ(data.size(), 2 * frames[i] * 64 / 8) << names[std::size_t(i)];
    joined.insert(joined.end(), data.begin(), data.end());
  }
  EXPECT_TRUE(joined == reference.data);

  if (testing::MutagenPython().empty()) GTEST_SKIP() << "no mutagen: the tracks' tags not read back";
  std::multimap<std::string, std::string> tags;
  ASSERT_TRUE(testing::MutagenDump(dir_.path().string(), "dff", (out / names[1]).string(), tags));
  EXPECT_EQ(testing::One(tags, "TIT2"), "Blue/Green");
  EXPECT_EQ(testing::One(tags, "TPE1"), "Guest");
  EXPECT_EQ(testing::One(tags, "TALB"), "Live at the Hall");
  EXPECT_EQ(testing::One(tags, "TPE2"), "The Trio");
  EXPECT_EQ(testing::One(tags, "TRCK"), "2/3");
  EXPECT_EQ(testing::One(tags, "TCON"), "Jazz");
}

TEST_F(Albums, ABadSheetIsRefusedWithItsLine) {
  MakeAlbum({4410});
  fs::copy_file(root_ / "whole" / "whole.wav", root_ / "whole" / "a.wav");
  testing::WriteText(root_ / "whole" / "bad.cue",
                     "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                     " TRACK 02 AUDIO\n  INDEX 01 00:00:90\n");
  const ProcessResult r = Convert({(root_ / "whole" / "bad.cue").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("5行目: 時刻が正しくありません"), std::string::npos) << r.err;

  // A sheet refused for an index beyond its file takes nothing: its image,
  // found beside it in a folder, is converted as a file of its own.
  testing::WriteText(root_ / "whole" / "bad.cue",
                     "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                     " TRACK 02 AUDIO\n  INDEX 01 00:09:00\n");
  const ProcessResult folder = Convert({(root_ / "whole").string()});
  EXPECT_EQ(folder.exitCode, 1) << folder.err;
  EXPECT_EQ(Count(folder.err, "のトラックとして変換します"), 0) << folder.err;
  EXPECT_TRUE(fs::exists(root_ / "out" / "whole" / "a_DSD64.dff")) << folder.err;
}

}  // namespace
}  // namespace tolvane
