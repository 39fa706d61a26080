// What a job leaves in a folder, as the tests look for it: its work files
// and its output under a temporary name carry a documented name followed by
// a dot, the mark "tolvane~" and six letters or digits
// (song_tmpL0.tolvane~k3J9aZ, song_DSD64.dff.tolvane~Qx81bT).
// These helpers find such names (and the bare documented names a job never
// makes any more) without relying on the engine's own recogniser.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::testing {

inline constexpr const char* kDocumentedSuffixes[] = {"_tmpL0", "_tmpR0", "_tmpLDSD",
                                                      "_tmpRDSD"};

inline constexpr char kMarkedTail[] = ".tolvane~";
// The length of what follows the documented name: the dot, the mark and
// six letters or digits.
inline constexpr std::size_t kTailLength = sizeof kMarkedTail - 1 + 6;

// name == documented + ".tolvane~" + six letters or digits.
inline bool HasRandomTail(const std::string& name, const std::string& documented) {
  const std::size_t mark = sizeof kMarkedTail - 1;
  if (name.size() != documented.size() + kTailLength ||
      name.compare(0, documented.size(), documented) != 0 ||
      name.compare(documented.size(), mark, kMarkedTail) != 0)
    return false;
  return std::all_of(name.begin() + std::ptrdiff_t(documented.size() + mark), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The documented name of a marked name (name less its tail); empty when the
// name is too short to carry one.
inline std::string DocumentedPart(const std::string& name) {
  return name.size() > kTailLength ? name.substr(0, name.size() - kTailLength) : std::string();
}

// A name a job's own files have, or the documented work-file names: any
// name that holds a work-file suffix, and an output under its temporary
// name (".dff" or ".dsf" followed by a dot and a tail).
inline bool IsJobFileName(const std::string& name) {
  for (const char* s : kDocumentedSuffixes)
    if (name.find(s) != std::string::npos) return true;
  for (const char* ext : {".dff.", ".dsf."}) {
    const std::size_t at = name.rfind(ext);
    if (at != std::string::npos && at + 5 < name.size()) return true;
  }
  return false;
}

// Every entry below dir (files, links, folders) whose name is a job file's,
// relative to dir and sorted; empty when dir is missing.
inline std::vector<std::string> JobFilesBelow(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsJobFileName(name)) found.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tolvane::testing
