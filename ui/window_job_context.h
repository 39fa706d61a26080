// The window program's JobContext for one batch run, and the JobSpec of a
// row. The settings are a snapshot taken on the window thread when the run
// starts, so no worker or channel thread ever reads a widget or a member the
// window may change. The bar and the stage text are posted to the progress
// window without waiting; the upper line (once a file, from the worker) and
// the message boxes are blocking round trips to the window thread.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/job/job_context.h"
#include "engine/job/job_spec.h"
#include "engine/common/settings.h"

class ProgressDlg;
class QObject;
class QTreeWidget;

namespace tolvane::ui {

// Shows one modal message box on the window thread; yesNo selects Yes/No
// buttons instead of OK. True for Yes (and for OK).
using MessageBoxFn = std::function<bool(const QString& text, const QString& caption, bool yesNo)>;

// The overwrite question asked when a file's turn comes: Yes and No for
// this file, or for every later file of the run as well. No comes first:
// a question that could not be put keeps the file.
enum class OverwriteAnswer { kNo, kYes, kYesToAll, kNoToAll };
using OverwriteQuestionFn =
    std::function<OverwriteAnswer(const QString& text, const QString& caption)>;

// The end message: its text and caption, and the folder the outputs went
// to (empty when nothing was written), which the box offers to open.
using DoneBoxFn =
    std::function<void(const QString& text, const QString& caption, const QString& folder)>;

struct RunSettings {
  DsdRate rate = DsdRate::kDsd16;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  // The rows of plain sources that form albums convert as one stream each.
  bool gapless = false;
  std::string outputFolder;
  // Where the files of a dropped folder's tree go: outputFolder, or the
  // working directory when that is empty.
  std::string outputRoot;
  std::string coefficientFolder = ".";
  Language language = Language::kJapanese;  // of the engine's texts
};

// A row of the list as a run takes it: the source and where below the
// output root it goes (when it came from a dropped folder); for a piece of
// an album stream (a CUE sheet's track, or a track of a gapless album) the
// album fields of its spec (stream, range, name, tags), and the sheet it
// came from. id: the row's place in the list when the run started.
struct RowCopy {
  SourceInfo source;
  std::optional<std::string> mirror;
  std::optional<JobSpec> piece;
  std::string sheet;
  int id = -1;
};
// Window thread.
RowCopy CopyRow(const QTreeWidget* list, int row);

class WindowJobContext : public JobContext {
 public:
  // window: the object whose thread is the window thread. closing: set
  // while the window waits for the run to stop; nobody is there to answer
  // then, so questions get No and messages are not shown.
  WindowJobContext(QObject* window, QTreeWidget* list, ProgressDlg* progress,
                   RunSettings settings, MessageBoxFn messageBox,
                   const std::atomic<bool>& closing);

  // What a row's job converts: the source the row was probed as, with the
  // run's settings; a row from a dropped folder goes to its folder below
  // the output root.
  JobSpec SpecOf(const RowCopy& row) const;
  Language TextLanguage() override { return settings_.language; }
  void SetUpperLine(const std::string& text) override;
  void SetStageText(const std::string& text) override;
  void SetProgressRange(int32_t max) override;
  void SetProgressPosition(int32_t pos) override;
  bool MayContinue() override;
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;

  // Set by the worker before each job (never while one runs): the outputs
  // the user has already said Yes to replacing.
  void SetReplaceApproved(std::set<std::string> outputs) { replaceApproved_ = std::move(outputs); }
  // A converted row leaves the list at the worker's next round trip (the
  // next file's upper line, a look-up of the selection, the run's end), so
  // the list's repaint never stands between one file and the next.
  void RemoveRowLater(int row) { pendingRemovals_.push_back(row); }
  // Window thread, inside a round trip: removes them, in order.
  void ApplyRemovals();

 private:
  QObject* window_;
  QTreeWidget* list_;
  ProgressDlg* progress_;
  const RunSettings settings_;
  MessageBoxFn messageBox_;
  const std::atomic<bool>& closing_;
  std::set<std::string> replaceApproved_;
  std::vector<int> pendingRemovals_;  // worker, or window inside a round trip
};

}  // namespace tolvane::ui
