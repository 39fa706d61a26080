/*
 * Connects a conversion job to the window: it builds each job's spec from a copied row plus the
 * run's settings, and carries the job's reports and questions to the progress window and the
 * message boxes. CopyRow reads the list widget first; SpecOf then works from that copy alone.
 * Reports of stage and progress are handed straight to the progress window, while the upper line,
 * questions and messages wait for the window thread.
 */
#include "ui/window_job_context.h"

#include <QLineEdit>
#include <QProgressBar>
#include <QTreeWidget>

#include "engine/batch/batch.h"
#include "engine/common/texts.h"
#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "ui/window_thread.h"

namespace tolvane::ui {

// The context owns its settings and callback, but the window, list, progress window and closing
// flag are borrowed and must outlive it.
WindowJobContext::WindowJobContext(QObject* window, QTreeWidget* list, ProgressDlg* progress,
                                   RunSettings settings, MessageBoxFn messageBox,
                                   const std::atomic<bool>& closing)
    : window_(window),
      list_(list),
      progress_(progress),
      settings_(std::move(settings)),
      messageBox_(std::move(messageBox)),
      closing_(closing) {}

RowCopy CopyRow(const QTreeWidget* list, int row) {
  RowCopy copy;
  copy.source = RowSource(list, row);
  copy.mirror = RowMirror(list, row);
  if (std::optional<RowPiece> piece = RowPieceOf(list, row)) {
    copy.piece = std::move(piece->spec);
    copy.sheet = std::move(piece->sheet);
  }
  copy.id = row;
  return copy;
}

JobSpec WindowJobContext::SpecOf(const RowCopy& row) const {
  JobSpec spec;
  spec.source = row.source;
  spec.rate = settings_.rate;
  spec.precision = settings_.precision;
  spec.format = settings_.format;
  // Presence decides, not content: a mirror holding an empty string still goes through
  // MirrorFolder.
  spec.outputFolder =
      row.mirror ? MirrorFolder(settings_.outputRoot, *row.mirror) : settings_.outputFolder;
  spec.coefficientFolder = settings_.coefficientFolder;
  // Only these five fields come from the piece; its rate, precision, format and folders are
  // ignored in favour of the run's settings.
  if (row.piece) {
    spec.stream = row.piece->stream;
    spec.streamBegin = row.piece->streamBegin;
    spec.streamEnd = row.piece->streamEnd;
    spec.outputName = row.piece->outputName;
    spec.tags = row.piece->tags;
  }
  return spec;
}

// The file's name on screen before its work starts: once a file, from the
// worker, so a round trip costs nothing.
void WindowJobContext::SetUpperLine(const std::string& text) {
  CallOnWindowThread(window_, [&] {
    progress_->SetUpperLine(QString::fromUtf8(text));
    ApplyRemovals();
  });
}

// No lock is needed, as the worker that queues rows is blocked meanwhile.
void WindowJobContext::ApplyRemovals() {
  for (int row : pendingRemovals_) DeleteRow(list_, row);
  // Without this the next round trip would delete the same row numbers again.
  pendingRemovals_.clear();
}

void WindowJobContext::SetStageText(const std::string& text) {
  progress_->PostStageText(QString::fromUtf8(text));
}

void WindowJobContext::SetProgressRange(int32_t max) { progress_->PostRange(max); }

void WindowJobContext::SetProgressPosition(int32_t pos) { progress_->PostPosition(pos); }

bool WindowJobContext::MayContinue() { return progress_->MayContinue(); }

// An earlier approval is recognised by rebuilding the overwrite question for each approved output
// and comparing whole strings, so caption and text must match the catalogue's wording in the run's
// language exactly.
bool WindowJobContext::Ask(const std::string& text, const std::string& caption) {
  // Once the window is closing nobody is there to answer: keep what exists.
  if (closing_) return false;
  // Its turn came with the output there and the user chose to replace it.
  if (caption == Pick(tolvane::text::kOverwriteCaption, settings_.language))
    for (const std::string& output : replaceApproved_)
      if (text == Tr(settings_.language, tolvane::text::kOverwriteQuestion, output)) return true;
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
