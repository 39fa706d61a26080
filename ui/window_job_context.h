// The window program's JobContext for one batch run, and the JobSpec of a
// row. The settings are a snapshot taken on the window thread when the run
// starts, so no worker or channel thread ever reads a widget or a member the
// window may change. The list's rows, the progress window and the message
// boxes are reached by blocking round trips to the window thread.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <string>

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

struct RunSettings {
  DsdRate rate = DsdRate::kDsd16;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  std::string outputFolder;
  Language language = Language::kJapanese;  // of the engine's texts
};

class WindowJobContext : public JobContext {
 public:
  // window: the object whose thread is the window thread. closing: set
  // while the window waits for the run to stop; nobody is there to answer
  // then, so questions get No and messages are not shown.
  WindowJobContext(QObject* window, QTreeWidget* list, ProgressDlg* progress,
                   RunSettings settings, MessageBoxFn messageBox,
                   const std::atomic<bool>& closing);

  // What the row's job converts: the source the row was probed as, with
  // the run's settings; the window program reads the coefficient files
  // from the working directory.
  JobSpec SpecOf(int row);
  Language TextLanguage() override { return settings_.language; }
  void SetUpperLine(const std::string& text) override;
  void SetStageText(const std::string& text) override;
  void SetProgressRange(int32_t max) override;
  void SetProgressPosition(int32_t pos) override;
  bool MayContinue() override;
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;

 private:
  QObject* window_;
  QTreeWidget* list_;
  ProgressDlg* progress_;
  const RunSettings settings_;
  MessageBoxFn messageBox_;
  const std::atomic<bool>& closing_;
};

}  // namespace tolvane::ui
