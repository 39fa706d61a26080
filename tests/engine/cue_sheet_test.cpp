// The CUE sheet reader: what real rips hold (pregaps, several files, quoted
// and bare words, CRLF, a BOM, Shift_JIS and CP1252 text), the ranges that
// follow from the indexes, and every malformed sheet refused with its line.
#include "engine/sources/cue_sheet.h"

#include <gtest/gtest.h>

#include "support/text_encoding.h"

#include <string>
#include <vector>

namespace tolvane {
namespace {

using testing::FromUtf8;

const std::string kSheet =
    "REM GENRE \"Jazz\"\r\n"
    "REM DATE 1999\r\n"
    "REM COMMENT \"ExactAudioCopy\"\r\n"
    "PERFORMER \"夜の楽団\"\r\n"
    "TITLE \"ライヴ・アット・ホール\"\r\n"
    "FILE \"image.flac\" WAVE\r\n"
    "  TRACK 01 AUDIO\r\n"
    "    TITLE \"序曲\"\r\n"
    "    PERFORMER \"夜の楽団\"\r\n"
    "    INDEX 01 00:00:00\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    TITLE \"Café/Bar\"\r\n"
    "    FLAGS DCP\r\n"
    "    INDEX 00 00:01:50\r\n"
    "    INDEX 01 00:02:00\r\n"
    "  TRACK 03 AUDIO\r\n"
    "    TITLE Finale\r\n"
    "    INDEX 01 00:03:10\r\n";

TEST(CueSheet, ReadsTheSheetOfARealRip) {
  const CueParseResult r = ParseCueSheet(kSheet);
  ASSERT_TRUE(r) << int(r.error) << " at line " << r.line;
  const CueSheet& s = r.sheet;
  EXPECT_EQ(s.title, "ライヴ・アット・ホール");
  EXPECT_EQ(s.performer, "夜の楽団");
  EXPECT_EQ(s.date, "1999");
  EXPECT_EQ(s.genre, "Jazz");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "image.flac");
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0].title, "序曲");
  EXPECT_EQ(s.tracks[0].performer, "夜の楽団");
  EXPECT_EQ(s.tracks[1].title, "Café/Bar");
  EXPECT_EQ(s.tracks[1].performer, "");
  EXPECT_EQ(s.tracks[2].title, "Finale");
  EXPECT_EQ(s.tracks[1].index01, 2u * 75);
  ASSERT_TRUE(s.tracks[1].index00.has_value());
  EXPECT_EQ(*s.tracks[1].index00, 75u + 50);
  EXPECT_EQ(s.tracks[2].index01, 3u * 75 + 10);
  EXPECT_EQ(s.tracks[2].number, 3);
}

// The same sheet stored as a real rip may store it: with a byte-order mark,
// in Shift_JIS (Japanese titles) and in CP1252 (accented Latin titles), each
// read back as the same UTF-8 text, by detection and when named.
TEST(CueSheet, ReadsEveryEncodingRipsUse) {
  const std::string latin =
      "TITLE \"Chansons d'été\"\nFILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  TITLE \"Déjà vu\"\n"
      "  INDEX 01 00:00:00\n TRACK 02 AUDIO\n  TITLE \"Noël à Besançon\"\n  INDEX 01 01:00:00\n";
  struct Case {
    const char* what;
    std::string bytes;
    CueEncoding given;
    std::string album, second;
    CueEncoding read;
  };
  const std::vector<Case> cases = {
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + kSheet, CueEncoding::kDetect, "ライヴ・アット・ホール",
       "Café/Bar", CueEncoding::kUtf8},
      {"Shift_JIS detected", FromUtf8(kSheet.substr(0, kSheet.find("  TRACK 02")) +
                                          "  TRACK 02 AUDIO\r\n    TITLE \"終曲の前に\"\r\n"
                                          "    INDEX 01 00:02:00\r\n",
                                      "CP932"),
       CueEncoding::kDetect, "ライヴ・アット・ホール", "終曲の前に", CueEncoding::kShiftJis},
      {"CP1252 detected", FromUtf8(latin, "CP1252"), CueEncoding::kDetect, "Chansons d'été",
       "Noël à Besançon", CueEncoding::kCp1252},
      {"CP1252 named", FromUtf8(latin, "CP1252"), CueEncoding::kCp1252, "Chansons d'été",
       "Noël à Besançon", CueEncoding::kCp1252},
      {"UTF-16 with BOM", "\xFF\xFE" + FromUtf8(latin, "UTF-16LE"), CueEncoding::kDetect,
       "Chansons d'été", "Noël à Besançon", CueEncoding::kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CueParseResult r = ParseCueSheet(c.bytes, c.given);
    ASSERT_TRUE(r) << int(r.error) << " at line " << r.line;
    EXPECT_EQ(r.sheet.title, c.album);
    ASSERT_EQ(r.sheet.tracks.size(), 2u + (c.album == "ライヴ・アット・ホール" && c.second == "Café/Bar"));
    EXPECT_EQ(r.sheet.tracks[1].title, c.second);
    EXPECT_EQ(r.sheet.encoding, c.read);
  }
}

// Every malformed sheet names the line where it goes wrong.
TEST(CueSheet, MalformedSheetsAreRefusedWithTheirLine) {
  const std::string head = "FILE \"a.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
  struct Case {
    const char* what;
    std::string text;
    CueError error;
    int line;
  };
  const std::vector<Case> cases = {
      {"track before any file", "TRACK 01 AUDIO\n  INDEX 01 00:00:00\n", CueError::kTrackOutsideFile, 1},
      {"index outside a track", "FILE \"a.wav\" WAVE\nINDEX 01 00:00:00\n", CueError::kIndexOutsideTrack, 2},
      {"seconds out of range", head + "  TRACK 02 AUDIO\n    INDEX 01 00:60:00\n", CueError::kBadTimestamp, 5},
      {"frames out of range", head + "  TRACK 02 AUDIO\n    INDEX 01 00:01:75\n", CueError::kBadTimestamp, 5},
      {"not a time", head + "  TRACK 02 AUDIO\n    INDEX 01 1:2\n", CueError::kBadTimestamp, 5},
      {"letters in a time", head + "  TRACK 02 AUDIO\n    INDEX 01 00:0x:00\n", CueError::kBadTimestamp, 5},
      {"overlapping indexes", head + "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n", CueError::kOverlap, 5},
      {"index going back", head + "  TRACK 02 AUDIO\n    INDEX 00 00:05:00\n    INDEX 01 00:04:00\n",
       CueError::kOverlap, 6},
      {"track numbers not rising", head + "  TRACK 01 AUDIO\n    INDEX 01 00:05:00\n",
       CueError::kBadTrackNumber, 4},
      {"track number 100", head + "  TRACK 100 AUDIO\n    INDEX 01 00:05:00\n", CueError::kBadTrackNumber, 4},
      {"track without INDEX 01", head + "  TRACK 02 AUDIO\n    INDEX 00 00:05:00\n  TRACK 03 AUDIO\n"
                                        "    INDEX 01 00:06:00\n", CueError::kNoIndex01, 4},
      {"last track without INDEX 01", head + "  TRACK 02 AUDIO\n", CueError::kNoIndex01, 4},
      {"file without a name", "FILE\n", CueError::kBadCommand, 1},
      {"no tracks", "TITLE \"x\"\nFILE \"a.wav\" WAVE\n", CueError::kNoTracks, 2},
      {"not text in UTF-8", std::string("TITLE \"\xC3\x28\"\n") + head, CueError::kNotText, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CueEncoding encoding =
        c.error == CueError::kNotText ? CueEncoding::kUtf8 : CueEncoding::kDetect;
    const CueParseResult r = ParseCueSheet(c.text, encoding);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.line, c.line);
  }
}

// Ranges of the stream of the sheet's files: a pregap belongs to the track
// before it, a hidden first pregap to the first track, the last track runs to
// the end, and a pregap at the end of one file goes with the track before it
// while the track itself starts in the next file.
TEST(CueSheet, TrackRangesFollowTheIndexes) {
  const CueParseResult one = ParseCueSheet(
      "FILE \"a.flac\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:33\n TRACK 02 AUDIO\n"
      "  INDEX 00 00:01:50\n  INDEX 01 00:02:00\n TRACK 03 AUDIO\n  INDEX 01 00:03:10\n");
  ASSERT_TRUE(one);
  const std::vector<CueTrackRange> r = CueTrackRanges(one.sheet, {44100 * 5}, 44100);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].begin, 0u);
  EXPECT_EQ(r[0].end, 2u * 44100);
  EXPECT_EQ(r[1].begin, 2u * 44100);
  EXPECT_EQ(r[1].end, 3u * 44100 + 10 * 588);
  EXPECT_EQ(r[2].end, 5u * 44100);

  const CueParseResult two = ParseCueSheet(
      "FILE \"1.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n"
      "  INDEX 00 00:04:00\nFILE \"2.wav\" WAVE\n  INDEX 01 00:00:00\n TRACK 03 AUDIO\n"
      "  INDEX 01 00:01:00\n");
  ASSERT_TRUE(two) << int(two.error) << " line " << two.line;
  EXPECT_EQ(two.sheet.tracks[1].file, 1u);
  const std::vector<CueTrackRange> t = CueTrackRanges(two.sheet, {48000 * 5, 48000 * 3}, 48000);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].end, 5u * 48000);  // the pregap of track 2 included
  EXPECT_EQ(t[1].begin, 5u * 48000);
  EXPECT_EQ(t[1].end, 6u * 48000);
  EXPECT_EQ(t[2].end, 8u * 48000);

  // An index beyond its file's audio: refused, naming the track.
  std::size_t bad = 99;
  EXPECT_TRUE(CueTrackRanges(one.sheet, {44100 * 3}, 44100, &bad).empty());
  EXPECT_EQ(bad, 2u);
  // A rate that is no multiple of 75 cannot place CD frames.
  EXPECT_TRUE(CueTrackRanges(one.sheet, {44100 * 5}, 44101).empty());
}

TEST(CueSheet, TrackFileNamesAreSafeForTheFileSystem) {
  CueTrack t;
  t.number = 7;
  EXPECT_EQ(CueTrackFileName(t, 200), "07");
  t.title = "AC/DC: Live\tat \x01 the end...";
  EXPECT_EQ(CueTrackFileName(t, 200), "07 AC_DC: Live_at _ the end");
  t.title = "日本語のとても長い題名";
  // Cut at a character boundary, never inside one.
  const std::string cut = CueTrackFileName(t, 10);
  EXPECT_EQ(cut, "07 日本");
}

// The sheet's fields win; the image's own tags fill what the sheet lacks,
// and its cover goes with every track.
TEST(CueSheet, TrackTagsComeFromTheSheetThenTheImage) {
  const CueParseResult r = ParseCueSheet(kSheet);
  ASSERT_TRUE(r);
  TrackTags image;
  image.title = "Whole image";
  image.artist = "Image artist";
  image.album = "Image album";
  image.genre = "Image genre";
  image.comment = "ripped";
  image.cover = {1, 2, 3};
  image.coverMimeType = "image/png";
  const TrackTags second = CueTrackTags(r.sheet, 1, image);
  EXPECT_EQ(second.title, "Café/Bar");
  EXPECT_EQ(second.artist, "夜の楽団");  // the disc's performer: the track has none
  EXPECT_EQ(second.album, "ライヴ・アット・ホール");
  EXPECT_EQ(second.albumArtist, "夜の楽団");
  EXPECT_EQ(second.track, "2/3");
  EXPECT_EQ(second.date, "1999");
  EXPECT_EQ(second.genre, "Jazz");
  EXPECT_EQ(second.comment, "ripped");
  EXPECT_EQ(second.cover, (std::vector<uint8_t>{1, 2, 3}));

  const CueParseResult bare = ParseCueSheet("FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  ASSERT_TRUE(bare);
  const TrackTags first = CueTrackTags(bare.sheet, 0, image);
  EXPECT_EQ(first.title, "Whole image");
  EXPECT_EQ(first.artist, "Image artist");
  EXPECT_EQ(first.album, "Image album");
  EXPECT_EQ(first.genre, "Image genre");
  EXPECT_EQ(first.track, "1/1");
}

}  // namespace
}  // namespace tolvane
