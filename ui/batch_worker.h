// The batch run of the window: one worker thread converts the rows one
// after another (all rows, or the selected ones) with the engine's batch
// layer, while the progress window shows how far it has got. Owns the
// thread, the run's settings snapshot and the close protocol: a window
// closed during a run stops the run first and closes once it has ended.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/status.h"
#include "ui/window_job_context.h"

class ProgressDlg;
class QTreeWidget;

namespace tolvane::ui {

enum class RunScope { kAllRows, kSelectedRows };

class WindowRun;

class BatchWorker : public QObject {
  Q_OBJECT

 public:
  // What the worker reaches of the window; every use is a blocking round
  // trip to the window thread. setControlsEnabled switches the run
  // buttons, the boxes, the browse button and the dropping of files.
  struct Window {
    QObject* owner = nullptr;
    QTreeWidget* list = nullptr;
    ProgressDlg* progress = nullptr;
    std::function<void(bool enabled)> setControlsEnabled;
    MessageBoxFn messageBox;
    OverwriteQuestionFn overwriteQuestion;
    DoneBoxFn doneBox;
  };

  explicit BatchWorker(Window window);
  // Stops a run still going and waits for it (the last resort: closing the
  // window normally waits through StopThen).
  ~BatchWorker() override;

  // True from the start of a run until its thread has ended and been
  // joined.
  bool IsRunning() const { return thread_.joinable(); }
  // Set while a close waits for the run to stop.
  bool IsClosing() const { return closing_.load(); }

  // Starts a run; the window thread only, with no run going.
  void Start(RunScope scope, RunSettings settings);

  // The close protocol. With no run, true: close now. Otherwise stops the
  // run (the file under way stops at its next block and is cleaned up, no
  // further file starts, no message is shown), remembers `close` (the
  // first close command asked for wins) to be called on the window thread
  // once the worker has ended, and returns false.
  bool StopThen(std::function<void()> close);

 signals:
  // A run has ended and its thread has been joined.
  void runEnded();

 private:
  friend class WindowRun;  // one run's steps, on the worker thread
  void Run(RunScope scope, RunSettings settings);  // the worker thread
  // The run's end on the window side: progress hidden, continue flag set
  // again, controls enabled.
  void FinishRun();
  // How the window shows a failed row: a message box, or for a missing
  // IIRFilter.dat or noise-shaping file the end of the process.
  void Report(WindowJobContext& ctx, const Status& status);
  void OnEnded();  // the window thread
  // Before any work: the rows of the run that would write an output an
  // earlier row of it writes too. Each pair is named in one message; the
  // later rows' ids are returned (they are not converted).
  std::set<int> RefuseCollisions(WindowJobContext& ctx, const std::vector<int>& rows,
                                 const std::vector<RowCopy>& copies);

  Window window_;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::function<void()> pendingClose_;
};

}  // namespace tolvane::ui
