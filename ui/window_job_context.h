// The window program's JobContext for one batch run. The settings are a
// snapshot taken on the window thread when the run starts, so no worker or
// channel thread ever reads a widget or a member the window may change.
// The bar and the stage text are posted to the progress window without
// waiting; the row's cells are fetched once when its turn comes; the upper
// line (once a file, from the worker) and the message boxes are blocking
// round trips to the window thread.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "engine/job/job_context.h"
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
  std::string outputFolder;
  // Where the files of a dropped folder's tree go: outputFolder, or the
  // working directory when that is empty.
  std::string outputRoot;
  std::string coefficientFolder = ".";
};

// A row of the list as the engine reads it: its five cells and where
// below the output root it goes (when it came from a dropped folder).
struct RowCopy {
  std::array<std::string, 5> cells;
  std::optional<std::string> mirror;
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

  DsdRate Rate() override { return settings_.rate; }
  Precision PrecisionMode() override { return settings_.precision; }
  OutputFormat Format() override { return settings_.format; }
  std::string CellText(int row, int column) override;
  std::string OutputFolder() override;
  std::string CoefficientFolder() override { return settings_.coefficientFolder; }
  void SetUpperLine(const std::string& text) override;
  void SetStageText(const std::string& text) override;
  void SetProgressRange(int32_t max) override;
  void SetProgressPosition(int32_t pos) override;
  bool MayContinue() override;
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;

  // The row whose turn it is (worker thread, between jobs): its cells and
  // where a dropped folder's tree puts it, fetched in one round trip, so
  // the job asks the window for nothing more. replaceApproved: the user
  // has already said Yes to replacing its output.
  void HoldRow(int row);
  // The same from a copy the worker already holds: no round trip.
  void HoldRow(int row, const RowCopy& copy);
  void SetReplaceApproved(bool approved) { replaceApproved_ = approved; }
  // The held row's folder below the output root, if it came from a folder.
  const std::optional<std::string>& HeldMirror() const { return heldMirror_; }

 private:
  QObject* window_;
  QTreeWidget* list_;
  ProgressDlg* progress_;
  const RunSettings settings_;
  MessageBoxFn messageBox_;
  const std::atomic<bool>& closing_;
  int heldRow_ = -1;
  std::array<std::string, 5> heldCells_;
  std::optional<std::string> heldMirror_;  // of heldCells_'s row
  bool replaceApproved_ = false;
};

}  // namespace tolvane::ui
