// Which files a command line names: files as given, folders searched the
// way the window's file intake searches a dropped folder.
#pragma once

#include <string>
#include <vector>

namespace tolvane::cli {

// The candidate files in order, each path absolute and lexically normal,
// each at most once. A folder contributes the files of its tree whose name
// ends in ".wav" or ".WAV" (compared byte for byte), depth first, entries
// of each folder in byte order of their names; other entries are passed
// over, and a folder that cannot be read adds nothing. A path that is not a
// folder is taken whatever its name (the probe judges it).
std::vector<std::string> CollectSourcePaths(const std::vector<std::string>& args);

}  // namespace tolvane::cli
