#include "ui/batch_worker.h"

#include <QCoreApplication>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "engine/batch/batch.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/common/texts.h"
#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "resources/texts.h"
#include "ui/window_thread.h"

namespace tolvane::ui {
namespace {

namespace fs = std::filesystem;

bool EntryExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

// The playing time of a source; 1 s when it has none, so every file weighs
// in the total.
double SourceSeconds(const SourceInfo& source) {
  if (source.sampleRate == 0 || source.frames == 0) return 1.0;
  return double(source.frames) / double(source.sampleRate);
}

// The deepest folder that holds every one of the files; empty for none.
std::string CommonFolder(const std::vector<std::string>& files) {
  std::optional<fs::path> common;
  for (const std::string& file : files) {
    const fs::path folder = fs::absolute(fs::path(file)).lexically_normal().parent_path();
    if (!common) {
      common = folder;
      continue;
    }
    fs::path shared;
    auto a = common->begin(), b = folder.begin();
    for (; a != common->end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common ? common->string() : std::string();
}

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

std::set<std::string> BatchWorker::RefuseCollisions(WindowJobContext& ctx,
                                                    const std::vector<int>& rows,
                                                    const std::vector<RowCopy>& copies) {
  std::map<std::string, std::string> firstSource;  // by output
  std::set<std::string> refused;
  std::string message;
  for (int row : rows) {
    const JobSpec spec = ctx.SpecOf(copies[std::size_t(row)]);
    const std::string& source = spec.source.path;
    const std::string output = JobOutputPath(spec);
    if (output.empty()) continue;
    const std::string key = fs::path(output).lexically_normal().string();
    auto [it, fresh] = firstSource.emplace(key, source);
    if (fresh || it->second == source) continue;
    refused.insert(source);
    if (!message.empty()) message += "\n\n";
    message += Tr(ctx.TextLanguage(), text::kCollisionText, source, it->second, output);
  }
  if (!message.empty()) ctx.Tell(message, Pick(text::kCollisionCaption, ctx.TextLanguage()));
  return refused;
}

void BatchWorker::Run(RunScope scope, RunSettings settings) {
  QObject* owner = window_.owner;
  QTreeWidget* list = window_.list;
  ProgressDlg* progress = window_.progress;
  CallOnWindowThread(owner, [this] {
    window_.progress->setEnabled(true);
    window_.progress->showNormal();
    window_.setControlsEnabled(false);
  });

  const std::string outputRoot = settings.outputRoot;
  // The output folder, once: one that cannot be made or written in would
  // fail every row alike, each with a message of its own.
  const std::string outputFolder = settings.outputFolder;
  WindowJobContext ctx(owner, list, progress, std::move(settings), window_.messageBox, closing_);
  if (!outputFolder.empty() &&
      CallOnWindowThread(owner, [&] { return list->topLevelItemCount(); }) > 0) {
    if (const Status root = CheckOutputRoot(outputFolder); !root) {
      Report(ctx, root);
      FinishRun();
      return;
    }
  }
  Batch batch;

  // The list as the run starts. Only this worker changes its rows while
  // it runs (the window takes no drop and removes no row meanwhile), so
  // the copy, kept in step with each row it removes, answers for every row
  // without asking the window again; only the selection is looked up live.
  std::vector<RowCopy> live;
  const std::vector<int> rows = CallOnWindowThread(owner, [&] {
    for (int r = 0; r < list->topLevelItemCount(); ++r) live.push_back(CopyRow(list, r));
    std::vector<int> taken;
    if (scope == RunScope::kAllRows) {
      for (int r = 0; r < list->topLevelItemCount(); ++r) taken.push_back(r);
    } else {
      for (int r = NextSelectedRow(list, -1); r >= 0; r = NextSelectedRow(list, r))
        taken.push_back(r);
    }
    return taken;
  });
  const std::set<std::string> refused = RefuseCollisions(ctx, rows, live);
  double seconds = 0;
  for (int row : rows) {
    const SourceInfo& source = live[std::size_t(row)].source;
    if (!refused.count(source.path)) seconds += SourceSeconds(source);
  }
  progress->BeginTotal(int(rows.size() - refused.size()), seconds);

  std::optional<OverwriteAnswer> forAll;
  std::vector<std::string> written;
  // One row in its turn: the overwrite question first, so that no work is
  // done for an output that is to be kept.
  auto convert = [&](int row) {
    if (row < 0 || row >= int(live.size())) return false;
    const RowCopy& copy = live[std::size_t(row)];
    const JobSpec spec = ctx.SpecOf(copy);
    const std::string& path = spec.source.path;
    if (refused.count(path)) return false;
    progress->BeginFile(SourceSeconds(spec.source));
    struct FileEnd {
      ProgressDlg* p;
      ~FileEnd() { p->EndFile(); }
    } fileEnd{progress};
    ctx.SetReplaceApproved(false);
    const std::string output = JobOutputPath(spec);
    if (EntryExists(output)) {
      OverwriteAnswer answer = forAll.value_or(OverwriteAnswer::kNo);
      if (!forAll && !closing_) {
        const Language language = ctx.TextLanguage();
        const QString question =
            QString::fromUtf8(Tr(language, tolvane::text::kOverwriteQuestion, output));
        const QString caption = QString::fromUtf8(Pick(tolvane::text::kOverwriteCaption, language));
        answer = CallOnWindowThread(owner,
                                    [&] { return window_.overwriteQuestion(question, caption); });
        if (answer == OverwriteAnswer::kYesToAll) forAll = OverwriteAnswer::kYes;
        if (answer == OverwriteAnswer::kNoToAll) forAll = OverwriteAnswer::kNo;
      }
      if (answer == OverwriteAnswer::kNo || answer == OverwriteAnswer::kNoToAll || closing_) {
        batch.kept().Mark(output);
        RemoveRowLeftovers(spec, batch.started());
        return false;
      }
      ctx.SetReplaceApproved(true);
    }
    if (copy.mirror) {
      Status made = InStep(MakeMirrorFolders(outputRoot, *copy.mirror), Step::kCheck);
      if (!made) {
        if (made.path.empty()) made.path = path;
        Report(ctx, made);
        return false;
      }
    }
    const RowResult result = batch.ConvertRow(ctx, spec);
    if (!result.status) Report(ctx, result.status);
    if (result.status.ok()) written.push_back(result.outputPath);
    return result.status.ok();
  };
  auto nextSelected = [&](int after) {
    return CallOnWindowThread(owner, [&] {
      ctx.ApplyRemovals();
      return NextSelectedRow(list, after);
    });
  };
  auto deleteRow = [&](int row) {
    live.erase(live.begin() + row);
    ctx.RemoveRowLater(row);
  };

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

  CallOnWindowThread(owner, [&] { ctx.ApplyRemovals(); });
  FinishRun();
  // Nothing to report when the window is closing or there was nothing to do.
  if (anyWork && !closing_) {
    const QString folder = QString::fromUtf8(CommonFolder(written));
    CallOnWindowThread(owner, [&] {
      window_.doneBox(QString::fromUtf8(DoneCountText(converted, ctx.TextLanguage())),
                      QString::fromUtf8(Pick(tolvane::text::kDoneCaption, ctx.TextLanguage())),
                      folder);
    });
  }
}

void BatchWorker::FinishRun() {
  CallOnWindowThread(window_.owner, [this] {
    window_.progress->ShowPosted();
    window_.progress->setEnabled(false);
    window_.progress->hide();
    window_.progress->SetContinue(true);
    window_.setControlsEnabled(true);
  });
}

}  // namespace tolvane::ui
