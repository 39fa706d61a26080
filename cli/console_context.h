// The console's side of the engine: the run's settings from the command
// line, one row per probed file, the overwrite questions on the terminal,
// and the progress of every running file and of the whole run on stderr.
//
// ConsoleContext is the run's: it holds the rows and the terminal, answers
// the questions asked before the files start, and draws the progress. Each
// job gets a RowContext of its own (the engine's progress calls of one job
// belong to one file); its JobSpec (SpecOf) holds the run's settings and the
// row's output folder.
//
// Thread-safe: the jobs, their channel threads and the main thread call it
// at the same time; one mutex orders everything written to the terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "engine/job/conversion_job.h"
#include "engine/job/job_context.h"
#include "engine/job/job_spec.h"
#include "engine/sources/source_info.h"

namespace tolvane::cli {

class ConsoleContext : public JobContext {
 public:
  // stopRequested: set by the SIGINT handler; MayContinue is its negation.
  // err/out: where progress and messages, and the results, are written.
  ConsoleContext(const CliOptions& options,
                 const std::atomic<bool>& stopRequested, std::FILE* err,
                 std::FILE* out);

  // Appends a row; mirror: where below the output root a file found in a
  // named folder goes (SourceCollector::mirrors), nullopt for a file named
  // itself. Returns the row's index. Rows are added before the run only.
  int AddRow(const SourceInfo& info, std::optional<std::string> mirror = std::nullopt);
  // Appends a row that is a piece of an album stream (a CUE sheet's track):
  // its stream, range, name and tags as the piece says, the run's settings
  // as any row's.
  int AddPiece(const JobSpec& piece, std::optional<std::string> mirror = std::nullopt);
  // Makes rows pieces of one stream: their sources one after another, each
  // row's output its own range of it (gapless albums).
  void JoinAsStream(const std::vector<int>& rows);
  int RowCount() const { return int(rows_.size()); }
  const SourceInfo& Row(int row) const { return rows_[std::size_t(row)].info; }
  // What the row's job converts and how: the row's source, the run's
  // settings and the row's output folder.
  JobSpec SpecOf(int row) const;
  const std::optional<std::string>& MirrorOf(int row) const {
    return rows_[std::size_t(row)].mirror;
  }
  // The root the mirrors go below: -o, or the working directory.
  const std::string& OutputRoot() const { return outputRoot_; }
  // The output folder a row's job is given: root/mirror for a file found
  // in a named folder, -o as given (perhaps empty) for a file named itself.
  std::string OutputFolderOf(int row) const;
  const CliOptions& options() const { return options_; }
  bool Quiet() const { return options_.verbosity == Verbosity::kQuiet; }
  // The row's playing time (1 s when its description gives none).
  double PlayingSecondsOf(int row) const { return rows_[std::size_t(row)].seconds; }

  // The run's progress. BeginRun: the files to convert and their total
  // playing time (the weights of the total percent). BeginFile gives the
  // file's number in the order the files start (1-based).
  void BeginRun(int total, double totalSeconds);
  int BeginFile(int row);
  // Wall seconds since BeginFile gave the number (0 for one not running).
  double FileSeconds(int number);
  void FileUpperLine(int number, const std::string& text);
  void FileStage(int number, const std::string& text);
  void FileRange(int number, int32_t max);
  void FilePosition(int number, int32_t pos);
  // The file has ended; outcome: a short word for the line written off a
  // terminal ("変換済み", "失敗", ...).
  void EndFile(int number, const std::string& outcome);
  // Clears the progress lines after the last file.
  void EndRun();

  // A line on stdout: an output path, and nothing else goes there.
  void PrintResult(const std::string& line);
  // A line on stderr, under the progress lines: an error or the count line.
  void PrintMessage(const std::string& line);
  // The same for a warning or a note, which -q leaves out.
  void PrintNote(const std::string& line);
  // Where the outputs go (the root, made absolute), before the first file;
  // not with -q.
  void PrintOutputFolder();

  // No job reports its progress here (each has its own RowContext).
  void SetUpperLine(const std::string&) override {}
  void SetStageText(const std::string&) override {}
  void SetProgressRange(int32_t) override {}
  void SetProgressPosition(int32_t) override {}
  bool MayContinue() override { return !stop_.load(); }
  // -y: yes, -n or no terminal: no (both written as a line); otherwise the
  // question on the terminal.
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;
  Language TextLanguage() override { return options_.language; }

 private:
  struct Entry {
    SourceInfo info;
    std::optional<std::string> mirror;
    double seconds = 0;  // playing time
    // The album fields of the row's spec (stream, range, name, tags).
    std::optional<JobSpec> piece;
  };
  struct Running {
    int number = 0;
    int row = 0;
    std::string stage;
    int32_t max = 100, pos = 0;
    int drawnPercent = -1;
    std::string drawnStage;
    std::chrono::steady_clock::time_point start{};
  };

  Running* FindLocked(int number);
  double TotalFractionLocked() const;
  std::string TotalTextLocked() const;  // "3/8件 37% 残り 1:20"
  void ClearLocked();
  void DrawLocked(bool force);

  CliOptions options_;
  const std::atomic<bool>& stop_;
  std::FILE* err_;
  std::FILE* out_;
  bool errIsTerminal_;
  bool inIsTerminal_;
  std::string outputRoot_;
  std::vector<Entry> rows_;  // filled before the run, then read only

  std::mutex mutex_;
  int drawnLines_ = 0;  // progress lines on the terminal now
  std::chrono::steady_clock::time_point lastDraw_{};
  int total_ = 0, started_ = 0, ended_ = 0;
  double totalSeconds_ = 0, endedSeconds_ = 0;
  std::chrono::steady_clock::time_point runStart_{};
  std::vector<Running> running_;  // in the order the files started
};

// -v's line for a converted file: its wall time, how much faster than its
// playing time, and what the modulators limited.
std::string FileReportLine(const std::string& source, double wallSeconds,
                           double playingSeconds, const JobReport& report, Language language);

// The context of one row's job: its progress shown as the file's lines.
// The only question a job asks is whether to replace its output; it was
// asked before the files started (replaceApproved), and an output that
// appeared since is kept unless -y was given.
class RowContext : public JobContext {
 public:
  RowContext(ConsoleContext& console, int number, bool replaceApproved);

  int number() const { return number_; }

  void SetUpperLine(const std::string& text) override { console_.FileUpperLine(number_, text); }
  void SetStageText(const std::string& text) override { console_.FileStage(number_, text); }
  void SetProgressRange(int32_t max) override { console_.FileRange(number_, max); }
  void SetProgressPosition(int32_t pos) override { console_.FilePosition(number_, pos); }
  bool MayContinue() override { return console_.MayContinue(); }
  bool Ask(const std::string& text, const std::string& caption) override;
  Language TextLanguage() override { return console_.TextLanguage(); }
  void Tell(const std::string& text, const std::string& caption) override {
    console_.Tell(text, caption);
  }

 private:
  ConsoleContext& console_;
  int number_;
  bool replaceApproved_;
};

}  // namespace tolvane::cli
