#include "ui/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QSocketNotifier>

#include <cerrno>

#include "ui/main_window.h"

namespace tolvane::ui {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int pipeEnds[2] = {-1, -1};

extern "C" void OnStopSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // Non-blocking: a full pipe already holds a signal to act on.
  [[maybe_unused]] const ssize_t n = write(pipeEnds[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  if (pipeEnds[0] < 0 && pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipeEnds[0] = pipeEnds[1] = -1;
    return;  // left to the default: the program ends as before
  }
  notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kSignals) sigaction(signo, &action, nullptr);
}

StopSignals::~StopSignals() {
  if (!notifier_) return;
  for (int signo : kSignals) signal(signo, SIG_DFL);
}

void StopSignals::OnReadable() {
  unsigned char byte = 0;
  while (read(pipeEnds[0], &byte, 1) == 1) {
    if (received_ != 0) continue;
    received_ = byte;
    if (onSignal_) onSignal_(received_);
  }
}

void CloseForSignal(CTolvaneDlg& dialog) {
  // First the stop (the run's continue flag), then the questions: a job
  // that is asked no further goes no further.
  dialog.reject();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == &dialog || !w->isVisible()) continue;
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      if (QAbstractButton* no = box->button(QMessageBox::No)) {
        no->click();
        continue;
      }
    }
    if (auto* other = qobject_cast<QDialog*>(w); other && other->isModal()) other->reject();
  }
}

}  // namespace tolvane::ui
