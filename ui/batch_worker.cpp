#include "ui/batch_worker.h"

#include <QCoreApplication>
#include <QTreeWidget>

#include <cstdlib>

#include "engine/batch/batch.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/common/texts.h"
#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "ui/window_thread.h"

namespace tolvane::ui {
namespace {

bool IsInterpolationFirFile(const std::string& path) {
  const std::string name = kFirFileName;
  return path.size() >= name.size() &&
         path.compare(path.size() - name.size(), name.size(), name) == 0 &&
         (path.size() == name.size() || path[path.size() - name.size() - 1] == '/');
}

}  // namespace

BatchWorker::BatchWorker(Window window) : window_(std::move(window)) {}

BatchWorker::~BatchWorker() {
  if (!thread_.joinable()) return;
  closing_ = true;
  window_.progress->SetContinue(false);
  pendingClose_ = nullptr;
  disconnect(this, &BatchWorker::runEnded, nullptr, nullptr);
  // The worker's last calls are round trips to this thread: serve them.
  while (thread_.joinable()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void BatchWorker::Start(RunScope scope, RunSettings settings) {
  thread_ = std::thread([this, scope, settings = std::move(settings)] {
    Run(scope, settings);
    QMetaObject::invokeMethod(this, [this] { OnEnded(); }, Qt::QueuedConnection);
  });
}

bool BatchWorker::StopThen(std::function<void()> close) {
  if (!thread_.joinable()) return true;
  // No waiting here, so no round trip of the worker can be stuck behind
  // the close.
  closing_ = true;
  window_.progress->SetContinue(false);
  if (!pendingClose_) pendingClose_ = std::move(close);
  return false;
}

void BatchWorker::OnEnded() {
  if (thread_.joinable()) thread_.join();
  std::function<void()> close = std::move(pendingClose_);
  pendingClose_ = nullptr;
  closing_ = false;
  emit runEnded();
  if (close) close();
}

void BatchWorker::Report(WindowJobContext& ctx, const Status& status) {
  if (status.silent()) return;
  // The window keeps the original behaviour: without these files the
  // program cannot go on, and it ends at once.
  if (status.code == StatusCode::kCoefficientNotOpened && !IsInterpolationFirFile(status.path))
    std::_Exit(1);
  const UserMessage message = MessageFor(status, ctx.TextLanguage());
  ctx.Tell(message.text, message.caption);
}

void BatchWorker::Run(RunScope scope, RunSettings settings) {
  QObject* owner = window_.owner;
  QTreeWidget* list = window_.list;
  CallOnWindowThread(owner, [this] {
    window_.progress->setEnabled(true);
    window_.progress->showNormal();
    window_.setControlsEnabled(false);
  });

  // The output folder, once: one that cannot be made or written in would
  // fail every row alike, each with a message of its own.
  const std::string outputRoot = settings.outputFolder;
  WindowJobContext ctx(owner, list, window_.progress, std::move(settings), window_.messageBox,
                       closing_);
  if (!outputRoot.empty() &&
      CallOnWindowThread(owner, [&] { return list->topLevelItemCount(); }) > 0) {
    if (const Status root = CheckOutputRoot(outputRoot); !root) {
      Report(ctx, root);
      FinishRun();
      return;
    }
  }
  Batch batch;
  auto convert = [&](int row) {
    const RowResult result = batch.ConvertRow(ctx, ctx.SpecOf(row));
    if (!result.status) Report(ctx, result.status);
    return result.status.ok();
  };
  auto nextSelected = [&](int after) {
    return CallOnWindowThread(owner, [&] { return NextSelectedRow(list, after); });
  };
  auto deleteRow = [&](int row) { CallOnWindowThread(owner, [&] { DeleteRow(list, row); }); };

  bool anyWork = true;
  int converted = 0;
  if (scope == RunScope::kAllRows) {
    const int count = CallOnWindowThread(owner, [&] { return list->topLevelItemCount(); });
    anyWork = count > 0;
    int i = 0;
    for (int k = 0; k < count && !closing_; ++k) {
      if (convert(i)) {
        deleteRow(i);  // the next row moves up into row i
        ++converted;
      } else {
        ++i;
      }
    }
  } else {
    int cur = nextSelected(-1);
    anyWork = cur >= 0;
    while (cur >= 0 && !closing_) {
      int next = nextSelected(cur);
      if (convert(cur)) {
        deleteRow(cur);
        ++converted;
        if (next >= 0) --next;
      }
      cur = next;
    }
  }

  FinishRun();
  // Nothing to report when the window is closing or there was nothing to do.
  if (anyWork && !closing_) {
    CallOnWindowThread(owner, [&] {
      window_.messageBox(QString::fromUtf8(DoneCountText(converted, ctx.TextLanguage())),
                         QString::fromUtf8(Pick(text::kDoneCaption, ctx.TextLanguage())), false);
    });
  }
}

void BatchWorker::FinishRun() {
  CallOnWindowThread(window_.owner, [this] {
    window_.progress->setEnabled(false);
    window_.progress->hide();
    window_.progress->SetContinue(true);
    window_.setControlsEnabled(true);
  });
}

}  // namespace tolvane::ui
