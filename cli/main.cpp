// tolvane-cli: converts the files named on the command line with the same
// engine and batch layer as the window program, several files at once.
#include <signal.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_context.h"
#include "engine/common/allocator_setup.h"
#include "engine/batch/batch.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/common/descriptor_setup.h"
#include "engine/common/fftw_setup.h"
#include "engine/common/texts.h"
#include "engine/sources/source_input.h"

namespace {

namespace fs = std::filesystem;
using tolvane::Status;
using tolvane::StatusCode;
using tolvane::cli::CliOptions;
using tolvane::cli::ConsoleContext;
using tolvane::cli::RowContext;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Lock-free, so storing to them is async-signal-safe.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signo) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, signo);
  stopRequested.store(true);
}

// Ctrl-C, and also a terminal closing or a plain kill: each stops the
// running jobs cleanly so no work file or partial output is left behind.
void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
  // A reader of stdout that goes away (| head) must not kill a job halfway
  // and leave its work files behind; the lost lines are all that is lost.
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes the write fail (EFBIG), which is reported and
  // cleaned up, instead of killing the process with its files left behind.
  signal(SIGXFSZ, SIG_IGN);
}

// The coefficient files a run at these settings reads, checked before the
// first job, so that a missing or broken one stops the run before anything
// is converted.
bool CoefficientFilesUsable(const CliOptions& options) {
  const Status s = tolvane::CheckCoefficientFiles(options.coefficientFolder,
                                                  options.rate, options.precision);
  if (s) return true;
  std::string detail;
  if (s.code == StatusCode::kCoefficientNotOpened &&
      s.path == tolvane::CoefficientPathIn(options.coefficientFolder,
                                           tolvane::kNoiseShapingFileName)) {
    // Only the common file's absence says something about the per-rate one.
    detail = " (" + tolvane::PerRateNoiseShapingFileName(tolvane::DsdMultiple(options.rate)) +
             " もありません)";
  } else if (!s.reason.empty()) {
    detail = " (" + s.reason + ")";
  }
  const char* what = s.code == StatusCode::kCoefficientNotOpened
                         ? "係数ファイルを開けません"
                         : "係数ファイルの形式が正しくありません";
  std::fprintf(stderr, "tolvane-cli: %s: %s%s\n", what, s.path.c_str(), detail.c_str());
  std::fprintf(stderr,
               "tolvane-cli: 係数ファイルのフォルダは -c で指定します "
               "(既定: 作業ディレクトリに係数ファイルがあればそこ、なければ付属の係数)\n");
  return false;
}

// "3件の処理を実行しました", with the skipped and failed files when there
// were any.
std::string CountLine(int converted, int skipped, int failed) {
  std::string line = tolvane::DoneCountText(converted);
  std::string notes;
  if (skipped > 0) notes += std::to_string(skipped) + "件スキップ";
  if (failed > 0) notes += (notes.empty() ? "" : "、") + std::to_string(failed) + "件失敗";
  if (!notes.empty()) line += "（" + notes + "）";
  return line;
}

// One line: the message's first line, the reason after a dash.
std::string OneLine(const tolvane::UserMessage& m) {
  std::string text = m.text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
    text.replace(at, 1, " — ");
  return text;
}

// The modulator's input was clipped at its design's limit: say how much.
std::string LimitingWarning(const std::string& source, const tolvane::JobReport& report) {
  // 0.5 at the modulator is 0 dBFS of the source.
  const double peakDb = 20.0 * std::log10(report.peakInput / 0.5);
  char line[512];
  std::snprintf(line, sizeof line,
                "tolvane-cli: 警告: %s: %llu サンプルを制限しました (最大 %+.2f dBFS)",
                source.c_str(), static_cast<unsigned long long>(report.limitedSamples), peakDb);
  return line;
}

// The loop overloaded beyond its limit and restarted from rest: each
// restart is an audible click, so the user hears of it.
std::string RestartWarning(const std::string& source, const tolvane::JobReport& report) {
  char line[512];
  std::snprintf(line, sizeof line,
                "tolvane-cli: 警告: %s: 変調器が過負荷になり %llu 回リセットしました (その箇所にクリックがあります)",
                source.c_str(), static_cast<unsigned long long>(report.restarts));
  return line;
}

bool EntryExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

// What became of each row, gathered while the jobs run.
struct Outcomes {
  enum class Kind { kNotRun, kConverted, kSkipped, kFailed };
  struct Row {
    Kind kind = Kind::kNotRun;
    std::string text;  // the output (converted, skipped) or the reason
  };
  std::mutex mutex;
  std::vector<Row> rows;
};

// The console's side of a run of several files at once: a context per job,
// the row's mirror folders made before its job, and each outcome shown and
// kept for the final lines.
class ConsoleJobs : public tolvane::RowJobs {
 public:
  ConsoleJobs(ConsoleContext& console, Outcomes& outcomes, const std::vector<bool>& approved)
      : console_(console), outcomes_(outcomes), approved_(approved) {}

  bool MayStart() override { return !stopRequested.load() && !coefficientsLost_.load(); }

  std::unique_ptr<tolvane::JobContext> Begin(int row, tolvane::JobSpec& spec,
                                             Status& failed) override {
    spec = console_.SpecOf(row);
    auto ctx = std::make_unique<RowContext>(console_, console_.BeginFile(row),
                                            approved_[std::size_t(row)]);
    {
      std::lock_guard lock(numbersMutex_);
      numbers_[row] = ctx->number();
    }
    if (const std::optional<std::string>& mirror = console_.MirrorOf(row)) {
      failed = tolvane::InStep(tolvane::MakeMirrorFolders(console_.OutputRoot(), *mirror),
                               tolvane::Step::kCheck);
      if (!failed) {
        if (failed.path.empty()) failed.path = console_.Row(row).path;
        return nullptr;
      }
    }
    return ctx;
  }

  void End(int row, tolvane::JobContext*, const tolvane::RowResult& result) override {
    const std::string& source = console_.Row(row).path;
    Outcomes::Row outcome;
    std::string word;
    if (result.status) {
      outcome = {Outcomes::Kind::kConverted, result.outputPath};
      word = "変換済み";
      if (result.report.limitedSamples > 0)
        console_.PrintMessage(LimitingWarning(source, result.report));
      if (result.report.restarts > 0)
        console_.PrintMessage(RestartWarning(source, result.report));
    } else if (result.status.code == StatusCode::kDeclined) {
      outcome = {Outcomes::Kind::kSkipped, result.status.path};
      word = "スキップ";
    } else if (result.status.silent()) {
      word = "中止";
    } else {
      const tolvane::UserMessage m = tolvane::MessageFor(result.status);
      console_.Tell(m.text, m.caption);
      outcome = {Outcomes::Kind::kFailed, OneLine(m)};
      word = "失敗";
      // A coefficient file that went away during the run fails every later
      // job the same way.
      if (result.status.code == StatusCode::kCoefficientNotOpened) coefficientsLost_ = true;
    }
    {
      std::lock_guard lock(outcomes_.mutex);
      outcomes_.rows[std::size_t(row)] = outcome;
    }
    console_.EndFile(NumberOf(row), word);
  }

 private:
  int NumberOf(int row) {
    std::lock_guard lock(numbersMutex_);
    return numbers_[row];
  }

  ConsoleContext& console_;
  Outcomes& outcomes_;
  const std::vector<bool>& approved_;
  std::atomic<bool> coefficientsLost_{false};
  std::mutex numbersMutex_;
  std::map<int, int> numbers_;
};

// The options of the command line, completed; false with the exit status
// when the run ends here (a usage error, --help).
bool ReadOptions(int argc, char** argv, CliOptions& options, int& exitStatus) {
  std::string error;
  if (!tolvane::cli::ParseCliOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "tolvane-cli: %s\n詳しくは tolvane-cli --help\n",
                 error.c_str());
    exitStatus = kExitUsage;
    return false;
  }
  if (options.coefficientFolder.empty())
    options.coefficientFolder = tolvane::cli::DefaultCoefficientFolder();
  if (options.help) {
    std::fputs(tolvane::cli::UsageText(options.coefficientFolder,
                                       tolvane::DefaultParallelJobs(options.rate, options.precision))
                   .c_str(),
               stdout);
    exitStatus = kExitOk;
    return false;
  }
  return true;
}

// Sources refused by the probe: the path and the one-line reason.
using Refusals = std::vector<std::pair<std::string, std::string>>;

// Every source the paths name, probed once: an admitted one becomes a row,
// a refused one is told and kept for the final lines.
Refusals ProbeSources(const CliOptions& options, ConsoleContext& ctx) {
  Refusals refused;
  tolvane::SourceCollector sources(tolvane::SourceCollector::Paths::kAbsolute);
  for (const std::string& path : options.paths) sources.Add(path);
  for (std::size_t i = 0; i < sources.files().size(); ++i) {
    if (stopRequested.load()) break;
    const std::string& path = sources.files()[i];
    tolvane::SourceInfo info;
    const Status probed = tolvane::ProbeSource(path, info);
    if (!probed) {
      const tolvane::UserMessage m = tolvane::MessageFor(probed);
      ctx.Tell(m.text, m.caption);
      refused.emplace_back(path, OneLine(m));
      continue;
    }
    // A header that claims more audio than the file holds (a cut copy):
    // the row covers what is there, and the user hears that it is short.
    if (info.Truncated())
      ctx.PrintMessage("tolvane-cli: 警告: " + path + ": ヘッダーのデータサイズ (" +
                       std::to_string(info.claimedDataBytes) +
                       " バイト) はファイルより大きいため、あるだけ (" +
                       std::to_string(info.presentDataBytes) + " バイト) を変換します");
    ctx.AddRow(info, sources.mirrors()[i]);
  }
  return refused;
}

// The rows to convert once every overwrite question is answered.
struct RunPlan {
  std::vector<int> toConvert;
  std::vector<bool> approved;  // by row: replacing its output was agreed to
  double seconds = 0;          // playing time of the rows to convert
};

// Every overwrite question is asked before the first file starts; an
// existing output that is to be kept is skipped with no work at all.
RunPlan AskBeforeWork(ConsoleContext& ctx, tolvane::Batch& batch, Outcomes& outcomes) {
  RunPlan plan;
  plan.approved.assign(std::size_t(ctx.RowCount()), false);
  std::map<std::string, bool> answers;  // by output: one question per file
  for (int row = 0; row < ctx.RowCount() && !stopRequested.load(); ++row) {
    const tolvane::JobSpec spec = ctx.SpecOf(row);
    const std::string output = tolvane::JobOutputPath(spec);
    if (EntryExists(output)) {
      const std::string key = fs::path(output).lexically_normal().string();
      auto answer = answers.find(key);
      if (answer == answers.end())
        answer = answers.emplace(key, ctx.Ask(output + tolvane::text::kOverwriteQuestion,
                                              tolvane::text::kOverwriteCaption))
                     .first;
      if (stopRequested.load()) break;
      if (!answer->second) {
        batch.kept().Mark(output);
        tolvane::RemoveRowLeftovers(spec, batch.started());
        outcomes.rows[std::size_t(row)] = {Outcomes::Kind::kSkipped, output};
        continue;
      }
      plan.approved[std::size_t(row)] = true;
    }
    plan.toConvert.push_back(row);
    const tolvane::SourceInfo& info = ctx.Row(row);
    if (info.sampleRate > 0) plan.seconds += double(info.frames) / double(info.sampleRate);
  }
  return plan;
}

void ConvertPlanned(const CliOptions& options, ConsoleContext& ctx, tolvane::Batch& batch,
                    const RunPlan& plan, Outcomes& outcomes) {
  if (stopRequested.load() || plan.toConvert.empty()) return;
  const int jobs = options.jobs > 0
                       ? options.jobs
                       : tolvane::DefaultParallelJobs(options.rate, options.precision);
  ConsoleJobs driver(ctx, outcomes, plan.approved);
  ctx.BeginRun(int(plan.toConvert.size()), plan.seconds);
  batch.ConvertRows(plan.toConvert, jobs, driver);
  ctx.EndRun();
}

// The final lines: the outputs written (stdout, in the order of the rows),
// the files skipped and the files that failed with their reasons (stderr),
// and the count. Gives the exit status.
int ReportOutcomes(ConsoleContext& ctx, const Outcomes& outcomes, const Refusals& refused) {
  int converted = 0, skipped = 0, failed = int(refused.size());
  std::vector<std::string> skippedLines, failedLines;
  for (const auto& [source, message] : refused)
    failedLines.push_back("tolvane-cli: 失敗: " + source + ": " + message);
  for (int row = 0; row < ctx.RowCount(); ++row) {
    const Outcomes::Row& o = outcomes.rows[std::size_t(row)];
    const std::string& source = ctx.Row(row).path;
    switch (o.kind) {
      case Outcomes::Kind::kConverted:
        ++converted;
        ctx.PrintResult(o.text);
        break;
      case Outcomes::Kind::kSkipped:
        ++skipped;
        skippedLines.push_back("tolvane-cli: スキップ: " + source + ": " + o.text +
                               "は既に存在します");
        break;
      case Outcomes::Kind::kFailed:
        ++failed;
        failedLines.push_back("tolvane-cli: 失敗: " + source + ": " + o.text);
        break;
      case Outcomes::Kind::kNotRun:
        break;
    }
  }
  for (const std::string& line : skippedLines) ctx.PrintMessage(line);
  for (const std::string& line : failedLines) ctx.PrintMessage(line);
  ctx.PrintResult(CountLine(converted, skipped, failed));
  if (stopRequested.load()) {
    ctx.PrintMessage("tolvane-cli: 中止しました");
    const int signo = stopSignal.load();
    return signo == SIGINT || signo == 0 ? kExitInterrupted : 128 + signo;
  }
  return failed == 0 ? kExitOk : kExitFailed;
}

int Run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  CliOptions options;
  if (int exitStatus = kExitOk; !ReadOptions(argc, argv, options, exitStatus))
    return exitStatus;

  InstallInterruptHandler();
  tolvane::InitAllocator();
  tolvane::InitFftw();

  ConsoleContext ctx(options, stopRequested, stderr, stdout);
  if (!CoefficientFilesUsable(options)) return kExitFailed;

  const Refusals refused = ProbeSources(options, ctx);
  Outcomes outcomes;
  outcomes.rows.resize(std::size_t(ctx.RowCount()));
  tolvane::Batch batch;
  const RunPlan plan = AskBeforeWork(ctx, batch, outcomes);
  ConvertPlanned(options, ctx, batch, plan, outcomes);
  return ReportOutcomes(ctx, outcomes, refused);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed stderr must not become a work file.
  if (!tolvane::OpenStandardDescriptors()) return kExitFailed;
  return Run(argc, argv);
}
