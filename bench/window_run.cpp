// Drives the window's batch on a real event loop, for bench/run.sh: the
// paths are taken as a drop, 全て実行 is clicked, and the time from the
// click to 処理完了 is printed (seconds, one line on stdout). Every
// question is answered Yes. Any Qt platform serves (offscreen is enough).
//
//   window_run RATE_INDEX PRECISION_INDEX COEFFICIENT_FOLDER OUTPUT_FOLDER PATH...
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/main_window.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fputs("usage: window_run RATE_INDEX PRECISION_INDEX COEFFS OUTPUT PATH...\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  CTolvaneDlg dlg;
  dlg.findChild<QComboBox*>(QStringLiteral("rateBox"))->setCurrentIndex(std::atoi(argv[1]));
  dlg.findChild<QComboBox*>(QStringLiteral("precisionBox"))->setCurrentIndex(std::atoi(argv[2]));
  dlg.SetCoefficientFolder(argv[3]);
  const QString output = QString::fromLocal8Bit(argv[4]);
  dlg.SetFolderPickerHook([output] { return output; });
  dlg.OnBrowse();
  int failures = 0;
  dlg.SetMessageBoxHook([&](const QString& text, const QString&, bool yesNo) {
    if (!yesNo) {
      std::fprintf(stderr, "window_run: %s\n", text.toUtf8().constData());
      ++failures;
    }
    return true;
  });
  std::chrono::steady_clock::time_point clicked;
  int converted = -1;
  dlg.SetDoneBoxHook([&](const QString& text, const QString&, const QString&) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clicked).count();
    std::printf("%.3f\n", seconds);
    converted = text.section(QChar(0x4EF6), 0, 0).toInt();  // "N件の処理を..."
    std::fprintf(stderr, "window_run: %s\n", text.toUtf8().constData());
    QTimer::singleShot(0, &app, [&] { app.quit(); });
  });
  std::vector<std::string> paths(argv + 5, argv + argc);
  const int listed = [&] {
    dlg.TakePaths(paths);
    return dlg.FileList()->topLevelItemCount();
  }();
  dlg.show();
  QTimer::singleShot(0, &dlg, [&] {
    clicked = std::chrono::steady_clock::now();
    dlg.findChild<QPushButton*>(QStringLiteral("runAllButton"))->click();
  });
  app.exec();
  return converted == listed && failures == 0 ? 0 : 1;
}
