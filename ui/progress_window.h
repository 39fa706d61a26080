// The progress window of a batch run: the file being converted, the stage,
// a bar and the abort button. It owns the continue flag that the conversion
// stages test; "中止" clears it and the end of every run sets it again.
//
// Enter, Esc and F1 do nothing here and the window has no close box: only
// the main window shows and hides it.
//
// The bar and the total line are fed by posts that never wait for the
// window: the latest value is kept and shown at the window's next tick, so
// a conversion thread goes on at full speed whatever the window is doing.
#pragma once

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

class QLabel;
class QLineEdit;
class QTextEdit;
class QProgressBar;
class QPushButton;
namespace Ui {
class ProgressWindow;
}

class ProgressDlg : public QDialog {
  Q_OBJECT

 public:
  explicit ProgressDlg(QWidget* owner);
  ~ProgressDlg() override;

  QProgressBar* ProgressBar() const;
  // The file line wraps, so a long path is shown whole.
  QTextEdit* UpperLine() const;
  void SetUpperLine(const QString& text);
  QLineEdit* StageLine() const;
  QPushButton* AbortButton() const;
  // "全体 n/N件  残り m:ss" below the specified lines.
  QLabel* TotalLine() const;

  // From any thread, never waiting. The bar shows the latest range and
  // position at the next tick; every stage text is shown, in order.
  void PostRange(int32_t max);
  void PostPosition(int32_t pos);
  void PostStageText(const QString& text);
  // The run's total: its file count and playing time, then each file as it
  // starts (with its playing time) and ends.
  void BeginTotal(int files, double seconds);
  void BeginFile(double seconds);
  // files: the files of one job (an album's tracks end together).
  void EndFile(int files = 1);
  // Shows what has been posted (window thread): the tick, and the end of a
  // run.
  void ShowPosted();
  // Between ticks, in milliseconds: about 25 updates a second.
  static constexpr int kTickMs = 40;

  bool MayContinue() const { return continue_.load(); }
  void SetContinue(bool value) { continue_.store(value); }

  // Empty: neither Enter nor Esc closes the window.
  void accept() override {}
  void reject() override {}

 public slots:
  void OnAbort();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  std::unique_ptr<Ui::ProgressWindow> ui_;
  std::atomic<bool> continue_{true};
  QTimer tick_;
  std::atomic<int32_t> postedMax_{100};
  std::atomic<int32_t> postedPos_{0};
  // The total, under its lock (set once per file).
  std::mutex totalMutex_;
  int totalFiles_ = 0, endedFiles_ = 0;
  double totalSeconds_ = 1.0, endedSeconds_ = 0.0, fileSeconds_ = 0.0;
  std::chrono::steady_clock::time_point runStart_{};
};
