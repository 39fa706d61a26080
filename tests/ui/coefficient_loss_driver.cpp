// Not a test by itself: the window with a real run in a process of its own,
// for the case that must end that process. It lists two tones, removes one
// coefficient file from the working folder when the second file's job shows
// its upper line (after the first has converted, before the second checks
// its files), and runs all rows. A missing IIRFilter.dat or noise-shaping
// file then ends the process with status 1; anything else returns 0 after
// the run.
//   coefficient_loss_driver WORK_FOLDER FILE_TO_REMOVE high|low
#include <QApplication>
#include <QComboBox>
#include <QSignalSpy>
#include <QTextEdit>

#include <cstdio>
#include <filesystem>

#include "ui/progress_window.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: coefficient_loss_driver WORK FILE high|low\n");
    return 2;
  }
  const std::string work = argv[1];
  const std::string victim = work + "/" + argv[2];
  fs::current_path(work);
  CTolvaneDlg dlg;
  dlg.SetMessageBoxHook([](const QString& text, const QString&, bool) {
    std::fprintf(stderr, "box: %s\n", text.toUtf8().constData());
    return true;
  });
  dlg.findChild<QComboBox*>("precisionBox")->setCurrentIndex(std::string(argv[3]) == "low");
  Drop(dlg, {work + "/src/first.wav", work + "/src/second.wav"});
  QTextEdit* line = dlg.Progress()->UpperLine();
  QObject::connect(line, &QTextEdit::textChanged, &dlg, [&] {
    if (line->toPlainText().contains(QStringLiteral("second.wav"))) fs::remove(victim);
  });
  dlg.show();
  QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
  dlg.OnRunAll();
  return ended.wait(120000) ? 0 : 3;
}
