/*
 * Posted progress reaches the widgets in two steps: the posting calls store plain numbers, and a
 * timer running on the window's thread copies the latest ones into the bar and the total line.
 * Stage texts go through the event queue instead, so none is overwritten by a later one. The total
 * expects BeginTotal first, then BeginFile and EndFile around each job; these share their counters
 * with the tick under one mutex. Aborting only clears a flag that the conversion has to poll, so
 * the window stays up until its owner hides it.
 */
#include "ui/progress_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "resources/texts.h"
#include "ui/translations.h"
#include "ui_progress_window.h"

namespace {

// "1:05", "1:02:03": the console's form of a time left.
QString Clock(double seconds) { return QString::fromLatin1(tolvane::FormatClock(seconds)); }

}  // namespace

ProgressDlg::ProgressDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::ProgressWindow>()) {
  ui_->setupUi(this);
  setWindowTitle(tolvane::ui::WindowText(tolvane::ui::text::kProgressCaption));
  setFixedSize(size());
  // The two lines are read-only texts on the window's own background.
  for (QWidget* line : std::initializer_list<QWidget*>{ui_->upperLine, ui_->stageLine}) {
    QPalette p = line->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    line->setPalette(p);
  }
  // Centring is set on the document's default option, not on a paragraph, so it also holds for
  // texts set later.
  QTextOption centred = ui_->upperLine->document()->defaultTextOption();
  centred.setAlignment(Qt::AlignHCenter);
  ui_->upperLine->document()->setDefaultTextOption(centred);
  connect(ui_->abortButton, &QPushButton::clicked, this, &ProgressDlg::OnAbort);
  tick_.setInterval(kTickMs);
  connect(&tick_, &QTimer::timeout, this, &ProgressDlg::ShowPosted);
}

ProgressDlg::~ProgressDlg() = default;

QProgressBar* ProgressDlg::ProgressBar() const { return ui_->progressBar; }
QTextEdit* ProgressDlg::UpperLine() const { return ui_->upperLine; }

// Touches the widget directly, so unlike the posts it belongs on the window thread.
void ProgressDlg::SetUpperLine(const QString& text) { ui_->upperLine->setPlainText(text); }
QLineEdit* ProgressDlg::StageLine() const { return ui_->stageLine; }
QPushButton* ProgressDlg::AbortButton() const { return ui_->abortButton; }
QLabel* ProgressDlg::TotalLine() const { return ui_->totalLine; }

void ProgressDlg::PostRange(int32_t max) { postedMax_.store(max, std::memory_order_relaxed); }

void ProgressDlg::PostPosition(int32_t pos) { postedPos_.store(pos, std::memory_order_relaxed); }

void ProgressDlg::PostStageText(const QString& text) {
  // Queued, not blocking: a handful per file, each one shown.
  QMetaObject::invokeMethod(ui_->stageLine, [line = ui_->stageLine, text] { line->setText(text); },
                            Qt::QueuedConnection);
}

void ProgressDlg::BeginTotal(int files, double seconds) {
  std::lock_guard lock(totalMutex_);
  totalFiles_ = files;
  endedFiles_ = 0;
  // A zero or negative playing time becomes 1.0 because ShowPosted divides by it.
  totalSeconds_ = seconds > 0 ? seconds : 1.0;
  endedSeconds_ = fileSeconds_ = 0.0;
  runStart_ = std::chrono::steady_clock::now();
}

void ProgressDlg::BeginFile(double seconds) {
  std::lock_guard lock(totalMutex_);
  fileSeconds_ = seconds;
}

void ProgressDlg::EndFile(int files) {
  std::lock_guard lock(totalMutex_);
  endedFiles_ += files;
  endedSeconds_ += fileSeconds_;
  // Cleared so that a tick before the next BeginFile, with the bar still at its end, does not
  // count the finished job twice.
  fileSeconds_ = 0.0;
}

void ProgressDlg::ShowPosted() {
  const int32_t max = postedMax_.load(std::memory_order_relaxed);
  const int32_t pos = postedPos_.load(std::memory_order_relaxed);
  QProgressBar* bar = ui_->progressBar;
  // The range goes first: QProgressBar ignores a value outside its current range.
  if (bar->maximum() != max || bar->minimum() != 0) bar->setRange(0, max);
  if (bar->value() != pos) bar->setValue(pos);

  int files, ended;
  double fraction, elapsed;
  {
    // Held only while the figures are copied; the text is built and shown after the lock is
    // released.
    std::lock_guard lock(totalMutex_);
    files = totalFiles_;
    ended = endedFiles_;
    const double inFile = max > 0 ? std::clamp(double(pos) / double(max), 0.0, 1.0) : 0.0;
    // Weighted by playing time, not file count: with 600 s in total, 120 s ended and a 240 s file
    // half done, this is (120 + 120) / 600 = 0.4. After 60 s elapsed, the time left is 60 * 0.6 /
    // 0.4 = 90 s.
    fraction = std::clamp((endedSeconds_ + fileSeconds_ * inFile) / totalSeconds_, 0.0, 1.0);
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart_).count();
  }
  // Before the first BeginTotal there is no run to describe, so the total line keeps its text.
  if (files <= 0) return;
  // Too early for a rate: say so rather than guess.
  QString left = QStringLiteral("--:--");
  if (ended >= files || fraction >= 1.0)
    left = Clock(0);
  else if (fraction >= 0.01 && elapsed >= 1.0)
    left = Clock(elapsed * (1.0 - fraction) / fraction);
  const QString line = tolvane::ui::WindowText(
      tolvane::ui::text::kTotalLine,
      {std::to_string(ended), std::to_string(files), left.toStdString()});
  if (ui_->totalLine->text() != line) ui_->totalLine->setText(line);
}

void ProgressDlg::OnAbort() { continue_.store(false); }

void ProgressDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A focused button takes Enter itself; otherwise Enter does nothing.
      if (focusWidget() == ui_->abortButton) ui_->abortButton->click();
      event->accept();
      return;
    case Qt::Key_Escape:
    case Qt::Key_F1:
      // Accepted here so that the key goes no further, neither to QDialog nor to the owner.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void ProgressDlg::closeEvent(QCloseEvent* event) { event->ignore(); }

void ProgressDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Ticks run only while the window is shown; values posted while it is hidden are kept and appear
  // at the first tick afterwards.
  tick_.start();
}

void ProgressDlg::hideEvent(QHideEvent* event) {
  tick_.stop();
  QDialog::hideEvent(event);
}
