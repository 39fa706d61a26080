// CUE sheets: one disc image (or a few files) described as tracks.
//
// A parser of the program's own rather than libcue: a refusal must name the
// sheet's line, libcue reports none and keeps its parser state in globals
// (unsafe with files converted in parallel), and the subset real rips use is
// small: REM DATE/GENRE, TITLE, PERFORMER, FILE, TRACK, INDEX, PREGAP.
//
// Track boundaries follow the common rule for splitting images: a track runs
// from its INDEX 01 to the next track's INDEX 01, so a pregap (INDEX 00)
// belongs to the track before it; the audio before the first track's
// INDEX 01 (a hidden first pregap) belongs to the first track, so the tracks
// together hold the whole image. Times are CD frames, 75 to the second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/sources/tags.h"

namespace tolvane {

// What the sheet's text was stored in.
enum class CueEncoding { kDetect, kUtf8, kShiftJis, kCp1252 };

struct CueTrack {
  int number = 0;           // TRACK NN, 1..99
  std::size_t file = 0;     // index into CueSheet::files
  uint64_t index01 = 0;     // INDEX 01 in CD frames from the start of its file
  std::optional<uint64_t> index00;  // INDEX 00 (start of its pregap), when given
  std::string title, performer;     // UTF-8; empty when the sheet has none
  int line = 0;             // the TRACK line, for messages
};

struct CueFile {
  std::string name;  // as written in the sheet (UTF-8), relative to the sheet
  int line = 0;
};

struct CueSheet {
  std::string title, performer, date, genre;  // the disc's, UTF-8
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;  // in the sheet's order, numbers rising
  CueEncoding encoding = CueEncoding::kUtf8;  // what the text was read as
};

enum class CueError {
  kNone,
  kNotText,          // an encoding the text cannot be read in
  kBadCommand,       // a line with a command the sheet needs but cannot parse
  kBadTimestamp,     // MM:SS:FF out of range or malformed
  kTrackOutsideFile, // TRACK before any FILE
  kIndexOutsideTrack,
  kBadTrackNumber,   // not rising, or outside 1..99
  kNoIndex01,        // a track without INDEX 01
  kOverlap,          // an index not after the one before it in the same file
  kNoTracks,
};

struct CueParseResult {
  CueSheet sheet;
  CueError error = CueError::kNone;
  int line = 0;  // the line the error is on (1-based); 0 when none
  explicit operator bool() const { return error == CueError::kNone; }
};

// Parses a sheet's bytes. kDetect takes a byte-order mark, then valid UTF-8,
// then asks a detector whether the text is Shift_JIS or CP1252 (CP1252 when
// it cannot tell).
CueParseResult ParseCueSheet(const std::string& bytes, CueEncoding encoding = CueEncoding::kDetect);

// Samples per CD frame at a sample rate (every admitted rate is a multiple
// of 75); 0 for a rate that is not.
uint64_t SamplesPerCueFrame(uint32_t sampleRate);

// One track as a range of the stream made of the sheet's files one after
// another: [begin, end) in sample frames.
struct CueTrackRange {
  uint64_t begin = 0, end = 0;
};

// The tracks' ranges, given each file's length in sample frames at
// sampleRate. A track ends where the next one's INDEX 01 begins (in its own
// file or a later one); the last ends with the last file. Empty, with
// *badTrack set to the offending track's position, when an index lies
// beyond the end of its file or a track would be empty.
std::vector<CueTrackRange> CueTrackRanges(const CueSheet& sheet,
                                          const std::vector<uint64_t>& fileFrames,
                                          uint32_t sampleRate, std::size_t* badTrack = nullptr);

// A file name made from a track: "<NN> <title>" ("<NN>" alone without a
// title), with '/' and control characters replaced, trailing dots and
// spaces dropped, and cut
// (at a UTF-8 character boundary) to maxBytes.
std::string CueTrackFileName(const CueTrack& track, std::size_t maxBytes);

// A track's tags: the sheet's fields (track TITLE and PERFORMER, the disc's
// TITLE and PERFORMER, REM DATE and GENRE, the track's number of the
// sheet's count), and the image's own tags and cover where the sheet has
// none.
TrackTags CueTrackTags(const CueSheet& sheet, std::size_t track, const TrackTags& image);

}  // namespace tolvane
