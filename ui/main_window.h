// The main window: the file list, the rate and precision boxes, the output
// folder and the buttons. It is also the running program's JobContext: the
// engine reads the settings and the list cells and drives the progress
// window through it, from the batch worker and the channel threads.
//
// Threads. Every context operation that touches a control runs on the
// window thread: called from another thread it is a blocking queued call,
// called on the window thread it runs directly. Message boxes are owned by
// this window and block their caller until answered.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/job_context.h"

class ProgressDlg;
class QTreeWidget;
namespace Ui {
class MainWindow;
}

class CTolvaneDlg : public QDialog, public tolvane::JobContext {
  Q_OBJECT

 public:
  // Shows one modal message box; yesNo selects Yes/No buttons instead of
  // OK. Returns true for Yes (and for OK). Always called on the window
  // thread. Tests replace it to answer the boxes themselves.
  using MessageBoxHook =
      std::function<bool(const QString& text, const QString& caption, bool yesNo)>;
  // The folder picker: the chosen folder, or an empty text when cancelled.
  using FolderPickerHook = std::function<QString()>;

  explicit CTolvaneDlg(QWidget* parent = nullptr);
  ~CTolvaneDlg() override;

  // JobContext.
  int RateIndex() override;
  int Precision() override;
  std::string CellText(int row, int column) override;
  std::string OutputFolder() override { return outputFolder_; }
  std::string CoefficientFolder() override { return "."; }
  void SetUpperLine(const std::string& text) override;
  void SetStageText(const std::string& text) override;
  void SetProgressRange(int32_t max) override;
  void SetProgressPosition(int32_t pos) override;
  bool MayContinue() override;
  bool Ask(const std::string& text, const std::string& caption) override;
  void Tell(const std::string& text, const std::string& caption) override;

  QTreeWidget* FileList() const;
  ProgressDlg* Progress() const { return progress_; }
  void SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook_ = std::move(hook); }
  void SetFolderPickerHook(FolderPickerHook hook) { folderPickerHook_ = std::move(hook); }
  // True from the start of a run until its worker has ended.
  bool IsRunning() const { return worker_.joinable(); }

 public slots:
  void OnRunAll();
  void OnRunSelected();
  void OnDeleteAll();
  void OnDeleteSelected();
  void OnBrowse();
  // The OK command (Enter): closes without saving directory.dat.
  void accept() override;
  // The cancel command (Esc, the close box): saves directory.dat, closes.
  void reject() override;

 signals:
  // A batch worker has ended and been joined.
  void runEnded();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void DoDataExchange();
  void OnInitDialog();
  void InitListColumns();
  void ApplyLayout();
  void ReadDirectoryFile();
  void WriteDirectoryFile() const;
  void SetOutputFolderText(const std::string& folder);

  // File intake.
  void TakeDroppedPaths(const std::vector<std::string>& paths);
  void AddSourceFile(const std::string& path);
  void AddFolder(const std::string& folder, std::vector<std::string>& searching);

  // Batch run.
  void StartWorker();
  int RunBatch();
  void FinishRun();
  void OnWorkerEnded();
  void SetRunControlsEnabled(bool enabled);
  int RowCount();
  int NextSelectedRow(int after);
  void DeleteRow(int row);
  // True when no batch runs. Otherwise stops the batch, remembers the close
  // command for the end of the worker and returns false.
  bool StopRunForClose(bool cancelCommand);

  bool ShowMessageBox(const QString& text, const QString& caption, bool yesNo);

  template <typename F>
  auto OnWindowThread(F&& f) -> std::invoke_result_t<F&>;

  std::string runScope_;
  ProgressDlg* progress_ = nullptr;  // child of this window
  QIcon icon_;  // loaded at construction
  std::unique_ptr<Ui::MainWindow> ui_;
  std::string outputFolder_;

  std::thread worker_;
  // Set while a close waits for the worker: no new rows, no more boxes.
  std::atomic<bool> closing_{false};
  enum class PendingClose { None, Ok, Cancel };
  PendingClose pendingClose_ = PendingClose::None;
  MessageBoxHook messageBoxHook_;
  FolderPickerHook folderPickerHook_;
};

template <typename F>
auto CTolvaneDlg::OnWindowThread(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (QThread::currentThread() == thread()) return f();
  if constexpr (std::is_void_v<R>) {
    QMetaObject::invokeMethod(this, [&f]() -> R { return f(); }, Qt::BlockingQueuedConnection);
  } else {
    R result{};
    QMetaObject::invokeMethod(this, [&f]() -> R { return f(); }, Qt::BlockingQueuedConnection, &result);
    return result;
  }
}
