#include "cli/console_context.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvane::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr int kDefaultColumns = 80;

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

int TerminalColumns(std::FILE* f) {
  winsize ws{};
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultColumns;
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
      inIsTerminal_(isatty(STDIN_FILENO) == 1) {}

int ConsoleContext::AddRow(const WavInfo& info) {
  rows_.push_back(info);
  return int(rows_.size()) - 1;
}

std::string ConsoleContext::CellText(int row, int column) {
  if (row < 0 || row >= int(rows_.size())) return {};
  const WavInfo& r = rows_[std::size_t(row)];
  switch (column) {
    case kColumnName: return r.name;
    case kColumnRate: return r.rate;
    case kColumnBits: return r.bits;
    case kColumnPath: return r.path;
    case kColumnSize: return r.size;
    default: return {};
  }
}

void ConsoleContext::BeginFile(int number, int total, const std::string& name) {
  std::lock_guard lock(mutex_);
  fileNumber_ = number;
  fileTotal_ = total;
  fileName_ = name;
  stage_.clear();
  max_ = 100;
  pos_ = 0;
  drawnPercent_ = -1;
  drawnStage_.clear();
}

void ConsoleContext::EndFile() {
  std::lock_guard lock(mutex_);
  ClearLineLocked();
  // Nothing redraws the bar of a file that has ended: a message printed
  // after it (the count, "中止しました") must not leave a dead bar below.
  fileNumber_ = 0;
}

void ConsoleContext::PrintResult(const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearLineLocked();
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void ConsoleContext::PrintMessage(const std::string& line) {
  std::lock_guard lock(mutex_);
  ClearLineLocked();
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
  DrawLocked(true);
}

void ConsoleContext::SetUpperLine(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!errIsTerminal_) {
    // Not a terminal: one line per file, no redrawing.
    std::fprintf(err_, "[%d/%d] %s\n", fileNumber_, fileTotal_, text.c_str());
    std::fflush(err_);
  }
}

void ConsoleContext::SetStageText(const std::string& text) {
  std::lock_guard lock(mutex_);
  stage_ = text;
  DrawLocked(false);
}

void ConsoleContext::SetProgressRange(int32_t max) {
  std::lock_guard lock(mutex_);
  max_ = max;
  DrawLocked(false);
}

void ConsoleContext::SetProgressPosition(int32_t pos) {
  std::lock_guard lock(mutex_);
  pos_ = pos;
  DrawLocked(false);
}

bool ConsoleContext::Ask(const std::string& text, const std::string& caption) {
  std::unique_lock lock(mutex_);
  ClearLineLocked();
  bool yes = false;
  if (options_.overwrite == OverwriteAnswer::Yes) {
    std::fprintf(err_, "%s: %s はい (-y)\n", caption.c_str(), text.c_str());
    yes = true;
  } else if (options_.overwrite == OverwriteAnswer::No || !inIsTerminal_ ||
             !errIsTerminal_ || stop_.load()) {
    // Without a terminal on both sides nobody would see the question.
    std::fprintf(err_, "%s: %s いいえ\n", caption.c_str(), text.c_str());
  } else {
    std::fprintf(err_, "%s: %s [y/N] ", caption.c_str(), text.c_str());
    std::fflush(err_);
    // The other channel may go on meanwhile; it must not draw over the
    // question, but it must not wait for the answer either.
    asking_ = true;
    lock.unlock();
    // The signal may be delivered to another thread than the one asking
    // (a channel thread holding the job's lock), so poll the stop flag
    // instead of relying on read() being interrupted. Ctrl-C counts as No.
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
    asking_ = false;
    if (got != 1) std::fprintf(err_, "\n");
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
      answer.pop_back();
    yes = !stop_.load() &&
          (answer == "y" || answer == "Y" || answer == "yes" ||
           answer == "YES" || answer == "Yes" || answer == "はい");
  }
  std::fflush(err_);
  DrawLocked(true);
  return yes;
}

void ConsoleContext::Tell(const std::string& text, const std::string& caption) {
  std::lock_guard lock(mutex_);
  ClearLineLocked();
  // A second line (the reason) is indented under the first.
  std::string shown = text;
  for (std::size_t at = shown.find('\n'); at != std::string::npos;
       at = shown.find('\n', at + 3))
    shown.replace(at, 1, "\n  ");
  std::fprintf(err_, "%s: %s\n", caption.c_str(), shown.c_str());
  std::fflush(err_);
  DrawLocked(true);
}

void ConsoleContext::ClearLineLocked() {
  if (!lineShown_ || asking_) return;
  std::fputs("\r\033[K", err_);
  std::fflush(err_);
  lineShown_ = false;
}

// Redraws the progress line in place when the percent or the stage changed
// (never one line per block).
void ConsoleContext::DrawLocked(bool force) {
  if (!errIsTerminal_ || fileNumber_ == 0 || asking_) return;
  int percent = 0;
  if (max_ > 0) {
    int64_t p = int64_t(pos_) * 100 / max_;
    percent = int(p < 0 ? 0 : p > 100 ? 100 : p);
  }
  if (!force && percent == drawnPercent_ && stage_ == drawnStage_) return;
  drawnPercent_ = percent;
  drawnStage_ = stage_;
  const int filled = percent * kBarWidth / 100;
  std::string bar(std::size_t(filled), '#');
  bar.append(std::size_t(kBarWidth - filled), '-');
  char head[32], tail[64];
  std::snprintf(head, sizeof head, "[%d/%d] ", fileNumber_, fileTotal_);
  std::snprintf(tail, sizeof tail, " [%s] %3d%%", bar.c_str(), percent);
  // One line that never wraps, or "\r" could not redraw it.
  const int room = TerminalColumns(err_) - 1 - DisplayWidth(head) -
                   DisplayWidth(tail) - DisplayWidth(stage_) - 2;
  std::fprintf(err_, "\r\033[K%s%s  %s%s", head,
               FitName(fileName_, room < 8 ? 8 : room).c_str(), stage_.c_str(),
               tail);
  std::fflush(err_);
  lineShown_ = true;
}

}  // namespace tolvane::cli
