// tolvane-cli: converts the files named on the command line with the same
// engine and batch layer as the window program, several files at once.
#include <signal.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_options.h"
#include "cli/cli_texts.h"
#include "cli/console_context.h"
#include "engine/common/allocator_setup.h"
#include "engine/batch/album.h"
#include "engine/batch/batch.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/common/descriptor_setup.h"
#include "engine/common/fftw_setup.h"
#include "engine/common/texts.h"
#include "engine/job/work_files.h"
#include "engine/sources/source_input.h"

namespace {

namespace fs = std::filesystem;
namespace text = tolvane::cli::text;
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
  const tolvane::Language lang = options.language;
  std::string detail;
  if (s.code == StatusCode::kCoefficientNotOpened && s.reasonText.empty() &&
      s.path == tolvane::CoefficientPathIn(options.coefficientFolder,
                                           tolvane::kNoiseShapingFileName)) {
    // Only the common file's absence says something about the per-rate one.
    detail = Tr(lang, text::kCliNoPerRateFile,
                tolvane::PerRateNoiseShapingFileName(tolvane::DsdMultiple(options.rate)));
  } else if (!s.reasonText.empty()) {
    detail = Tr(lang, text::kCliDetail, s.reasonText.In(lang));
  }
  const tolvane::TextEntry& what = s.code == StatusCode::kCoefficientNotOpened
                                       ? text::kCliCoefficientNotOpened
                                       : text::kCliCoefficientMalformed;
  std::fprintf(stderr, "%s\n", Tr(lang, what, s.path, detail).c_str());
  std::fprintf(stderr, "%s\n", Pick(text::kCliCoefficientHint, lang));
  return false;
}

// "3件の処理を実行しました", with the skipped and failed files when there
// were any.
std::string CountLine(int converted, int skipped, int failed, tolvane::Language lang) {
  std::string line = tolvane::DoneCountText(converted, lang);
  std::string notes;
  if (skipped > 0) notes += Tr(lang, text::kCliNotesSkipped, skipped);
  if (failed > 0)
    notes += (notes.empty() ? "" : Pick(text::kCliNotesSeparator, lang)) +
             Tr(lang, text::kCliNotesFailed, failed);
  if (!notes.empty()) line += Tr(lang, text::kCliNotes, notes);
  return line;
}

// One line: the message's first line, the reason after a dash.
std::string OneLine(const tolvane::UserMessage& m) {
  std::string text = m.text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
    text.replace(at, 1, Pick(text::kCliMessageDash, tolvane::Language::kJapanese));
  return text;
}

// The modulator's input was clipped at its design's limit: say how much.
std::string LimitingWarning(const std::string& source, const tolvane::JobReport& report,
                            tolvane::Language lang) {
  // 0.5 at the modulator is 0 dBFS of the source.
  const double peakDb = 20.0 * std::log10(report.peakInput / 0.5);
  char peak[32];
  std::snprintf(peak, sizeof peak, "%+.2f", peakDb);
  return Tr(lang, text::kCliLimited, source, report.limitedSamples, peak);
}

// The loop overloaded beyond its limit and restarted from rest: each
// restart is an audible click, so the user hears of it.
std::string RestartWarning(const std::string& source, const tolvane::JobReport& report,
                           tolvane::Language lang) {
  return Tr(lang, text::kCliRestarted, source, report.restarts);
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
    const tolvane::Language lang = console_.TextLanguage();
    if (result.status) {
      outcome = {Outcomes::Kind::kConverted, result.outputPath};
      word = Pick(text::kCliConverted, lang);
      if (console_.options().verbosity == tolvane::cli::Verbosity::kVerbose) {
        console_.PrintMessage(tolvane::cli::FileReportLine(
            source, console_.FileSeconds(NumberOf(row)), console_.PlayingSecondsOf(row),
            result.report, lang));
        for (const tolvane::Text& note :
             tolvane::SourceNotes(console_.Row(row), console_.options().rate))
          console_.PrintMessage(Tr(lang, text::kCliSourceNote, source, note.In(lang)));
      }
      if (result.report.limitedSamples > 0)
        console_.PrintNote(LimitingWarning(source, result.report, lang));
      if (result.report.restarts > 0)
        console_.PrintNote(RestartWarning(source, result.report, lang));
    } else if (result.status.code == StatusCode::kDeclined) {
      outcome = {Outcomes::Kind::kSkipped, result.status.path};
      word = Pick(text::kCliSkipped, lang);
    } else if (result.status.silent()) {
      word = Pick(text::kCliAborted, lang);
    } else {
      const tolvane::UserMessage m = tolvane::MessageFor(result.status, lang);
      console_.Tell(m.text, m.caption);
      outcome = {Outcomes::Kind::kFailed, OneLine(m)};
      word = Pick(text::kCliFailed, lang);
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

// The options of the command line, completed, in the language of the
// user's locale; false with the exit status when the run ends here (a usage
// error, --help, --version).
bool ReadOptions(int argc, char** argv, CliOptions& options, int& exitStatus) {
  options.language = tolvane::LanguageFromEnvironment();
  const tolvane::Language lang = options.language;
  std::string error;
  if (!tolvane::cli::ParseCliOptions(argc, argv, options, error)) {
    std::fputs(Tr(lang, text::kCliUsageError, error).c_str(), stderr);
    exitStatus = kExitUsage;
    return false;
  }
  if (options.coefficientFolder.empty())
    options.coefficientFolder = tolvane::cli::DefaultCoefficientFolder();
  if (options.help) {
    std::fputs(tolvane::cli::UsageText(options.coefficientFolder,
                                       tolvane::DefaultParallelJobs(options.rate, options.precision),
                                       lang)
                   .c_str(),
               stdout);
    exitStatus = kExitOk;
    return false;
  }
  if (options.version) {
    std::fputs(tolvane::cli::VersionText(options.coefficientFolder, lang).c_str(), stdout);
    exitStatus = kExitOk;
    return false;
  }
  return true;
}

bool HasMirroredRow(const ConsoleContext& ctx) {
  for (int row = 0; row < ctx.RowCount(); ++row)
    if (ctx.MirrorOf(row)) return true;
  return false;
}

// Sources refused by the probe: the path and the one-line reason.
using Refusals = std::vector<std::pair<std::string, std::string>>;

// Every source the paths name, probed once: an admitted one becomes a row,
// a refused one is told and kept for the final lines; a CUE sheet's tracks
// become rows of their own, and the images it takes are not converted
// whole. groups: the rows that make one stream (a sheet's tracks). skips:
// the audio of kinds not decoded found in the named folders, listed at the
// end.
using Skips = std::vector<tolvane::SourceCollector::Skipped>;

Refusals ProbeSources(const CliOptions& options, ConsoleContext& ctx,
                      std::vector<std::vector<int>>& groups, Skips& skips) {
  const tolvane::Language lang = options.language;
  Refusals refused;
  tolvane::SourceCollector sources(tolvane::SourceCollector::Paths::kAbsolute);
  for (const std::string& path : options.paths) sources.Add(path);
  skips = sources.skipped();
  const tolvane::CollectedSheets sheets = tolvane::ReadCollectedSheets(sources.files());
  auto refuse = [&](const std::string& path, const Status& status) {
    const tolvane::UserMessage m = tolvane::MessageFor(status, lang);
    ctx.Tell(m.text, m.caption);
    refused.emplace_back(path, OneLine(m));
  };
  for (std::size_t i = 0; i < sources.files().size(); ++i) {
    if (stopRequested.load()) break;
    const std::string& path = sources.files()[i];
    if (tolvane::IsCueSheetName(fs::path(path).filename().string())) {
      const tolvane::CuePieces& sheet = sheets.read[i];
      if (!sheet.status) {
        refuse(path, sheet.status);
        continue;
      }
      std::vector<int> rows;
      for (const tolvane::JobSpec& piece : sheet.pieces)
        rows.push_back(ctx.AddPiece(piece, sources.mirrors()[i]));
      groups.push_back(rows);
      continue;
    }
    if (const std::string* sheet = sheets.TakerOf(path)) {
      ctx.PrintNote(Tr(lang, text::kCliImageTakenBySheet, path, *sheet));
      continue;
    }
    tolvane::SourceInfo info;
    const Status probed = tolvane::ProbeSource(path, info);
    if (!probed) {
      refuse(path, probed);
      continue;
    }
    // A header that claims more audio than the file holds (a cut copy):
    // the row covers what is there, and the user hears that it is short.
    if (info.Truncated())
      ctx.PrintNote(Tr(lang, text::kCliShortData, path, info.claimedDataBytes,
                       info.presentDataBytes));
    // Tag text that is not UTF-8 cannot be carried over: say which.
    if (!info.unreadableTagFields.empty()) {
      std::string fields;
      for (const std::string& f : info.unreadableTagFields) fields += (fields.empty() ? "" : ", ") + f;
      ctx.PrintNote(Tr(lang, text::kCliTagTextDropped, path, fields));
    }
    ctx.AddRow(info, sources.mirrors()[i]);
  }
  return refused;
}

// --gapless: the rows of plain sources that form albums become pieces of one
// stream each; a folder that splits into several runs is named once.
void JoinAlbums(ConsoleContext& ctx, std::vector<std::vector<int>>& groups) {
  std::set<int> inGroups;
  for (const std::vector<int>& g : groups) inGroups.insert(g.begin(), g.end());
  std::vector<int> rows;
  std::vector<tolvane::SourceInfo> infos;
  for (int row = 0; row < ctx.RowCount(); ++row) {
    if (inGroups.count(row)) continue;
    rows.push_back(row);
    infos.push_back(ctx.Row(row));
  }
  const tolvane::AlbumGrouping albums = tolvane::GroupAlbums(infos);
  for (const std::string& folder : albums.splitFolders)
    ctx.PrintNote(Tr(ctx.options().language, text::kCliFolderSplitIntoRuns, folder));
  for (const tolvane::AlbumRun& run : albums.runs) {
    if (run.members.size() < 2) continue;
    std::vector<int> group;
    for (std::size_t member : run.members) group.push_back(rows[member]);
    ctx.JoinAsStream(group);
    groups.push_back(group);
  }
}

// The rows to convert once every overwrite question is answered.
struct RunPlan {
  std::vector<int> toConvert;
  std::vector<bool> approved;  // by row: replacing its output was agreed to
  double seconds = 0;          // playing time of the rows to convert
};

// Whether the existing output may be replaced, asked in the run's language.
bool AskOverwrite(ConsoleContext& ctx, const std::string& output) {
  const tolvane::Language lang = ctx.TextLanguage();
  return ctx.Ask(tolvane::Tr(lang, tolvane::text::kOverwriteQuestion, output),
                 tolvane::Pick(tolvane::text::kOverwriteCaption, lang));
}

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
        answer = answers.emplace(key, AskOverwrite(ctx, output)).first;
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
    const uint64_t frames = spec.stream.empty() ? info.frames : spec.streamEnd - spec.streamBegin;
    if (info.sampleRate > 0) plan.seconds += double(frames) / double(info.sampleRate);
  }
  return plan;
}

// The rows to convert in the groups they convert in: an album's or a
// sheet's rows together (those kept by the user left out: their range of the
// stream is converted but not written), every other row alone, in the order
// of their first rows.
std::vector<std::vector<int>> GroupsToConvert(const RunPlan& plan,
                                              const std::vector<std::vector<int>>& streams) {
  const std::set<int> wanted(plan.toConvert.begin(), plan.toConvert.end());
  std::map<int, std::vector<int>> byFirst;
  std::set<int> grouped;
  for (const std::vector<int>& stream : streams) {
    std::vector<int> kept;
    for (int row : stream)
      if (wanted.count(row)) kept.push_back(row);
    grouped.insert(stream.begin(), stream.end());
    if (!kept.empty()) byFirst[kept.front()] = kept;
  }
  for (int row : plan.toConvert)
    if (!grouped.count(row)) byFirst[row] = {row};
  std::vector<std::vector<int>> groups;
  for (auto& [first, rows] : byFirst) groups.push_back(rows);
  return groups;
}

void ConvertPlanned(const CliOptions& options, ConsoleContext& ctx, tolvane::Batch& batch,
                    const RunPlan& plan, const std::vector<std::vector<int>>& streams,
                    Outcomes& outcomes) {
  if (stopRequested.load() || plan.toConvert.empty()) return;
  const int jobs = options.jobs > 0
                       ? options.jobs
                       : tolvane::DefaultParallelJobs(options.rate, options.precision);
  ConsoleJobs driver(ctx, outcomes, plan.approved);
  ctx.BeginRun(int(plan.toConvert.size()), plan.seconds);
  batch.ConvertGroups(GroupsToConvert(plan, streams), jobs, driver);
  ctx.EndRun();
}

// The final lines: the outputs written (stdout, in the order of the rows,
// and nothing else there), then on stderr the files skipped and the files
// that failed with their reasons, and the count. Gives the exit status.
int ReportOutcomes(ConsoleContext& ctx, const Outcomes& outcomes, const Refusals& refused,
                   const Skips& skips) {
  const tolvane::Language lang = ctx.TextLanguage();
  int converted = 0, skipped = 0, failed = int(refused.size());
  std::vector<std::string> skippedLines, failedLines;
  for (const auto& [source, message] : refused)
    failedLines.push_back(Tr(lang, text::kCliFailedLine, source, message));
  // Audio of a kind not decoded, found in a named folder.
  for (const tolvane::SourceCollector::Skipped& s : skips) {
    ++skipped;
    skippedLines.push_back(Tr(lang, text::kCliSkippedUndecoded, s.path, s.reason.In(lang)));
  }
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
        skippedLines.push_back(Tr(lang, text::kCliSkippedLine, source, o.text));
        break;
      case Outcomes::Kind::kFailed:
        ++failed;
        failedLines.push_back(Tr(lang, text::kCliFailedLine, source, o.text));
        break;
      case Outcomes::Kind::kNotRun:
        break;
    }
  }
  for (const std::string& line : skippedLines) ctx.PrintNote(line);
  for (const std::string& line : failedLines) ctx.PrintMessage(line);
  ctx.PrintMessage(CountLine(converted, skipped, failed, lang));
  if (stopRequested.load()) {
    ctx.PrintMessage(Pick(text::kCliStopped, lang));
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
  ctx.PrintOutputFolder();

  Skips skips;
  std::vector<std::vector<int>> streams;  // rows converted as one stream
  const Refusals refused = ProbeSources(options, ctx, streams, skips);
  // The output root, once: a folder that cannot take the outputs would
  // fail every file alike.
  if (ctx.RowCount() > 0 && !stopRequested.load() &&
      (!options.outputFolder.empty() || HasMirroredRow(ctx))) {
    if (const Status root = tolvane::CheckOutputRoot(ctx.OutputRoot()); !root) {
      const tolvane::UserMessage m = tolvane::MessageFor(root, options.language);
      ctx.Tell(m.text, m.caption);
      return kExitFailed;
    }
  }
  if (options.gapless) JoinAlbums(ctx, streams);
  Outcomes outcomes;
  outcomes.rows.resize(std::size_t(ctx.RowCount()));
  tolvane::Batch batch;
  const RunPlan plan = AskBeforeWork(ctx, batch, outcomes);
  ConvertPlanned(options, ctx, batch, plan, streams, outcomes);
  return ReportOutcomes(ctx, outcomes, refused, skips);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed stderr must not become a work file.
  if (!tolvane::OpenStandardDescriptors()) return kExitFailed;
  tolvane::ReadFileCreationMask();
  return Run(argc, argv);
}
