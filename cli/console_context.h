// The console's job context: settings from the command line, one row per
// probed file, progress drawn on stderr, questions answered by -y/-n or on
// the terminal, and a continue flag that Ctrl-C clears.
//
// Thread-safe: the batch loop and the two channel threads of a job call it
// at the same time; one mutex orders everything written to the terminal.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "engine/job_context.h"
#include "engine/wav_input.h"

namespace tolvane::cli {

class ConsoleContext : public JobContext {
 public:
  // stopRequested: set by the SIGINT handler; MayContinue is its negation.
  // err/out: where progress and messages, and the results, are written.
  ConsoleContext(const CliOptions& options,
                 const std::atomic<bool>& stopRequested, std::FILE* err,
                 std::FILE* out);

  // Appends a row; returns its index.
  int AddRow(const WavInfo& info);
  int RowCount() const { return int(rows_.size()); }
  const WavInfo& Row(int row) const { return rows_[std::size_t(row)]; }

  // Number of the job being run (1-based) and of jobs in all, for the
  // progress line.
  void BeginFile(int number, int total, const std::string& name);
  // Clears the progress line after a job.
  void EndFile();
  // A line on stdout (an output path, the count line).
  void PrintResult(const std::string& line);
  // A line on stderr, under the progress line.
  void PrintMessage(const std::string& line);

  DsdRate Rate() override { return options_.rate; }
  Precision PrecisionMode() override { return options_.precision; }
  OutputFormat Format() override { return options_.format; }
  std::string CellText(int row, int column) override;
  std::string OutputFolder() override { return options_.outputFolder; }
  std::string CoefficientFolder() override {
    return options_.coefficientFolder;
  }

  void SetUpperLine(const std::string& text) override;
  void SetStageText(const std::string& text) override;
  void SetProgressRange(int32_t max) override;
  void SetProgressPosition(int32_t pos) override;
  bool MayContinue() override { return !stop_.load(); }
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;

 private:
  void ClearLineLocked();
  void DrawLocked(bool force);

  CliOptions options_;
  const std::atomic<bool>& stop_;
  std::FILE* err_;
  std::FILE* out_;
  bool errIsTerminal_;
  bool inIsTerminal_;
  std::vector<WavInfo> rows_;  // filled before the first job, then read only

  std::mutex mutex_;
  bool lineShown_ = false;
  bool asking_ = false;  // a question waits for its answer on the terminal
  int fileNumber_ = 0, fileTotal_ = 0;
  std::string fileName_, stage_;
  int32_t max_ = 100, pos_ = 0;
  int drawnPercent_ = -1;
  std::string drawnStage_;
};

}  // namespace tolvane::cli
