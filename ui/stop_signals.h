// SIGTERM, SIGINT and SIGHUP end the window program as they end the
// console: the run in progress stops, its jobs remove their work files, and
// only then does the program end (with 128 + the signal's number). Without
// this a plain kill left the work files of the file being converted (about
// 430 MB for ten minutes at DSD16).
#pragma once

#include <QObject>

#include <functional>

class CTolvaneDlg;
class QSocketNotifier;

namespace tolvane::ui {

// While alive, the three signals are caught: the handler only writes the
// signal's number to a pipe, and the window thread, woken by it, calls
// onSignal once (a later signal changes nothing). The handlers are
// restored to the default when it is destroyed.
class StopSignals : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
  ~StopSignals() override;

  // The first signal received, 0 while none.
  int received() const { return received_; }

 private:
  void OnReadable();

  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
  int received_ = 0;
};

// What the window does on such a signal: stops the run and closes the
// window once its jobs have ended; an open question is answered "no" (a
// file to be replaced is kept), an open file dialog cancelled.
void CloseForSignal(CTolvaneDlg& dialog);

}  // namespace tolvane::ui
