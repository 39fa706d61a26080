// Not a test by itself: the window as the program runs it (the same stop
// signals, the same close), with a run of all rows started at once, for
// window_signal_test to kill.
//   window_signal_driver WORK_FOLDER SOURCE...
// Exits as the program does: 128 + the signal when one ended the run, 0
// when the run ended by itself.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "ui/main_window.h"
#include "ui/stop_signals.h"
#include "ui/ui_test_support.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_signal_driver WORK SOURCE...\n");
    return 2;
  }
  std::filesystem::current_path(argv[1]);
  CTolvaneDlg dlg;
  dlg.SetMessageBoxHook([](const QString& text, const QString&, bool) {
    std::fprintf(stderr, "box: %s\n", text.toUtf8().constData());
    return true;
  });
  tolvane::ui::StopSignals stop([&dlg](int) { tolvane::ui::CloseForSignal(dlg); });
  std::vector<std::string> sources(argv + 2, argv + argc);
  tolvane::uitest::Drop(dlg, sources);
  QObject::connect(&dlg, &CTolvaneDlg::runEnded, &dlg, [&dlg] { dlg.reject(); });
  QTimer::singleShot(0, &dlg, [&dlg] {
    std::fprintf(stderr, "started\n");
    dlg.OnRunAll();
  });
  dlg.exec();
  return stop.received() != 0 ? 128 + stop.received() : 0;
}
