// The one table of the source kinds a file name admits: its extension and
// the reader that takes it. A WAV file is taken as ".wav" or ".WAV" only;
// the other kinds in any letter case. The window's file dialog lists the
// same table.
#pragma once

#include <cstddef>
#include <string>

namespace tolvane {

enum class SourceReader { kWav, kSoundFile, kFfmpeg, kDsd };

struct SourceExtension {
  const char* name;  // lower case, without the dot
  SourceReader reader;
};

inline constexpr SourceExtension kSourceExtensions[] = {
    {"wav", SourceReader::kWav},        {"flac", SourceReader::kSoundFile},
    {"aif", SourceReader::kSoundFile},  {"aiff", SourceReader::kSoundFile},
    {"aifc", SourceReader::kSoundFile}, {"w64", SourceReader::kSoundFile},
    {"caf", SourceReader::kSoundFile},  {"rf64", SourceReader::kSoundFile},
    {"ogg", SourceReader::kSoundFile},  {"oga", SourceReader::kSoundFile},
    {"opus", SourceReader::kSoundFile}, {"mp3", SourceReader::kSoundFile},
    {"m4a", SourceReader::kFfmpeg},     {"mp4", SourceReader::kFfmpeg},
    {"alac", SourceReader::kFfmpeg},    {"wv", SourceReader::kFfmpeg},
    {"ape", SourceReader::kFfmpeg},     {"tta", SourceReader::kFfmpeg},
    {"wma", SourceReader::kFfmpeg},     {"dsf", SourceReader::kDsd},
    {"dff", SourceReader::kDsd},
};

// Whether the extension of path (from its last dot, in any letter case) is
// one of the table's for reader (for kWav the WAV reader keeps its own
// exact-case rule).
inline bool HasExtensionOf(const std::string& path, SourceReader reader) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  for (const SourceExtension& e : kSourceExtensions)
    if (e.reader == reader && ext == e.name) return true;
  return false;
}

}  // namespace tolvane
