/*
 * Turns the bytes of a CUE sheet into tracks, then gives each track its sample range, file name
 * and tags. The bytes first become UTF-8; a line-by-line pass then fills the sheet and stops at
 * the first error, keeping the line it belongs to. The later steps index the sheet's files and
 * tracks directly, so they need a sheet that parsed without error. The ranges also need the length
 * of each file, in the order the sheet names them.
 */
#include "engine/sources/cue_sheet.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tolvane {
namespace {

bool IsValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow, or -1 if it cannot start a
    // character: 0xE3 wants two more, while 0x93 is itself a continuation byte and gives -1.
    const int follow = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // 0xC0 and 0xC1 could only spell ASCII in two bytes, an overlong form that UTF-8 forbids.
    if (follow < 0 || (follow == 1 && c < 0xC2)) return false;
    if (i + std::size_t(follow) >= s.size() && follow > 0) return false;
    for (int k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(s[i + std::size_t(k)]) & 0xC0) != 0x80) return false;
    i += std::size_t(follow) + 1;
  }
  return true;
}

std::optional<std::string> Convert(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return std::nullopt;
  // Room for the worst case, so iconv does not stop for lack of space: one CP932 or CP1252 byte
  // becomes at most three bytes of UTF-8.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* to = out.data();
  std::size_t outLeft = out.size();
  const std::size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  // iconv reports an invalid or incomplete sequence this way; the part converted so far is
  // dropped, not returned.
  if (done == std::size_t(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

CueEncoding Detect(const std::string& bytes) {
  // Plain ASCII passes as well, so the detector is asked only about text that cannot be UTF-8.
  if (IsValidUtf8(bytes)) return CueEncoding::kUtf8;
  uchardet_t detector = uchardet_new();
  CueEncoding found = CueEncoding::kCp1252;
  if (uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(detector);
    std::string name = uchardet_get_charset(detector);
    // Upper case makes the searches below independent of how the detector spells the charset's
    // case.
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name.find("SHIFT_JIS") != std::string::npos || name.find("CP932") != std::string::npos ||
        name.find("SJIS") != std::string::npos)
      found = CueEncoding::kShiftJis;
  }
  uchardet_delete(detector);
  return found;
}

// The sheet as UTF-8, or nothing when it cannot be read as the encoding.
std::optional<std::string> AsUtf8(std::string bytes, CueEncoding& encoding) {
  // A byte-order mark outranks the encoding the caller asked for, and encoding is changed to
  // match.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    encoding = CueEncoding::kUtf8;
    bytes.erase(0, 3);
  } else if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0) {
    encoding = CueEncoding::kUtf8;
    // The mark stays in the bytes: the "UTF-16" converter reads the byte order from it.
    return Convert(bytes, "UTF-16");
  } else if (encoding == CueEncoding::kDetect) {
    encoding = Detect(bytes);
  }
  switch (encoding) {
    case CueEncoding::kShiftJis: return Convert(bytes, "CP932");
    case CueEncoding::kCp1252: return Convert(bytes, "CP1252");
    default: break;
  }
  // UTF-8 that the caller asked for or a mark announced has not been checked yet.
  if (!IsValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

// A line's words; a quoted word keeps its spaces and loses its quotes.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"') {
      // A quote left open runs to the end of the line; i then lands past the end, which ends the
      // loop.
      const std::size_t close = line.find('"', i + 1);
      const std::size_t end = close == std::string::npos ? line.size() : close;
      word = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') word += line[i++];
    }
    words.push_back(word);
  }
  return words;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// MM:SS:FF (minutes may exceed 99) in CD frames.
std::optional<uint64_t> ParseTimestamp(const std::string& text) {
  uint64_t part[3] = {0, 0, 0};
  int which = 0, digits = 0;
  for (char c : text) {
    if (c == ':') {
      // An empty part such as "1::2" and a third colon both end here.
      if (digits == 0 || ++which > 2) return std::nullopt;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      // Six digits per part keep the arithmetic far from overflow.
      if (++digits > 6) return std::nullopt;
      part[which] = part[which] * 10 + uint64_t(c - '0');
    } else {
      return std::nullopt;
    }
  }
  if (which != 2 || digits == 0 || part[1] >= 60 || part[2] >= 75) return std::nullopt;
  // 02:30:37 gives (2 x 60 + 30) x 75 + 37 = 11287 frames.
  return (part[0] * 60 + part[1]) * 75 + part[2];
}

bool ParseTrackNumber(const std::string& text, int& number) {
  // One or two digits are accepted, so "7" and "07" are the same track.
  if (text.empty() || text.size() > 2) return false;
  number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= 99;
}

// The text after a command word (PERFORMER "a b" or PERFORMER a b).
std::string Rest(const std::vector<std::string>& words, std::size_t from) {
  // The words are joined by single spaces, so a run of blanks in unquoted text shrinks to one,
  // while blanks inside quotes survive.
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

class Parser {
 public:
  CueParseResult Run(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && result_.error == CueError::kNone) {
      std::size_t end = text.find_first_of("\r\n", at);
      if (end == std::string::npos) end = text.size();
      ++line_;
      // Blank lines are counted before they are skipped, so reported numbers match the sheet as an
      // editor shows it.
      Line(Words(text.substr(at, end - at)));
      if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
        ++end;
      at = end + 1;
    }
    // No TRACK or FILE follows the last track, so its missing INDEX 01 can only be noticed here.
    if (result_.error == CueError::kNone) FinishTrack();
    if (result_.error == CueError::kNone && result_.sheet.tracks.empty())
      Fail(CueError::kNoTracks, line_ > 0 ? line_ : 1);
    return result_;
  }

 private:
  void Fail(CueError error, int line) {
    // The first error stands, with its line; a later one must not replace it.
    if (result_.error != CueError::kNone) return;
    result_.error = error;
    result_.line = line;
  }

  void Line(const std::vector<std::string>& w) {
    if (w.empty()) return;
    const std::string command = Upper(w[0]);
    CueSheet& sheet = result_.sheet;
    // Null outside a track, which sends TITLE and PERFORMER to the disc. The pointer goes stale
    // once a track is added to the vector, so it must not be used after that.
    CueTrack* track = inTrack_ ? &sheet.tracks.back() : nullptr;
    if (command == "REM") {
      if (w.size() >= 3 && Upper(w[1]) == "DATE") sheet.date = Rest(w, 2);
      if (w.size() >= 3 && Upper(w[1]) == "GENRE") sheet.genre = Rest(w, 2);
    } else if (command == "TITLE" || command == "PERFORMER") {
      std::string& field = command == "TITLE" ? (track ? track->title : sheet.title)
                                              : (track ? track->performer : sheet.performer);
      field = Rest(w, 1);
    } else if (command == "FILE") {
      if (w.size() < 2 || w[1].empty()) return Fail(CueError::kBadCommand, line_);
      // A track whose pregap ends one file goes on in the next: its INDEX 01
      // is there.
      if (!(inTrack_ && !has01_ && track->index00)) FinishTrack();
      sheet.files.push_back({w[1], line_});
      // Times start again from zero in each file, so the rising-order check must too.
      lastIndex_.reset();
    } else if (command == "TRACK") {
      int number = 0;
      if (sheet.files.empty()) return Fail(CueError::kTrackOutsideFile, line_);
      if (w.size() < 2 || !ParseTrackNumber(w[1], number) ||
          (!sheet.tracks.empty() && number <= sheet.tracks.back().number))
        return Fail(CueError::kBadTrackNumber, line_);
      // Closes the track before, which may fail with that track's own line rather than this one.
      // It must come before the push, because it looks at the last track in the list.
      FinishTrack();
      if (result_.error != CueError::kNone) return;
      CueTrack t;
      t.number = number;
      // The most recent FILE; an INDEX 01 found after another FILE moves it on.
      t.file = sheet.files.size() - 1;
      t.line = line_;
      sheet.tracks.push_back(t);
      inTrack_ = true;
      has01_ = false;
    } else if (command == "INDEX") {
      if (!track) return Fail(CueError::kIndexOutsideTrack, line_);
      int number = -1;
      // The number may have one or two characters and must start with a digit; an empty quoted
      // word fails the digit test.
      if (w.size() < 3 || w[1].size() > 2 || !std::isdigit(static_cast<unsigned char>(w[1][0])))
        return Fail(CueError::kBadCommand, line_);
      number = std::atoi(w[1].c_str());
      const std::optional<uint64_t> at = ParseTimestamp(w[2]);
      if (!at) return Fail(CueError::kBadTimestamp, line_);
      // Indexes of one file rise strictly: two tracks cannot share audio.
      if (lastIndex_ && *at <= *lastIndex_) return Fail(CueError::kOverlap, line_);
      // index00 is left as it was, so for such a track it counts from the start of the earlier
      // file, not of track->file.
      if (track->file != sheet.files.size() - 1 && number == 1)
        track->file = sheet.files.size() - 1;  // its pregap was in the file before
      // Indexes above 1 are not stored, but they still take part in the order check.
      lastIndex_ = *at;
      if (number == 0) track->index00 = *at;
      if (number == 1) {
        track->index01 = *at;
        has01_ = true;
      }
    }
    // Everything else (CATALOG, ISRC, FLAGS, PREGAP, POSTGAP, SONGWRITER,
    // CDTEXTFILE, other REM lines) does not change where tracks are.
  }

  void FinishTrack() {
    // The error points at the TRACK line, since the line being read belongs to what comes next.
    if (inTrack_ && !has01_) Fail(CueError::kNoIndex01, result_.sheet.tracks.back().line);
    inTrack_ = false;
  }

  CueParseResult result_;
  int line_ = 0;
  bool inTrack_ = false, has01_ = false;
  // Time of the latest INDEX in the current file; empty until that file has one.
  std::optional<uint64_t> lastIndex_;
};

}  // namespace

CueParseResult ParseCueSheet(const std::string& bytes, CueEncoding encoding) {
  // Starts as the caller's choice and ends as the encoding really used, which the sheet then
  // records.
  CueEncoding used = encoding;
  const std::optional<std::string> text = AsUtf8(bytes, used);
  if (!text) {
    CueParseResult failed;
    failed.error = CueError::kNotText;
    failed.line = 1;
    return failed;
  }
  CueParseResult result = Parser().Run(*text);
  result.sheet.encoding = used;
  return result;
}

uint64_t SamplesPerCueFrame(uint32_t sampleRate) {
  // 44100 / 75 = 588 samples; 0 tells callers that frames do not fall on whole samples.
  return sampleRate % 75 == 0 ? sampleRate / 75 : 0;
}

std::vector<CueTrackRange> CueTrackRanges(const CueSheet& sheet,
                                          const std::vector<uint64_t>& fileFrames,
                                          uint32_t sampleRate, std::size_t* badTrack) {
  const uint64_t perFrame = SamplesPerCueFrame(sampleRate);
  // Running sums: entry f is where file f starts in the joined stream, and the extra last entry is
  // the total length.
  std::vector<uint64_t> fileStart(fileFrames.size() + 1, 0);
  for (std::size_t f = 0; f < fileFrames.size(); ++f) fileStart[f + 1] = fileStart[f] + fileFrames[f];
  std::vector<CueTrackRange> ranges;
  const std::size_t n = sheet.tracks.size();
  auto fail = [&](std::size_t at) {
    if (badTrack) *badTrack = at;
    return std::vector<CueTrackRange>{};
  };
  // Neither case belongs to one track, so position 0 is reported.
  if (perFrame == 0 || fileFrames.size() != sheet.files.size()) return fail(0);
  for (std::size_t t = 0; t < n; ++t) {
    const CueTrack& track = sheet.tracks[t];
    const uint64_t offset = track.index01 * perFrame;
    if (offset >= fileFrames[track.file]) return fail(t);
    // The first track takes in the audio before its INDEX 01. At 44100 a second track at frame
    // 11287 of the first file begins at 11287 x 588 = 6636756, where the first one ends.
    const uint64_t begin = t == 0 ? 0 : fileStart[track.file] + offset;
    if (!ranges.empty()) {
      // A start at or before the previous one would leave that track empty or reversed, yet the
      // blame goes to the later track.
      if (begin <= ranges.back().begin) return fail(t);
      ranges.back().end = begin;
    }
    // The end is provisional: the next track pulls it back to its own start, and only the last
    // track keeps the stream's end.
    ranges.push_back({begin, fileStart.back()});
  }
  return ranges;
}

std::string CueTrackFileName(const CueTrack& track, std::size_t maxBytes) {
  char number[4];
  // Two digits and the terminator fit, as parsed numbers stop at 99.
  std::snprintf(number, sizeof number, "%02d", track.number);
  std::string name = number;
  if (!track.title.empty()) name += " " + track.title;
  for (char& c : name)
    if (c == '/' || (static_cast<unsigned char>(c) < 0x20) || c == 0x7F) c = '_';
  if (name.size() > maxBytes) {
    // name[cut] is the first byte dropped; while it is a continuation byte the cut would split a
    // character. "01 é" is 5 bytes: a limit of 4 backs up to 3, and the trailing space then goes
    // too, leaving "01".
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name;
}

TrackTags CueTrackTags(const CueSheet& sheet, std::size_t track, const TrackTags& image) {
  const CueTrack& t = sheet.tracks[track];
  auto either = [](const std::string& first, const std::string& second) {
    return first.empty() ? second : first;
  };
  // Starting from a copy keeps the image's fields that the sheet has no say in.
  TrackTags tags = image;
  tags.title = either(t.title, image.title);
  // The track's performer comes first, then the disc's, then the image's artist.
  tags.artist = either(t.performer, either(sheet.performer, image.artist));
  tags.album = either(sheet.title, image.album);
  tags.albumArtist = either(sheet.performer, image.albumArtist);
  // The total is the last track's number, not the count of tracks: a sheet with tracks 3 to 12
  // gives "3/12" for its first.
  tags.track = std::to_string(t.number) + "/" + std::to_string(sheet.tracks.back().number);
  tags.date = either(sheet.date, image.date);
  tags.genre = either(sheet.genre, image.genre);
  return tags;
}

}  // namespace tolvane
