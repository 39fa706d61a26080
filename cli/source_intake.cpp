/*
 * Turns command-line arguments into one ordered list of source paths: each argument is made
 * absolute and normalised, then added as a file or walked as a folder tree. One Collector serves
 * the whole call, so its two sets drop repeats across arguments too.
 */
#include "cli/source_intake.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace tolvane::cli {
namespace {

namespace fs = std::filesystem;

bool HasWavExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot);
  return ext == ".wav" || ext == ".WAV";
}

class Collector {
 public:
  void AddArgument(const std::string& arg) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(arg), ec);
    if (ec) p = fs::path(arg);
    p = p.lexically_normal();
    // Also false on an error, so a missing path goes on to AddFile and stays in the list.
    if (fs::is_directory(p, ec)) {
      AddFolder(p);
    } else {
      AddFile(p.string());
    }
  }

  std::vector<std::string> paths;

 private:
  void AddFile(const std::string& path) {
    if (seen_.insert(path).second) paths.push_back(path);
  }

  void AddFolder(const fs::path& folder) {
    // A folder reached twice (a link back up the tree) is searched once.
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    if (ec || !visited_.insert(canonical.string()).second) return;

    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // A read error midway discards the entries gathered so far; nothing is added before the
    // listing is complete.
    if (ec) return;
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) {
                return a.filename().string() < b.filename().string();
              });
    for (const fs::path& entry : entries) {
      std::error_code kindError;
      // Tested before the extension, so a folder named "x.wav" is searched, not listed.
      if (fs::is_directory(entry, kindError)) {
        AddFolder(entry);
      } else if (HasWavExtension(entry.filename().string())) {
        AddFile(entry.string());
      }
    }
  }

  // Holds paths as spelled, links unresolved, whereas visited_ holds canonical ones.
  std::set<std::string> seen_;
  std::set<std::string> visited_;
};

}  // namespace

std::vector<std::string> CollectSourcePaths(const std::vector<std::string>& args) {
  Collector c;
  for (const std::string& arg : args) c.AddArgument(arg);
  return c.paths;
}

}  // namespace tolvane::cli
