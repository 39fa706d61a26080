#include "ui/batch_worker.h"

#include <QCoreApplication>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "engine/batch/album.h"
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

// Matches the whole last path component: if the name were "f.dat", "f.dat" and "/x/f.dat" would
// match but "/x/af.dat" would not.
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
  // OnEnded still runs inside the loop below; with no stored close it cannot call back into a
  // window being destroyed.
  pendingClose_ = nullptr;
  disconnect(this, &BatchWorker::runEnded, nullptr, nullptr);
  // The worker's last calls are round trips to this thread: serve them.
  while (thread_.joinable()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void BatchWorker::Start(RunScope scope, RunSettings settings) {
  // Assigning over a joinable std::thread would terminate the program, hence the rule that no run
  // may be going.
  thread_ = std::thread([this, scope, settings = std::move(settings)] {
    Run(scope, settings);
    // Queued to the window thread because a thread cannot join itself.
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
  // Emptied before the call, since a close command comes back through StopThen, which must then
  // find no thread and no stored close.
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

std::set<int> BatchWorker::RefuseCollisions(WindowJobContext& ctx, const std::vector<int>& rows,
                                            const std::vector<RowCopy>& copies) {
  std::map<std::string, std::string> firstSource;  // by output
  std::set<int> refused;
  std::string message;
  for (int row : rows) {
    const RowCopy& copy = copies[std::size_t(row)];
    const JobSpec spec = ctx.SpecOf(copy);
    const std::string& source = spec.source.path;
    const std::string output = JobOutputPath(spec);
    if (output.empty()) continue;
    const std::string key = fs::path(output).lexically_normal().string();
    auto [it, fresh] = firstSource.emplace(key, source);
    if (fresh) continue;
    refused.insert(copy.id);
    if (!message.empty()) message += "\n\n";
    message += Tr(ctx.TextLanguage(), text::kCollisionText, source, it->second, output);
  }
  if (!message.empty()) ctx.Tell(message, Pick(text::kCollisionCaption, ctx.TextLanguage()));
  return refused;
}

namespace {

// The playing time of what a row's job writes; 1 s when it has none.
double SpecSeconds(const JobSpec& spec) {
  if (spec.stream.empty()) return SourceSeconds(spec.source);
  if (spec.source.sampleRate == 0 || spec.streamEnd <= spec.streamBegin) return 1.0;
  return double(spec.streamEnd - spec.streamBegin) / double(spec.source.sampleRate);
}

// The rows converted as one stream, by the id of each of their rows: a
// sheet's tracks, and (gapless) the albums among the plain sources, which
// become pieces of their album's stream in `rows`.
std::map<int, std::vector<int>> StreamsOf(std::vector<RowCopy>& rows, bool gapless) {
  std::map<int, std::vector<int>> streams;
  std::map<std::string, std::vector<int>> bySheet;
  std::vector<std::size_t> plain;
  std::vector<SourceInfo> infos;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].sheet.empty()) {
      bySheet[rows[i].sheet].push_back(rows[i].id);
    } else if (!rows[i].piece) {
      plain.push_back(i);
      infos.push_back(rows[i].source);
    }
  }
  for (const auto& [sheet, ids] : bySheet)
    for (int id : ids) streams[id] = ids;
  if (!gapless) return streams;
  for (const AlbumRun& run : GroupAlbums(infos).runs) {
    if (run.members.size() < 2) continue;
    std::vector<SourceInfo> stream;
    std::vector<int> ids;
    for (std::size_t member : run.members) {
      stream.push_back(infos[member]);
      ids.push_back(rows[plain[member]].id);
    }
    const std::vector<uint64_t> starts = StreamStarts(infos, run);
    for (std::size_t k = 0; k < run.members.size(); ++k) {
      JobSpec piece;
      piece.stream = stream;
      piece.streamBegin = starts[k];
      piece.streamEnd = starts[k + 1];
      rows[plain[run.members[k]]].piece = std::move(piece);
      streams[ids[k]] = ids;
    }
  }
  return streams;
}

// A job's own context for the batch layer: the run's, borrowed.
class BorrowedContext : public JobContext {
 public:
  explicit BorrowedContext(WindowJobContext& run) : run_(run) {}
  Language TextLanguage() override { return run_.TextLanguage(); }
  void SetUpperLine(const std::string& text) override { run_.SetUpperLine(text); }
  void SetStageText(const std::string& text) override { run_.SetStageText(text); }
  void SetProgressRange(int32_t max) override { run_.SetProgressRange(max); }
  void SetProgressPosition(int32_t pos) override { run_.SetProgressPosition(pos); }
  bool MayContinue() override { return run_.MayContinue(); }
  bool Ask(const std::string& text, const std::string& caption) override {
    return run_.Ask(text, caption);
  }
  void Tell(const std::string& text, const std::string& caption) override {
    run_.Tell(text, caption);
  }

 private:
  WindowJobContext& run_;
};

// One group's conversion through the batch layer: the specs made at the
// group's turn, and what each row gave.
class GroupJobs : public RowJobs {
 public:
  GroupJobs(WindowJobContext& ctx, std::vector<JobSpec> specs)
      : ctx_(ctx), specs_(std::move(specs)), results_(specs_.size()) {
    for (RowResult& r : results_) r.status = Failure(StatusCode::kAborted);
  }
  bool MayStart() override { return true; }
  std::unique_ptr<JobContext> Begin(int row, JobSpec& spec, Status&) override {
    spec = specs_[std::size_t(row)];
    return std::make_unique<BorrowedContext>(ctx_);
  }
  void End(int row, JobContext*, const RowResult& result) override {
    results_[std::size_t(row)] = result;
  }
  const std::vector<RowResult>& results() const { return results_; }

 private:
  WindowJobContext& ctx_;
  std::vector<JobSpec> specs_;
  std::vector<RowResult> results_;
};

}  // namespace

// One run of the worker: the list as the run started, the groups it
// converts in their turn, the answers for all and what was written. Each
// step is a member so the run reads as the sequence in Execute.
class WindowRun {
 public:
  WindowRun(BatchWorker& worker, WindowJobContext& ctx, std::string outputRoot, bool gapless)
      : worker_(worker), window_(worker.window_), ctx_(ctx), outputRoot_(std::move(outputRoot)),
        gapless_(gapless) {}

  // Converts the rows the scope takes; returns how many were converted, or
  // -1 when there was nothing to do.
  int Execute(RunScope scope);
  const std::vector<std::string>& written() const { return written_; }

 private:
  std::vector<int> CopyList(RunScope scope);
  void BeginTotals(const std::vector<int>& rows);
  int IndexOf(int id) const;
  bool Closing() const { return worker_.closing_.load(); }
  bool KeepsExisting(const JobSpec& spec, const std::string& output);
  bool MadeMirror(const RowCopy& copy, const JobSpec& spec);
  std::vector<int> Convert(const std::vector<int>& ids);
  std::vector<int> ConvertTaken(std::vector<JobSpec> specs, const std::vector<int>& taken,
                                std::set<std::string> approved, double seconds);
  int Turn(int id, const std::function<bool(int)>& inScope);
  int RunAll();
  int RunSelected();

  BatchWorker& worker_;
  BatchWorker::Window& window_;
  WindowJobContext& ctx_;
  const std::string outputRoot_;
  const bool gapless_;
  Batch batch_;
  // The list as the run starts. Only this worker changes its rows while
  // it runs (the window takes no drop and removes no row meanwhile), so
  // the copy, kept in step with each row it removes, answers for every row
  // without asking the window again; only the selection is looked up live.
  std::vector<RowCopy> live_;
  std::map<int, std::vector<int>> streams_;  // by row id: its stream's rows
  std::set<int> refused_;
  std::set<int> handled_;
  std::optional<OverwriteAnswer> forAll_;
  std::vector<std::string> written_;
};

std::vector<int> WindowRun::CopyList(RunScope scope) {
  QTreeWidget* list = window_.list;
  return CallOnWindowThread(window_.owner, [&] {
    for (int r = 0; r < list->topLevelItemCount(); ++r) live_.push_back(CopyRow(list, r));
    std::vector<int> taken;
    if (scope == RunScope::kAllRows) {
      for (int r = 0; r < list->topLevelItemCount(); ++r) taken.push_back(r);
    } else {
      for (int r = NextSelectedRow(list, -1); r >= 0; r = NextSelectedRow(list, r))
        taken.push_back(r);
    }
    return taken;
  });
}

void WindowRun::BeginTotals(const std::vector<int>& rows) {
  double seconds = 0;
  for (int row : rows) {
    const RowCopy& copy = live_[std::size_t(row)];
    if (!refused_.count(copy.id)) seconds += SpecSeconds(ctx_.SpecOf(copy));
  }
  window_.progress->BeginTotal(int(rows.size() - refused_.size()), seconds);
}

int WindowRun::IndexOf(int id) const {
  for (std::size_t k = 0; k < live_.size(); ++k)
    if (live_[k].id == id) return int(k);
  return -1;
}

// An existing output: asked about (or answered for all) before any work.
// True when it is to be kept; the row is then counted as ended.
bool WindowRun::KeepsExisting(const JobSpec& spec, const std::string& output) {
  OverwriteAnswer answer = forAll_.value_or(OverwriteAnswer::kNo);
  if (!forAll_ && !Closing()) {
    const Language language = ctx_.TextLanguage();
    const QString question =
        QString::fromUtf8(Tr(language, tolvane::text::kOverwriteQuestion, output));
    const QString caption = QString::fromUtf8(Pick(tolvane::text::kOverwriteCaption, language));
    answer = CallOnWindowThread(window_.owner,
                                [&] { return window_.overwriteQuestion(question, caption); });
    if (answer == OverwriteAnswer::kYesToAll) forAll_ = OverwriteAnswer::kYes;
    if (answer == OverwriteAnswer::kNoToAll) forAll_ = OverwriteAnswer::kNo;
  }
  if (answer != OverwriteAnswer::kNo && answer != OverwriteAnswer::kNoToAll && !Closing())
    return false;
  window_.progress->BeginFile(SpecSeconds(spec));
  window_.progress->EndFile();
  batch_.kept().Mark(output);
  RemoveRowLeftovers(spec, batch_.started());
  return true;
}

// The folders a row found in a dropped folder needs; false (told) when
// they cannot be made.
bool WindowRun::MadeMirror(const RowCopy& copy, const JobSpec& spec) {
  if (!copy.mirror) return true;
  Status made = InStep(MakeMirrorFolders(outputRoot_, *copy.mirror), Step::kCheck);
  if (made) return true;
  if (made.path.empty()) made.path = spec.source.path;
  window_.progress->BeginFile(SpecSeconds(spec));
  worker_.Report(ctx_, made);
  window_.progress->EndFile();
  return false;
}

// One group in its turn (a row alone, or the rows of one stream): the
// overwrite questions first, so that no work is done for an output that is
// to be kept; a kept row's range of a stream is converted but not written.
// Returns the ids of the rows converted.
std::vector<int> WindowRun::Convert(const std::vector<int>& ids) {
  std::vector<JobSpec> specs;
  std::vector<int> taken;
  std::set<std::string> approved;
  double seconds = 0;
  for (int id : ids) {
    const int at = IndexOf(id);
    if (at < 0 || refused_.count(id)) continue;
    const RowCopy& copy = live_[std::size_t(at)];
    const JobSpec spec = ctx_.SpecOf(copy);
    const std::string output = JobOutputPath(spec);
    if (EntryExists(output)) {
      if (KeepsExisting(spec, output)) continue;
      approved.insert(output);
    }
    if (!MadeMirror(copy, spec)) continue;
    specs.push_back(spec);
    taken.push_back(id);
    seconds += SpecSeconds(spec);
  }
  if (specs.empty()) return {};
  return ConvertTaken(std::move(specs), taken, std::move(approved), seconds);
}

std::vector<int> WindowRun::ConvertTaken(std::vector<JobSpec> specs, const std::vector<int>& taken,
                                         std::set<std::string> approved, double seconds) {
  ProgressDlg* progress = window_.progress;
  progress->BeginFile(seconds);
  struct FileEnd {
    ProgressDlg* p;
    int files;
    ~FileEnd() { p->EndFile(files); }
  } fileEnd{progress, int(specs.size())};
  ctx_.SetReplaceApproved(std::move(approved));
  std::vector<int> group(specs.size());
  for (std::size_t k = 0; k < group.size(); ++k) group[k] = int(k);
  GroupJobs driver(ctx_, std::move(specs));
  batch_.ConvertGroups({group}, 1, driver);
  // The pieces of one stream that failed together are told once.
  std::vector<int> converted;
  std::string told;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    const RowResult& result = driver.results()[k];
    if (result.status.ok()) {
      written_.push_back(result.outputPath);
      converted.push_back(taken[k]);
      continue;
    }
    const std::string message = MessageFor(result.status, ctx_.TextLanguage()).text;
    if (message != told) worker_.Report(ctx_, result.status);
    told = message;
  }
  return converted;
}

// The row's group: the rows of its stream not yet handled and taken by the
// run (inScope), the row itself among them. Returns the rows converted.
int WindowRun::Turn(int id, const std::function<bool(int)>& inScope) {
  std::vector<int> members;
  auto stream = streams_.find(id);
  for (int m : stream == streams_.end() ? std::vector<int>{id} : stream->second)
    if (!handled_.count(m) && (m == id || inScope(m))) members.push_back(m);
  handled_.insert(members.begin(), members.end());
  int done = 0;
  for (int m : Convert(members)) {
    const int at = IndexOf(m);
    live_.erase(live_.begin() + at);
    ctx_.RemoveRowLater(at);  // the rows below move up
    ++done;
  }
  return done;
}

int WindowRun::RunAll() {
  std::vector<int> order;
  for (const RowCopy& copy : live_) order.push_back(copy.id);
  if (order.empty()) return -1;
  int converted = 0;
  for (int id : order) {
    if (Closing()) break;
    if (!handled_.count(id)) converted += Turn(id, [](int) { return true; });
  }
  return converted;
}

int WindowRun::RunSelected() {
  QTreeWidget* list = window_.list;
  // The first selected row not yet handled, with the selection as it is now.
  auto nextSelected = [&] {
    return CallOnWindowThread(window_.owner, [&] {
      ctx_.ApplyRemovals();
      for (int r = NextSelectedRow(list, -1); r >= 0; r = NextSelectedRow(list, r))
        if (r < int(live_.size()) && !handled_.count(live_[std::size_t(r)].id))
          return live_[std::size_t(r)].id;
      return -1;
    });
  };
  auto selected = [&](int id) {
    return CallOnWindowThread(window_.owner, [&] {
      ctx_.ApplyRemovals();
      const int at = IndexOf(id);
      return at >= 0 && list->topLevelItem(at) && list->topLevelItem(at)->isSelected();
    });
  };
  int cur = nextSelected();
  if (cur < 0) return -1;
  int converted = 0;
  while (cur >= 0 && !Closing()) {
    converted += Turn(cur, selected);
    cur = nextSelected();
  }
  return converted;
}

int WindowRun::Execute(RunScope scope) {
  const std::vector<int> rows = CopyList(scope);
  // The albums over the whole list, so a track converted alone is the same
  // piece of its album's stream as when the album is converted.
  streams_ = StreamsOf(live_, gapless_);
  refused_ = worker_.RefuseCollisions(ctx_, rows, live_);
  BeginTotals(rows);
  const int converted = scope == RunScope::kAllRows ? RunAll() : RunSelected();
  CallOnWindowThread(window_.owner, [&] { ctx_.ApplyRemovals(); });
  return converted;
}

void BatchWorker::Run(RunScope scope, RunSettings settings) {
  QObject* owner = window_.owner;
  QTreeWidget* list = window_.list;
  CallOnWindowThread(owner, [this] {
    window_.progress->setEnabled(true);
    window_.progress->showNormal();
    window_.setControlsEnabled(false);
  });

  const std::string outputRoot = settings.outputRoot;
  // The output folder, once: one that cannot be made or written in would
  // fail every row alike, each with a message of its own.
  const std::string outputFolder = settings.outputFolder;
  const bool gapless = settings.gapless;
  WindowJobContext ctx(owner, list, window_.progress, std::move(settings), window_.messageBox,
                       closing_);
  if (!outputFolder.empty() &&
      CallOnWindowThread(owner, [&] { return list->topLevelItemCount(); }) > 0) {
    if (const Status root = CheckOutputRoot(outputFolder); !root) {
      Report(ctx, root);
      FinishRun();
      return;
    }
  }
  WindowRun run(*this, ctx, outputRoot, gapless);
  const int converted = run.Execute(scope);
  FinishRun();
  // Nothing to report when the window is closing or there was nothing to do.
  if (converted >= 0 && !closing_) {
    const QString folder = QString::fromUtf8(CommonFolder(run.written()));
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
