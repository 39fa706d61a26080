// The progress window of a batch run: the file being converted, the stage,
// a bar and the abort button. It owns the continue flag that the conversion
// stages test; "中止" clears it and the end of every run sets it again.
//
// Enter, Esc and F1 do nothing here and the window has no close box: only
// the main window shows and hides it.
#pragma once

#include <QDialog>

#include <atomic>
#include <memory>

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

 private:
  std::unique_ptr<Ui::ProgressWindow> ui_;
  std::atomic<bool> continue_{true};
};
