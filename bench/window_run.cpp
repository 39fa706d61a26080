// Drives the window's batch on a real event loop, for bench/run.sh: the
// paths are taken as a drop, 全て実行 is clicked, and the time from the
// click to 処理完了 is printed (seconds, one line on stdout). Every
// question is answered Yes. Any Qt platform serves (offscreen is enough).
// The window works in a temporary folder of its own, so the directory.dat
// and tolvane.ini it writes when it closes land nowhere else.
//
//   window_run RATE_INDEX PRECISION_INDEX COEFFICIENT_FOLDER OUTPUT_FOLDER PATH...
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QFile>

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
  std::vector<std::string> paths;
  for (int i = 5; i < argc; ++i)
    paths.push_back(QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName(argv[i])))
                        .toStdString());
  const std::string coefficients =
      QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName(argv[3]))).toStdString();
  const QString output = QDir::current().absoluteFilePath(QFile::decodeName(argv[4]));
  QTemporaryDir workFolder;
  if (!workFolder.isValid() || !QDir::setCurrent(workFolder.path())) {
    std::fputs("window_run: no temporary working folder\n", stderr);
    return 1;
  }
  CTolvaneDlg dlg;
  dlg.findChild<QComboBox*>(QStringLiteral("rateBox"))->setCurrentIndex(std::atoi(argv[1]));
  dlg.findChild<QComboBox*>(QStringLiteral("precisionBox"))->setCurrentIndex(std::atoi(argv[2]));
  dlg.SetCoefficientFolder(coefficients);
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
