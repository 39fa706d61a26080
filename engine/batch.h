// The batch layer both drivers share: which files a set of dropped or named
// paths gives, and the conversion of one row with its second clean-up. The
// window's and the console's own code is only their loop over the rows and
// how they show what this layer reports.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/conversion_job.h"
#include "engine/source_input.h"
#include "engine/status.h"
#include "engine/work_files.h"

namespace tolvane {

class JobContext;

// The candidate files of dropped or named paths, in order. A folder is
// searched with all its subfolders, depth first, the entries of each folder
// sorted by name (byte order, as the original platform's folder search
// returns them), taking the files IsSourceFileName accepts; a folder
// reached twice (a link back up the tree) is searched once. A path that is
// no folder is taken as it is, whatever its name. A path already collected
// is not collected again.
class SourceCollector {
 public:
  enum class Paths {
    kAsGiven,   // the window: paths exactly as dropped
    kAbsolute,  // the console: made absolute and normalised first
  };
  explicit SourceCollector(Paths form = Paths::kAsGiven) : form_(form) {}

  void Add(const std::string& path);
  const std::vector<std::string>& files() const { return files_; }

 private:
  void AddFolder(const std::string& folder);
  void AddFile(const std::string& path);

  Paths form_;
  std::vector<std::string> files_;
  std::set<std::string> seenFiles_;
  std::set<std::string> seenFolders_;  // canonical
};

// What one row gave.
struct RowResult {
  Status status;
  std::string outputPath;  // the file written (on success)
  JobReport report;        // what the modulators met
};

// One run over rows of a list. Owns the set of files the user chose to
// keep, so that nothing of the run removes or replaces one of them, and the
// outputs the run has made, so that it never replaces one of its own.
class Batch {
 public:
  explicit Batch(StageOperations stages = {}) : stages_(stages) {}

  // Converts the row whose path is in column 3 of the context's list.
  // Refused (kOutputTaken) when another row of this run made or is making
  // the same output file. Whatever the job gives, a work file it made that
  // is still there is removed once more.
  RowResult ConvertRow(JobContext& ctx, int row);

  KeptFiles& kept() { return kept_; }

 private:
  StageOperations stages_;
  KeptFiles kept_;
  std::mutex outputsMutex_;
  std::set<std::string> outputs_;  // made or being made by this run
};

// "3件の処理を実行しました" for 3.
std::string DoneCountText(int converted);

}  // namespace tolvane
