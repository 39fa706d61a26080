#include "cli/console_context.h"

#include "cli/cli_texts.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/batch/batch.h"
#include "engine/common/settings.h"

namespace tolvane::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 24;
// Several lines are redrawn at most this often (one line on every change).
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Columns a UTF-8 text takes on a terminal: one per ASCII character, two per
// other character (the texts shown here are Japanese or file names).
int DisplayWidth(const std::string& text) {
  int width = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      width += 1;
    } else if ((c & 0xC0) != 0x80) {
      width += 2;
    }
  }
  return width;
}

// The end of name in at most `columns` columns, led by "..." when cut.
std::string FitName(const std::string& name, int columns) {
  if (DisplayWidth(name) <= columns) return name;
  std::size_t from = name.size();
  int width = 3;
  while (from > 0) {
    std::size_t start = from - 1;
    while (start > 0 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80)
      --start;
    const int w = DisplayWidth(name.substr(start, from - start));
    if (width + w > columns) break;
    width += w;
    from = start;
  }
  return "..." + name.substr(from);
}

winsize TerminalSize(std::FILE* f) {
  winsize ws{};
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) != 0) ws = winsize{};
  if (ws.ws_col == 0) ws.ws_col = kDefaultColumns;
  if (ws.ws_row == 0) ws.ws_row = kDefaultRows;
  return ws;
}

std::string Bar(int percent) {
  const int filled = percent * kBarWidth / 100;
  std::string bar(std::size_t(filled), '#');
  bar.append(std::size_t(kBarWidth - filled), '-');
  return bar;
}

int Percent(int32_t pos, int32_t max) {
  if (max <= 0) return 0;
  const int64_t p = int64_t(pos) * 100 / max;
  return int(p < 0 ? 0 : p > 100 ? 100 : p);
}

// "1:05", "1:02:03".
std::string Clock(double seconds) { return FormatClock(seconds); }

// A row's playing time; 1 s for an empty one, so every file weighs.
double RowSeconds(const SourceInfo& info) {
  if (info.sampleRate == 0) return 1.0;
  const double seconds = double(info.frames) / double(info.sampleRate);
  return seconds > 0 ? seconds : 1.0;
}

}  // namespace

ConsoleContext::ConsoleContext(const CliOptions& options,
                               const std::atomic<bool>& stopRequested,
                               std::FILE* err, std::FILE* out)
    : options_(options),
      stop_(stopRequested),
      err_(err),
      out_(out),
      errIsTerminal_(isatty(fileno(err)) == 1),
      inIsTerminal_(isatty(STDIN_FILENO) == 1) {
  outputRoot_ = options_.outputFolder;
  if (outputRoot_.empty()) {
    std::error_code ec;
    outputRoot_ = std::filesystem::current_path(ec).string();
  }
}

int ConsoleContext::AddRow(const SourceInfo& info, std::optional<std::string> mirror) {
  rows_.push_back(Entry{info, std::move(mirror), RowSeconds(info)});
  return int(rows_.size()) - 1;
}

int ConsoleContext::AddPiece(const JobSpec& piece, std::optional<std::string> mirror) {
  Entry entry{piece.source, std::move(mirror), 0, piece};
  if (piece.source.sampleRate > 0)
    entry.seconds = double(piece.streamEnd - piece.streamBegin) / double(piece.source.sampleRate);
  rows_.push_back(std::move(entry));
  return int(rows_.size()) - 1;
}

void ConsoleContext::JoinAsStream(const std::vector<int>& rows) {
  std::vector<SourceInfo> stream;
  for (int row : rows) stream.push_back(Row(row));
  uint64_t at = 0;
  for (int row : rows) {
    JobSpec piece;
    piece.stream = stream;
    piece.streamBegin = at;
    piece.streamEnd = at + Row(row).frames;
    at = piece.streamEnd;
    rows_[std::size_t(row)].piece = std::move(piece);
  }
}

std::string ConsoleContext::OutputFolderOf(int row) const {
  const std::optional<std::string>& mirror = MirrorOf(row);
  if (!mirror) return options_.outputFolder;
  return MirrorFolder(outputRoot_, *mirror);
}

JobSpec ConsoleContext::SpecOf(int row) const {
  JobSpec spec;
  spec.source = Row(row);
  spec.rate = options_.rate;
  spec.precision = options_.precision;
  spec.format = options_.format;
  spec.outputFolder = OutputFolderOf(row);
  spec.coefficientFolder = options_.coefficientFolder;
  if (const std::optional<JobSpec>& piece = rows_[std::size_t(row)].piece) {
    spec.stream = piece->stream;
    spec.streamBegin = piece->streamBegin;
    spec.streamEnd = piece->streamEnd;
    spec.outputName = piece->outputName;
    spec.tags = piece->tags;
  }
  return spec;
}

// Progress -------------------------------------------------------------------

void ConsoleContext::BeginRun(int total, double totalSeconds) {
  std::lock_guard lock(mutex_);
  total_ = total;
  totalSeconds_ = totalSeconds > 0 ? totalSeconds : 1.0;
  started_ = ended_ = 0;
  endedSeconds_ = 0;
  running_.clear();
  runStart_ = std::chrono::steady_clock::now();
}

int ConsoleContext::BeginFile(int row) {
  std::lock_guard lock(mutex_);
  Running r;
  r.number = ++started_;
  r.row = row;
  r.start = std::chrono::steady_clock::now();
  running_.push_back(r);
  return r.number;
}

double ConsoleContext::FileSeconds(int number) {
  std::lock_guard lock(mutex_);
  const Running* r = FindLocked(number);
  if (!r) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - r->start).count();
}

ConsoleContext::Running* ConsoleContext::FindLocked(int number) {
  for (Running& r : running_)
    if (r.number == number) return &r;
  return nullptr;
}

void ConsoleContext::FileUpperLine(int number, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!errIsTerminal_ && !Quiet()) {
    // Not a terminal: one line when a file starts and one when it ends.
    std::fprintf(err_, "[%d/%d] %s\n", number, total_, text.c_str());
    std::fflush(err_);
  }
}

void ConsoleContext::FileStage(int number, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (Running* r = FindLocked(number)) r->stage = text;
  DrawLocked(false);
}

void ConsoleContext::FileRange(int number, int32_t max) {
  std::lock_guard lock(mutex_);
  if (Running* r = FindLocked(number)) r->max = max;
  DrawLocked(false);
}

void ConsoleContext::FilePosition(int number, int32_t pos) {
  std::lock_guard lock(mutex_);
  if (Running* r = FindLocked(number)) r->pos = pos;
  DrawLocked(false);
}

void ConsoleContext::EndFile(int number, const std::string& outcome) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const Running& r) { return r.number == number; });
  if (it == running_.end()) return;
  const int row = it->row;
  running_.erase(it);
  ++ended_;
  endedSeconds_ += rows_[std::size_t(row)].seconds;
  if (!errIsTerminal_) {
    if (Quiet()) return;
    std::fprintf(err_, "%s\n",
                 Tr(options_.language, text::kCliFileEnded, number, total_, outcome,
                    rows_[std::size_t(row)].info.path, TotalTextLocked())
                     .c_str());
    std::fflush(err_);
    return;
  }
  // Nothing redraws the lines of a run that has ended: a message printed
  // after it (the count, "中止しました") must not leave a dead bar below.
  if (running_.empty() && ended_ >= total_) {
    ClearLocked();
  } else {
    DrawLocked(true);
  }
}

void ConsoleContext::EndRun() {
  std::lock_guard lock(mutex_);
  running_.clear();
  ClearLocked();
  total_ = 0;
}

double ConsoleContext::TotalFractionLocked() const {
  double seconds = endedSeconds_;
  for (const Running& r : running_)
    seconds += rows_[std::size_t(r.row)].seconds * Percent(r.pos, r.max) / 100.0;
  return std::clamp(seconds / totalSeconds_, 0.0, 1.0);
}

std::string ConsoleContext::TotalTextLocked() const {
  const double fraction = TotalFractionLocked();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart_).count();
  // Too early for a rate: say so rather than guess.
  std::string left = "--:--";
  if (fraction >= 1.0) {
    left = Clock(0);
  } else if (fraction >= 0.01 && elapsed >= 1.0) {
    left = Clock(elapsed * (1.0 - fraction) / fraction);
  }
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d", int(fraction * 100.0));
  return Tr(options_.language, text::kCliTotal, ended_, total_, percent, left);
}

void ConsoleContext::PrintResult(const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearLocked();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  DrawLocked(true);
}

void ConsoleContext::PrintMessage(const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearLocked();
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
  DrawLocked(true);
}

void ConsoleContext::PrintNote(const std::string& line) {
  if (!Quiet()) PrintMessage(line);
}

void ConsoleContext::PrintOutputFolder() {
  if (Quiet()) return;
  std::error_code ec;
  std::string root = std::filesystem::absolute(outputRoot_, ec).lexically_normal().string();
  if (ec) root = outputRoot_;
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  PrintMessage(Tr(options_.language,
                  options_.outputFolder.empty() ? text::kCliOutputFolderWorking
                                                : text::kCliOutputFolder,
                  root));
}

std::string FileReportLine(const std::string& source, double wallSeconds,
                           double playingSeconds, const JobReport& report, Language language) {
  // 0.5 at the modulator is 0 dBFS of the source.
  char seconds[32], speed[32], peak[32] = "-inf";
  std::snprintf(seconds, sizeof seconds, "%.2f", wallSeconds);
  std::snprintf(speed, sizeof speed, "%.1f", wallSeconds > 0 ? playingSeconds / wallSeconds : 0.0);
  if (report.peakInput > 0)
    std::snprintf(peak, sizeof peak, "%+.2f", 20.0 * std::log10(report.peakInput / 0.5));
  return Tr(language, text::kCliFileReport, source, seconds, speed, report.limitedSamples, peak);
}

// Questions and messages ------------------------------------------------------

bool ConsoleContext::Ask(const std::string& text, const std::string& caption) {
  std::unique_lock lock(mutex_);
  ClearLocked();
  bool yes = false;
  // An answer given without asking is a note, which -q leaves out.
  if (options_.overwrite == OverwriteAnswer::Yes) {
    if (!Quiet())
      std::fprintf(err_, "%s\n",
                   Tr(options_.language, text::kCliAnsweredYes, caption, text).c_str());
    yes = true;
  } else if (options_.overwrite == OverwriteAnswer::No) {
    if (!Quiet())
      std::fprintf(err_, "%s\n",
                   Tr(options_.language, text::kCliAnsweredNo, caption, text).c_str());
  } else if (!inIsTerminal_ || !errIsTerminal_ || stop_.load()) {
    // Without a terminal on both sides nobody would see the question.
    if (!Quiet())
      std::fprintf(err_, "%s\n",
                   Tr(options_.language, text::kCliAnsweredNoTerminal, caption, text).c_str());
  } else {
    std::fprintf(err_, "%s: %s [y/N] ", caption.c_str(), text.c_str());
    std::fflush(err_);
    lock.unlock();
    // The signal may be delivered to another thread than this one, so poll
    // the stop flag instead of relying on read() being interrupted. Ctrl-C
    // counts as No.
    std::string answer;
    char c;
    ssize_t got = -1;
    for (;;) {
      if (stop_.load()) {
        got = -1;
        break;
      }
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&input, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      got = read(STDIN_FILENO, &c, 1);
      if (got != 1 || c == '\n') break;
      answer += c;
    }
    lock.lock();
    if (got != 1) std::fprintf(err_, "\n");
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
      answer.pop_back();
    yes = !stop_.load() &&
          (answer == "y" || answer == "Y" || answer == "yes" ||
           answer == "YES" || answer == "Yes" ||
           answer == Pick(text::kCliYesWord, Language::kJapanese));
  }
  std::fflush(err_);
  DrawLocked(true);
  return yes;
}

void ConsoleContext::Tell(const std::string& text, const std::string& caption) {
  std::lock_guard lock(mutex_);
  ClearLocked();
  // A second line (the reason) is indented under the first.
  std::string shown = text;
  for (std::size_t at = shown.find('\n'); at != std::string::npos;
       at = shown.find('\n', at + 3))
    shown.replace(at, 1, "\n  ");
  std::fprintf(err_, "%s: %s\n", caption.c_str(), shown.c_str());
  std::fflush(err_);
  DrawLocked(true);
}

// Drawing ----------------------------------------------------------------------

// Moves to the start of the first progress line and clears it and every
// line below.
void ConsoleContext::ClearLocked() {
  if (drawnLines_ == 0) return;
  if (drawnLines_ > 1) std::fprintf(err_, "\033[%dA", drawnLines_ - 1);
  std::fputs("\r\033[K", err_);
  if (drawnLines_ > 1) std::fputs("\033[J", err_);
  std::fflush(err_);
  drawnLines_ = 0;
}

// Redraws the progress lines in place: one per running file and, for a run
// of more than one file, a line for the whole run. Only when a percent or a
// stage changed (never one line per block); several lines at most every
// kRedrawInterval unless forced.
void ConsoleContext::DrawLocked(bool force) {
  if (!errIsTerminal_ || total_ == 0 || Quiet()) return;
  // Between two files (one at a time) nothing is running: no dead bar.
  if (running_.empty()) {
    ClearLocked();
    return;
  }
  bool changed = false;
  for (Running& r : running_)
    changed = changed || Percent(r.pos, r.max) != r.drawnPercent || r.stage != r.drawnStage;
  if (!force && !changed) return;
  const bool totalLine = total_ > 1;
  const auto now = std::chrono::steady_clock::now();
  if (!force && (totalLine || running_.size() > 1) && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;

  const winsize size = TerminalSize(err_);
  const int columns = size.ws_col;
  // Lines that do not fit the terminal's height could not be redrawn.
  const int room = std::max(1, int(size.ws_row) - 1 - (totalLine ? 1 : 0));
  std::vector<std::string> lines;
  for (Running& r : running_) {
    if (int(lines.size()) >= room) break;
    const int percent = Percent(r.pos, r.max);
    r.drawnPercent = percent;
    r.drawnStage = r.stage;
    char head[32], tail[64];
    std::snprintf(head, sizeof head, "[%d/%d] ", r.number, total_);
    std::snprintf(tail, sizeof tail, " [%s] %3d%%", Bar(percent).c_str(), percent);
    // One line that never wraps, or the cursor could not go back up to it.
    const int nameRoom = columns - 1 - DisplayWidth(head) - DisplayWidth(tail) -
                         DisplayWidth(r.stage) - 2;
    const std::string line = head +
                             FitName(rows_[std::size_t(r.row)].info.name, std::max(8, nameRoom)) +
                             "  " + r.stage + tail;
    // On a very narrow terminal the line keeps its end (the percent).
    lines.push_back(DisplayWidth(line) < columns ? line : FitName(line, columns - 1));
  }
  if (totalLine) {
    const int percent = int(TotalFractionLocked() * 100.0);
    std::string line = Tr(options_.language, text::kCliTotalBar, Bar(percent), TotalTextLocked());
    lines.push_back(DisplayWidth(line) < columns ? line : FitName(line, columns - 1));
  }

  std::string text;
  if (drawnLines_ > 1) text += "\033[" + std::to_string(drawnLines_ - 1) + "A";
  text += "\r";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += "\033[K" + lines[i];
    if (i + 1 < lines.size()) text += "\n";
  }
  // Fewer lines than before: clear what is left below.
  if (int(lines.size()) < drawnLines_) text += "\033[J";
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  drawnLines_ = int(lines.size());
}

// Row context ---------------------------------------------------------------------

RowContext::RowContext(ConsoleContext& console, int number, bool replaceApproved)
    : console_(console),
      number_(number),
      replaceApproved_(replaceApproved) {}

bool RowContext::Ask(const std::string& text, const std::string& caption) {
  if (replaceApproved_) return true;
  // The output appeared while the run went on: nobody was asked about it.
  if (console_.options().overwrite == OverwriteAnswer::Yes) return console_.Ask(text, caption);
  if (!console_.Quiet())
    console_.Tell(Tr(console_.TextLanguage(), text::kCliAppeared, text), caption);
  return false;
}

}  // namespace tolvane::cli
