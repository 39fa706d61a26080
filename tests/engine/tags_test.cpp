// Tags: what is read from each kind of source (files tagged by ffmpeg), and
// the ID3v2 tag they become, read back by mutagen.
#include "engine/sources/tags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/mutagen_reader.h"
#include "support/temp_dir_test.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::HaveFfmpeg;
using testing::Hex;
using testing::MutagenDump;
using testing::MutagenPython;
using testing::One;
using testing::ReadBytes;
using testing::WriteFileBytes;

// The title holds characters outside Latin-1, so a tag of version 2.3 can carry it only as UTF-16.
// The encoding check in RenderedTagReadsBackInMutagen depends on that.
const char* const kTitle = "夜想曲 第2番";

// These values serve both as input to RenderId3v2 and as the expected result of ReadTags. The Meta
// list in ReadsTheTagsOfEveryKindOfSource spells out the same texts, so the two must change
// together. Plain ASCII fields stand beside Japanese ones so that both text encodings occur in one
// tag.
TrackTags FullTags(const std::vector<uint8_t>& cover) {
  TrackTags t;
  t.title = kTitle;
  t.artist = "Ensemble Hoshi";
  t.album = "静かな夜";
  t.albumArtist = "Various";
  t.track = "3/12";
  t.disc = "1/2";
  t.date = "2021-05-03";
  t.genre = "Jazz";
  t.comment = "録音: 2020年";
  t.coverMimeType = "image/png";
  t.cover = cover;
  return t;
}

class TagsTest : public testing::TempDirTest {
 protected:
  TagsTest() : TempDirTest("tolvane-tags") {}

  // ASSERT_EQ may only stand in a function returning void. A failed command ends Run alone:
  // Picture and Source still return their path, and the test goes on with the failure recorded.
  void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // An 8x8 PNG of one colour, made by ffmpeg.
  std::string Picture(const std::string& colour) {
    std::string p = Path(colour + ".png");
    // The lavfi colour source has no end of its own, so -frames:v 1 is what makes ffmpeg stop.
    Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=" + colour +
        ":s=8x8 -frames:v 1 '" + p + "'");
    return p;
  }

  // A tenth of a second of tone encoded with args (tags included).
  std::string Source(const std::string& name, const std::string& inputs,
                     const std::string& args) {
    std::string p = Path(name);
    // ffmpeg ties options to the file that follows them, so the order matters: the tone is input
    // 0, files named in `inputs` become 1, 2 and so on, and `args` apply to the output. The sine
    // source is mono, hence -ac 2. The extension of `name` picks the container unless args say
    // otherwise.
    Run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "\"sine=frequency=997:sample_rate=44100:duration=0.1\" " + inputs + " -ac 2 " +
        args + " '" + p + "'");
    return p;
  }

  std::multimap<std::string, std::string> Dump(const std::string& kind,
                                                const std::string& path) {
    std::multimap<std::string, std::string> m;
    // EXPECT rather than ASSERT, because this function returns a value. After a failed dump the
    // caller still gets the map and its own checks run on it.
    EXPECT_TRUE(MutagenDump(dir_, kind, path, m)) << path;
    return m;
  }

  std::string dir_;
};

// Quoted ffmpeg -metadata options.
std::string Meta(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string s;
  // Each option begins with a space, so the result can be appended straight to other arguments:
  // track and 7 give " -metadata track='7'". The shell sees the single quotes, so a value must not
  // contain one itself.
  for (const auto& [key, value] : fields) s += std::string(" -metadata ") + key + "='" + value + "'";
  return s;
}

// A Vorbis comment METADATA_BLOCK_PICTURE value: the FLAC picture block in
// base64, which is how Ogg files carry pictures.
std::string OggPictureField(const std::vector<uint8_t>& png, uint32_t type) {
  std::vector<uint8_t> block;
  auto be32 = [&](uint32_t v) {
    // Most significant byte first, as FLAC blocks have it: 300 is 0x12C and becomes 00 00 01 2C.
    for (int i = 3; i >= 0; --i) block.push_back(uint8_t(v >> (8 * i)));
  };
  const std::string mime = "image/png";
  be32(type);
  be32(uint32_t(mime.size()));
  block.insert(block.end(), mime.begin(), mime.end());
  be32(0);  // description
  // Width and height, matching the 8x8 files that Picture makes, then 24 bits per pixel and 0 for
  // an image without a palette. With the MIME text of 9 bytes, 41 bytes stand before the picture
  // data.
  be32(8);
  be32(8);
  be32(24);
  be32(0);
  be32(uint32_t(png.size()));
  block.insert(block.end(), png.begin(), png.end());
  static const char* alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make four characters of six bits each. A short last group is filled with zero bits
  // and padded with '=': a single byte 0x01 gives v = 0x010000, indices 0 and 16, and so "AQ==".
  for (size_t i = 0; i < block.size(); i += 3) {
    uint32_t v = uint32_t(block[i]) << 16;
    if (i + 1 < block.size()) v |= uint32_t(block[i + 1]) << 8;
    if (i + 2 < block.size()) v |= block[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < block.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < block.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

TEST(Id3v2Rendering, EmptyTagsRenderNothingAndAnyFieldRendersATag) {
  EXPECT_TRUE(RenderId3v2(TrackTags{}).empty());
  TrackTags onlyCover;
  onlyCover.cover = {1, 2, 3};
  TrackTags onlyDisc;
  onlyDisc.disc = "2";
  for (const TrackTags& t : {onlyCover, onlyDisc, FullTags({0x89, 'P', 'N', 'G'})}) {
    EXPECT_FALSE(t.empty());
    const std::vector<uint8_t> tag = RenderId3v2(t);
    // The explicit length 5 is needed because the text ends in a zero byte, at which a plain C
    // string would stop.
    ASSERT_GE(tag.size(), 10u);
    // "ID3", version 2.3.0, no flags, then the syncsafe size of the rest.
    EXPECT_EQ(std::string(tag.begin(), tag.begin() + 5), std::string("ID3\x03\x00", 5));
    EXPECT_EQ(tag[5], 0);
    // A syncsafe size has seven bits per byte with the top bit clear, and leaves out the ten
    // header bytes. Bytes 00 00 02 01 mean 2 * 128 + 1 = 257, for a tag of 267 bytes in all.
    uint32_t size = 0;
    for (int i = 6; i < 10; ++i) {
      EXPECT_LT(tag[i], 0x80);
      size = (size << 7) | tag[i];
    }
    EXPECT_EQ(size + 10, tag.size());
  }
}

TEST_F(TagsTest, RenderedTagReadsBackInMutagen) {
  if (MutagenPython().empty()) GTEST_SKIP() << "python3-mutagen is not installed";
  std::vector<uint8_t> png(300);
  // The product wraps at 256 and 7 is odd, so the first 256 entries run through every byte value.
  // Zero and 0xFF thus occur inside the picture, and a writer or reader that treated them
  // specially would fail the comparison. Only the first byte resembles a PNG.
  for (size_t i = 0; i < png.size(); ++i) png[i] = uint8_t(i * 7);
  png[0] = 0x89;
  const std::string p = Path("tag.id3");
  WriteFileBytes(p, RenderId3v2(FullTags(png)));

  auto m = Dump("id3", p);
  EXPECT_EQ(One(m, "version"), "2.3");
  EXPECT_EQ(One(m, "TIT2"), kTitle);
  EXPECT_EQ(One(m, "enc.TIT2"), "1");  // UTF-16: 2.3 has no UTF-8
  EXPECT_EQ(One(m, "TPE1"), "Ensemble Hoshi");
  EXPECT_EQ(One(m, "enc.TPE1"), "0");  // Latin-1 where it suffices
  EXPECT_EQ(One(m, "TALB"), "静かな夜");
  EXPECT_EQ(One(m, "TPE2"), "Various");
  EXPECT_EQ(One(m, "TRCK"), "3/12");
  EXPECT_EQ(One(m, "TPOS"), "1/2");
  // 2.3 dates: the year, and day and month as DDMM.
  EXPECT_EQ(One(m, "TYER"), "2021");
  // 2021-05-03 is the third of May, so day 03 comes before month 05.
  EXPECT_EQ(One(m, "TDAT"), "0305");
  // TDRC is the date frame of ID3v2.4 and has no place in a 2.3 tag.
  EXPECT_EQ(One(m, "TDRC"), "<absent>");
  EXPECT_EQ(One(m, "TCON.genres"), "Jazz");
  EXPECT_EQ(One(m, "COMM"), "eng||録音: 2020年");
  // The 3 is the ID3 picture type for a front cover.
  EXPECT_EQ(One(m, "APIC"), "image/png|3|" + Hex(png));
}

// What each kind of source gives; "" for a field the kind cannot carry or
// ffmpeg does not write there.
TEST_F(TagsTest, ReadsTheTagsOfEveryKindOfSource) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Two colours give two different files, so comparing bytes tells which picture was taken.
  const std::string red = Picture("red"), blue = Picture("blue");
  const std::vector<uint8_t> redPng = ReadBytes(red), bluePng = ReadBytes(blue);
  const std::string all = Meta({{"title", kTitle}, {"artist", "Ensemble Hoshi"},
                                {"album", "静かな夜"}, {"album_artist", "Various"},
                                {"track", "3/12"}, {"disc", "1/2"},
                                {"date", "2021-05-03"}, {"genre", "Jazz"},
                                {"comment", "録音: 2020年"}});
  const std::string pic = "-i '" + red + "'";
  // Copying the video stream keeps the PNG bytes as they are, which lets the cover be compared
  // with the file itself. ffmpeg takes the picture type from the stream's comment, as `front` sets
  // it.
  const std::string attach = " -map 0:a -map 1:v -c:v copy -disposition:v attached_pic";
  const std::string front = attach + " -metadata:s:v comment='Cover (front)'";

  TrackTags full = FullTags(redPng);
  TrackTags info = full;  // RIFF INFO: no album artist, disc or picture
  info.albumArtist = info.disc = info.coverMimeType = "";
  info.cover.clear();
  TrackTags noCover = full;
  noCover.coverMimeType = "";
  noCover.cover.clear();
  TrackTags opus = noCover;
  opus.coverMimeType = "image/png";
  opus.cover = bluePng;

  // The AIFF case needs -write_id3v2 1 since ffmpeg leaves that tag out by default. The Opus case
  // has no picture input: its cover arrives only through the comment field built by
  // OggPictureField.
  const struct {
    std::string name, inputs, args;
    TrackTags want;
  } cases[] = {
      {"t.flac", pic, front + all, full},
      // The picture is not marked front cover: taken as the first one.
      {"t23.mp3", pic, attach + " -id3v2_version 3" + all, full},
      {"t24.mp3", pic, attach + " -id3v2_version 4" + all, full},
      {"info.wav", "", all, info},
      {"t.aiff", pic, attach + " -write_id3v2 1" + all, full},
      {"t.ogg", "", " -c:a libvorbis" + all, noCover},
      {"t.opus", "", " -c:a libopus" + all +
           " -metadata METADATA_BLOCK_PICTURE=" + OggPictureField(bluePng, 3), opus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackTags got = ReadTags(Source(c.name, c.inputs, c.args));
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.artist, c.want.artist);
    EXPECT_EQ(got.album, c.want.album);
    EXPECT_EQ(got.albumArtist, c.want.albumArtist);
    EXPECT_EQ(got.track, c.want.track);
    EXPECT_EQ(got.disc, c.want.disc);
    EXPECT_EQ(got.date, c.want.date);
    EXPECT_EQ(got.genre, c.want.genre);
    EXPECT_EQ(got.comment, c.want.comment);
    EXPECT_EQ(got.coverMimeType, c.want.coverMimeType);
    // On a mismatch only the size is printed, not the picture's bytes.
    EXPECT_TRUE(got.cover == c.want.cover) << got.cover.size();
  }
}

// A WAV with both: the "id3 " chunk wins, INFO fills what it lacks. The ID3
// tag is the one ffmpeg wrote at the start of an MP3.
TEST_F(TagsTest, WavIdChunkWinsOverInfoFieldByField) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string mp3 = Source("id3.mp3", "", Meta({{"title", kTitle}, {"album_artist", "Various"},
                                                       {"disc", "1/2"}}));
  const std::vector<uint8_t> bytes = ReadBytes(mp3);
  ASSERT_GT(bytes.size(), 10u);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
  // The same syncsafe size as in a rendered tag, plus the ten header bytes: 00 00 01 2C gives 128
  // + 44 + 10 = 182. The check above for more than ten bytes must come first, since bytes 6 to 9
  // are read here.
  const size_t tagSize = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  const std::vector<uint8_t> id3(bytes.begin(), bytes.begin() + std::ptrdiff_t(tagSize));

  std::vector<uint8_t> list = {'I', 'N', 'F', 'O'};
  for (const auto& [id, text] : {std::pair<std::string, std::string>{"INAM", "Info title"},
                                 {"IART", "Info artist"}}) {
    list.insert(list.end(), id.begin(), id.end());
    // The size counts the closing zero but not the pad byte that keeps chunks at even offsets.
    // "Info title" takes 11 bytes and gets a pad, "Info artist" takes 12 and gets none.
    testing::PutLE(list, text.size() + 1, 4);
    list.insert(list.end(), text.begin(), text.end());
    list.push_back(0);
    if ((text.size() + 1) & 1) list.push_back(0);
  }
  testing::WavSpec spec;
  // INFO is placed ahead of the ID3 chunk, so a reader that simply kept the first title it met
  // would return "Info title" and fail.
  spec.chunksBeforeFmt = {{"LIST", list}};
  spec.chunksBeforeData = {{"id3 ", id3}};
  const std::string wav = Path("both.wav");
  testing::WriteFileBytes(wav, testing::BuildWav(spec, std::vector<uint8_t>(400, 0)));

  const TrackTags t = ReadTags(wav);
  // The title is in both chunks and must come from ID3. The artist is only in INFO, the album
  // artist and disc only in ID3.
  EXPECT_EQ(t.title, kTitle);
  EXPECT_EQ(t.artist, "Info artist");
  EXPECT_EQ(t.albumArtist, "Various");
  EXPECT_EQ(t.disc, "1/2");
}

TEST_F(TagsTest, TakesTheFrontCoverElseTheFirstPicture) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string red = Picture("red"), blue = Picture("blue");
  // Blue is input 1 and so picture stream 0, red is input 2 and picture stream 1. Red is therefore
  // expected only where the second picture is marked as front cover, and blue where neither is.
  const std::string two = "-i '" + blue + "' -i '" + red + "'";
  const std::string maps = " -map 0:a -map 1:v -map 2:v -c:v copy -disposition:v attached_pic";
  const struct {
    std::string name, args;
    std::vector<uint8_t> want;
  } cases[] = {
      {"front-second.flac", maps + " -metadata:s:v:0 comment='Cover (back)'"
                                   " -metadata:s:v:1 comment='Cover (front)'", ReadBytes(red)},
      {"none-front.flac", maps + " -metadata:s:v:0 comment='Cover (back)'"
                                 " -metadata:s:v:1 comment='Artist/performer'", ReadBytes(blue)},
      {"front-second.mp3", maps + " -metadata:s:v:0 comment='Cover (back)'"
                                  " -metadata:s:v:1 comment='Cover (front)'", ReadBytes(red)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackTags got = ReadTags(Source(c.name, two, c.args));
    EXPECT_EQ(got.coverMimeType, "image/png");
    EXPECT_TRUE(got.cover == c.want);
  }
}

TEST_F(TagsTest, AnUntaggedSourceGivesEmptyTagsAndNoTag) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  testing::WavSpec spec;
  const std::string wav = Path("plain.wav");
  testing::WriteFileBytes(wav, testing::BuildWav(spec, std::vector<uint8_t>(400, 0)));
  // ffmpeg still writes its encoder name, which is no field of ours.
  for (const std::string& p : {wav, Source("plain.flac", "", "-map_metadata -1"),
                               Source("plain.mp3", "", "-map_metadata -1"),
                               Path("missing.flac")}) {
    SCOPED_TRACE(p);
    // ReadTags returns only tags, no status, so the missing file gives the same empty result as an
    // untagged one.
    const TrackTags t = ReadTags(p);
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(RenderId3v2(t).empty());
  }
}

// A source's tags carried through to the rendered tag, read by mutagen.
TEST_F(TagsTest, SourceTagsSurviveIntoTheRenderedTag) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  if (MutagenPython().empty()) GTEST_SKIP() << "python3-mutagen is not installed";
  const std::string red = Picture("red");
  const std::string meta = Meta({{"title", kTitle}, {"artist", "Ensemble Hoshi"},
                                 {"album", "静かな夜"}, {"track", "7"}});
  for (const char* name : {"s.flac", "s.mp3"}) {
    SCOPED_TRACE(name);
    const std::string src = Source(name, "-i '" + red + "'",
                                   "-map 0:a -map 1:v -c:v copy -disposition:v attached_pic" + meta);
    const std::string p = Path(std::string(name) + ".id3");
    WriteFileBytes(p, RenderId3v2(ReadTags(src)));
    auto m = Dump("id3", p);
    EXPECT_EQ(One(m, "TIT2"), kTitle);
    EXPECT_EQ(One(m, "TPE1"), "Ensemble Hoshi");
    EXPECT_EQ(One(m, "TALB"), "静かな夜");
    // A track number without a total stays a bare number, with no slash added.
    EXPECT_EQ(One(m, "TRCK"), "7");
    EXPECT_EQ(One(m, "APIC"), "image/png|3|" + Hex(ReadBytes(red)));
  }
}

}  // namespace
}  // namespace tolvane
