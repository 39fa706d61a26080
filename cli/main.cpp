// tolvane-cli: converts the files named on the command line with the same
// engine and batch layer as the window program, one job after another.
#include <signal.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_context.h"
#include "engine/batch.h"
#include "engine/coefficient_files.h"
#include "engine/fftw_setup.h"
#include "engine/texts.h"
#include "engine/source_input.h"

namespace {

using tolvane::Status;
using tolvane::StatusCode;
using tolvane::cli::CliOptions;
using tolvane::cli::ConsoleContext;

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
// running job cleanly so no work file or partial output is left behind.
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
               "(既定: 作業ディレクトリ)\n");
  return false;
}

// "3件の処理を実行しました", with the failures when there were any.
std::string CountLine(int converted, int failed) {
  std::string line = tolvane::DoneCountText(converted);
  if (failed > 0) line += "（" + std::to_string(failed) + "件失敗）";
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

struct Failed {
  std::string source;
  std::string message;
};

int Run(int argc, char** argv) {
  std::setlocale(LC_ALL, "");

  CliOptions options;
  std::string error;
  if (!tolvane::cli::ParseCliOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "tolvane-cli: %s\n詳しくは tolvane-cli --help\n",
                 error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(tolvane::cli::UsageText().c_str(), stdout);
    return kExitOk;
  }

  InstallInterruptHandler();
  tolvane::InitFftw();

  ConsoleContext ctx(options, stopRequested, stderr, stdout);
  if (!CoefficientFilesUsable(options)) return kExitFailed;

  std::vector<Failed> failures;
  tolvane::SourceCollector sources(tolvane::SourceCollector::Paths::kAbsolute);
  for (const std::string& path : options.paths) sources.Add(path);
  for (const std::string& path : sources.files()) {
    if (stopRequested.load()) break;
    tolvane::WavInfo info;
    const Status probed = tolvane::ProbeSource(path, info);
    if (!probed) {
      const tolvane::UserMessage m = tolvane::MessageFor(probed);
      ctx.Tell(m.text, m.caption);
      failures.push_back({path, OneLine(m)});
      continue;
    }
    // A header that claims more audio than the file holds (a cut copy):
    // the row covers what is there, and the user hears that it is short.
    if (info.claimedDataBytes > 0)
      ctx.PrintMessage("tolvane-cli: 警告: " + path + ": ヘッダーのデータサイズ (" +
                       std::to_string(info.claimedDataBytes) +
                       " バイト) はファイルより大きいため、あるだけ (" +
                       std::to_string(info.presentDataBytes) + " バイト) を変換します");
    ctx.AddRow(info);
  }

  tolvane::Batch batch;
  int converted = 0, declined = 0;
  bool coefficientsLost = false;
  for (int row = 0; row < ctx.RowCount(); ++row) {
    if (stopRequested.load() || coefficientsLost) break;  // the rest are skipped
    ctx.BeginFile(row + 1, ctx.RowCount(), ctx.Row(row).name);
    const tolvane::RowResult result = batch.ConvertRow(ctx, row);
    ctx.EndFile();
    if (result.status) {
      ++converted;
      ctx.PrintResult(result.outputPath);
      if (result.report.limitedSamples > 0)
        ctx.PrintMessage(LimitingWarning(ctx.Row(row).path, result.report));
      continue;
    }
    if (result.status.code == StatusCode::kDeclined) {
      ++declined;
      continue;
    }
    if (result.status.silent()) continue;  // stopped
    const tolvane::UserMessage m = tolvane::MessageFor(result.status);
    ctx.Tell(m.text, m.caption);
    failures.push_back({ctx.Row(row).path, OneLine(m)});
    // A coefficient file that went away during the run fails every later
    // job the same way.
    coefficientsLost = result.status.code == StatusCode::kCoefficientNotOpened;
  }

  ctx.PrintResult(CountLine(converted, int(failures.size())));
  for (const Failed& f : failures)
    ctx.PrintMessage("tolvane-cli: 失敗: " + f.source + ": " + f.message);
  if (stopRequested.load()) {
    ctx.PrintMessage("tolvane-cli: 中止しました");
    const int signo = stopSignal.load();
    return signo == SIGINT || signo == 0 ? kExitInterrupted : 128 + signo;
  }
  return failures.empty() && declined == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
