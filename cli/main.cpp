// tolvane-cli: converts the WAV files named on the command line with the
// same engine as the window program, one job after another.
#include <fftw3.h>
#include <signal.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/console_context.h"
#include "cli/source_intake.h"
#include "engine/coefficient_files.h"
#include "engine/conversion_job.h"
#include "engine/wav_input.h"
#include "engine/work_files.h"

namespace {

using tolvane::cli::CliOptions;
using tolvane::cli::ConsoleContext;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr const char* kNotWav = "はwavファイルではありません";
constexpr const char* kNotWavCaption = "wavファイル読み込み失敗";
constexpr const char* kDoneCount = "件の処理を実行しました";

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
}

// The coefficient files a run at these settings reads, checked before the
// first job: the engine would end the whole process on a missing IIR or
// noise-shaping file, and a missing FIR file would fail every job.
bool CheckCoefficientFiles(ConsoleContext& ctx, const CliOptions& options) {
  using tolvane::LoadStatus;
  struct Problem {
    std::string path;
    LoadStatus status;
    std::string detail;
  };
  std::vector<Problem> problems;

  tolvane::FirTaps fir;
  const std::string firPath = tolvane::CoefficientPath(ctx, tolvane::kFirFileName);
  if (LoadStatus s = tolvane::LoadFirTaps(firPath, fir); s != LoadStatus::Ok)
    problems.push_back({firPath, s, ""});

  if (options.precision == 1) {
    std::vector<tolvane::IirSection> sections;
    const std::string iirPath =
        tolvane::CoefficientPath(ctx, tolvane::kIirFileName);
    if (LoadStatus s = tolvane::LoadIirSections(iirPath, sections);
        s != LoadStatus::Ok)
      problems.push_back({iirPath, s, ""});
  }

  tolvane::NoiseShapingCoeffs ns;
  const std::string nsPath = tolvane::NoiseShapingPathFor(ctx);
  if (LoadStatus s = tolvane::LoadNoiseShapingCoeffs(nsPath, ns);
      s != LoadStatus::Ok) {
    // Only the common file's absence says something about the per-rate one.
    const bool isCommon =
        nsPath == tolvane::CoefficientPath(ctx, tolvane::kNoiseShapingFileName);
    problems.push_back({nsPath, s,
                        s == LoadStatus::NotOpened && isCommon
                            ? " (" + tolvane::PerRateNoiseShapingFileName(
                                         tolvane::DsdMultiple(options.rateIndex)) +
                                  " もありません)"
                            : ""});
  } else if (options.precision == 1 && ns.order > 12) {
    problems.push_back({nsPath, LoadStatus::Malformed,
                        " (低精度では次数は12までです)"});
  }

  for (const Problem& p : problems) {
    const char* what = p.status == LoadStatus::NotOpened
                           ? "係数ファイルを開けません"
                           : "係数ファイルの形式が正しくありません";
    std::fprintf(stderr, "tolvane-cli: %s: %s%s\n", what, p.path.c_str(),
                 p.detail.c_str());
  }
  if (!problems.empty())
    std::fprintf(stderr,
                 "tolvane-cli: 係数ファイルのフォルダは -c で指定します "
                 "(既定: 作業ディレクトリ)\n");
  return problems.empty();
}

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
  fftw_init_threads();

  ConsoleContext ctx(options, stopRequested, stderr, stdout);
  if (!CheckCoefficientFiles(ctx, options)) return kExitFailed;

  bool anyFailed = false;
  for (const std::string& path : tolvane::cli::CollectSourcePaths(options.paths)) {
    if (stopRequested.load()) break;
    tolvane::WavInfo info;
    if (!tolvane::ProbeWav(path, info)) {
      ctx.Tell(path + kNotWav, kNotWavCaption);
      anyFailed = true;
      continue;
    }
    ctx.AddRow(info);
  }

  static const char* const kWorkSuffixes[] = {
      tolvane::kLeftChannelSuffix, tolvane::kRightChannelSuffix,
      tolvane::kLeftOneBitSuffix, tolvane::kRightOneBitSuffix};
  const std::string outputSuffix =
      tolvane::OutputSuffix(tolvane::DsdMultiple(options.rateIndex));
  int converted = 0;
  for (int row = 0; row < ctx.RowCount(); ++row) {
    if (stopRequested.load()) break;  // the rest are skipped
    const std::string path = ctx.Row(row).path;
    ctx.BeginFile(row + 1, ctx.RowCount(), ctx.Row(row).name);
    const bool ok = tolvane::ConversionJob().Run(ctx, path, row);
    ctx.EndFile();
    if (ok) {
      ++converted;
      ctx.PrintResult(tolvane::WorkFilePath(ctx, path, outputSuffix));
    } else {
      anyFailed = true;
      // As the window's batch worker does: a second try at the work files.
      for (const char* suffix : kWorkSuffixes)
        tolvane::DeleteWorkFile(ctx, path, suffix);
    }
  }

  ctx.PrintResult(std::to_string(converted) + kDoneCount);
  if (stopRequested.load()) {
    ctx.PrintMessage("tolvane-cli: 中止しました");
    const int signo = stopSignal.load();
    return signo == SIGINT || signo == 0 ? kExitInterrupted : 128 + signo;
  }
  return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
