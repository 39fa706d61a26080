// The one table of the source kinds a file name admits: its extension and
// the reader that takes it. A WAV file is taken as ".wav" or ".WAV" only;
// the other kinds in any letter case. The window's file dialog lists the
// same table.
#pragma once

namespace tolvane {

enum class SourceReader { kWav, kSoundFile };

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
};

}  // namespace tolvane
