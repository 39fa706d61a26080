#include "ui/window_job_context.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QTreeWidget>

#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "ui/window_thread.h"

namespace tolvane::ui {

WindowJobContext::WindowJobContext(QObject* window, QTreeWidget* list, ProgressDlg* progress,
                                   RunSettings settings, MessageBoxFn messageBox,
                                   const std::atomic<bool>& closing)
    : window_(window),
      list_(list),
      progress_(progress),
      settings_(std::move(settings)),
      messageBox_(std::move(messageBox)),
      closing_(closing) {}

JobSpec WindowJobContext::SpecOf(int row) {
  JobSpec spec;
  spec.source = CallOnWindowThread(window_, [&] { return RowSource(list_, row); });
  spec.rate = settings_.rate;
  spec.precision = settings_.precision;
  spec.format = settings_.format;
  spec.outputFolder = settings_.outputFolder;
  // The coefficient folder stays the working directory (".").
  return spec;
}

void WindowJobContext::SetUpperLine(const std::string& text) {
  CallOnWindowThread(window_, [&] { progress_->SetUpperLine(QString::fromUtf8(text)); });
}

void WindowJobContext::SetStageText(const std::string& text) {
  CallOnWindowThread(window_, [&] { progress_->StageLine()->setText(QString::fromUtf8(text)); });
}

void WindowJobContext::SetProgressRange(int32_t max) {
  CallOnWindowThread(window_, [&] { progress_->ProgressBar()->setRange(0, max); });
}

void WindowJobContext::SetProgressPosition(int32_t pos) {
  CallOnWindowThread(window_, [&] { progress_->ProgressBar()->setValue(pos); });
}

bool WindowJobContext::MayContinue() { return progress_->MayContinue(); }

bool WindowJobContext::Ask(const std::string& text, const std::string& caption) {
  // Once the window is closing nobody is there to answer: keep what exists.
  if (closing_) return false;
  return CallOnWindowThread(window_, [&] {
    return messageBox_(QString::fromUtf8(text), QString::fromUtf8(caption), true);
  });
}

void WindowJobContext::Tell(const std::string& text, const std::string& caption) {
  if (closing_) return;
  CallOnWindowThread(window_, [&] {
    messageBox_(QString::fromUtf8(text), QString::fromUtf8(caption), false);
  });
}

}  // namespace tolvane::ui
