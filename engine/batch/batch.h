// The batch layer both drivers share: which files a set of dropped or named
// paths gives (and where below an output root a named folder's tree goes),
// the conversion of one row with its second clean-up, and a run of several
// rows at once. The window's and the console's own code is only how they
// feed the rows in and show what this layer reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/job/conversion_job.h"
#include "engine/job/job_spec.h"
#include "engine/common/settings.h"
#include "engine/sources/source_input.h"
#include "engine/common/status.h"
#include "engine/job/work_files.h"

namespace tolvane {

class JobContext;

// The candidate files of dropped or named paths, in order. A folder is
// searched with all its subfolders, depth first, the entries of each folder
// sorted by name (byte order, as the original platform's folder search
// returns them), taking the files IsSourceFileName accepts and CUE sheets
// (IsCueSheetName); a folder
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
  // For each of files(), the folder it was found in relative to the parent
  // of the folder that was named: the named folder's own name, then the
  // subfolders walked ("AlbumA/Disc 1" for AlbumA/Disc 1/01.wav found by
  // naming AlbumA; "" under a named "/"). nullopt for a file named itself.
  const std::vector<std::optional<std::string>>& mirrors() const { return mirrors_; }
  // Files of a searched folder that are audio of a kind this program knows
  // but does not decode (IsKnownUndecodedAudioName), with the reason, in
  // the order found: passed over, but never without a word.
  struct Skipped {
    std::string path;
    Text reason;
  };
  const std::vector<Skipped>& skipped() const { return skipped_; }

 private:
  void AddFolder(const std::string& folder, const std::string& mirror);
  void AddFile(const std::string& path, std::optional<std::string> mirror);

  Paths form_;
  std::vector<std::string> files_;
  std::vector<std::optional<std::string>> mirrors_;
  std::vector<Skipped> skipped_;
  std::set<std::string> seenFiles_;
  std::set<std::string> seenFolders_;  // canonical
};

// root + "/" + mirror: the target folder of a file found in a named folder
// (root alone for an empty mirror).
std::string MirrorFolder(const std::string& root, const std::string& mirror);

// Makes the folders a mirrored output needs: the root's last level when it
// is missing (as the engine makes a target folder), then every missing
// level of the mirror below it. kFolderNotCreated names the level that
// could not be made, or a level that is a symbolic link (never followed:
// the outputs stay below the root).
Status MakeMirrorFolders(const std::string& root, const std::string& mirror);

// Whether an output root can take the run's outputs, checked once before
// any job (instead of every job failing on its own): made when it is
// missing and its parent is there (its last level only, as the engine
// makes a target folder), then a folder this process may write in.
// kFolderNotCreated with the root and the reason otherwise.
Status CheckOutputRoot(const std::string& root);

// Removes what killed runs left in a job's target folder for its source (the
// rule of RemoveStaleWorkFiles, with the batch's start), for a row that is
// skipped rather than converted: a resumed batch leaves no leftover behind.
int RemoveRowLeftovers(const JobSpec& spec, std::filesystem::file_time_type batchStart);

// What one row gave.
struct RowResult {
  Status status;
  std::string outputPath;  // the file written (on success)
  JobReport report;        // what the modulators met
};

// What a run of several rows at once asks of its driver. Every method may
// be called from any of the run's threads, several at the same time.
class RowJobs {
 public:
  virtual ~RowJobs() = default;
  // Whether a further row may start (false once the user stopped the run,
  // or after a failure that would fail every later row the same way).
  virtual bool MayStart() = 0;
  // The context for the row's job, the job's alone (its progress is its
  // own), and what the job converts. A null context ends the row with
  // `failed` and no job.
  virtual std::unique_ptr<JobContext> Begin(int row, JobSpec& spec, Status& failed) = 0;
  // The row has ended; ctx is what Begin gave (null when it gave none) and
  // lives until this returns.
  virtual void End(int row, JobContext* ctx, const RowResult& result) = 0;
};

// One run over rows of a list. Owns the set of files the user chose to
// keep, so that nothing of the run removes or replaces one of them, and the
// outputs the run has made, so that it never replaces one of its own. Its
// start is the clock of its work files: a work file written before it is a
// leftover, one written since may be one of its own jobs'.
class Batch {
 public:
  explicit Batch(StageOperations stages = {})
      : stages_(stages), started_(std::filesystem::file_time_type::clock::now()) {}

  // Converts one source as the spec says. Refused (kOutputTaken) when
  // another job of this run made or is making the same output file. Whatever the job gives, a work file it made that
  // is still there is removed once more. Safe to call from several threads
  // at once, each with its own context.
  RowResult ConvertRow(JobContext& ctx, const JobSpec& spec);

  // Converts the pieces of one album stream (JobSpec::stream) as one job,
  // with ConvertRow's rules for each piece's output: one result per piece.
  std::vector<RowResult> ConvertStream(JobContext& ctx, const std::vector<JobSpec>& pieces);

  // Converts the rows, started in the order given, at most `jobs` at once
  // (each on a thread of its own; the calling thread is one of them), and
  // returns once every started row has ended. A job's bytes do not depend
  // on what runs beside it. A row that runs out of memory while others run
  // waits for one of them to end and runs again, and from then on fewer
  // rows run at once; alone, its failure stands.
  void ConvertRows(const std::vector<int>& rows, int jobs, RowJobs& driver);

  // The same over groups of rows: a group of one row is ConvertRow's job;
  // the rows of a larger group are the pieces of one album stream, converted
  // as one job (ConvertStream) on the context of its first row, each row
  // ending with its own result. Groups start in the order given.
  void ConvertGroups(const std::vector<std::vector<int>>& groups, int jobs, RowJobs& driver);

  KeptFiles& kept() { return kept_; }
  std::filesystem::file_time_type started() const { return started_; }

 private:
  StageOperations stages_;
  std::filesystem::file_time_type started_;
  KeptFiles kept_;
  // Reserves an output for a job of this run; false when another job of the
  // run made or is making it.
  bool Reserve(const std::string& output);
  // Runs a group's conversion (an attempt: true when it ran out of
  // memory) as ConvertGroups allows; false when the run was stopped.
  using AttemptRunner = std::function<bool(const std::function<bool()>& attempt)>;
  // ended: called once the group's conversion is over, before its rows end.
  void ConvertGroup(const std::vector<int>& group, RowJobs& driver,
                    const AttemptRunner& runAttempts = {}, const std::function<void()>& ended = {});
  void Release(const std::string& output);
  void RemoveLeftOver(const ConversionJob& job, const std::vector<std::string>& outputs);

  std::mutex outputsMutex_;
  std::set<std::string> outputs_;  // made or being made by this run
};

// The most memory one file's job holds at these settings (peak resident
// set, measured with the shipped coefficient set and rounded up).
uint64_t PerFileMemoryBytes(DsdRate rate, Precision precision);

// How many files to convert at once by default: half the processors this
// process may run on (a job's modulators are serial chains that keep about
// two of them busy), at most as many as `availableBytes` holds at
// PerFileMemoryBytes each with half of it left to the rest of the machine,
// at least one. availableBytes 0: read MemAvailable from /proc/meminfo.
// Under an address-space limit (RLIMIT_AS) also at most as many as three
// quarters of what is left of it holds, at PerFileMemoryBytes and three
// thread stacks each.
int DefaultParallelJobs(DsdRate rate, Precision precision, uint64_t availableBytes = 0);

// Processors this process may run on (its affinity mask), at least 1.
int UsableProcessors();

// "3件の処理を実行しました" (in English "3 file(s) processed") for 3.
std::string DoneCountText(int converted, Language language = Language::kJapanese);

// The folder the shipped coefficient set is read from when no folder is
// named: the installed set (<prefix>/share/tolvane/coefficients beside the
// program's bin folder) or, for a program run from its build tree, the
// source tree's coefficients/. Empty when neither is there.
std::string ShippedCoefficientFolder();

// Whether a folder holds any coefficient file of the program's own names
// (FIRFilter.dat, IIRFilter.dat, NoiseShapingCoeff.dat,
// NoiseShapingCoeff_DSD<n>.dat).
bool HoldsCoefficientFiles(const std::string& folder);

}  // namespace tolvane
