// Draws the two windows for the README: the main window holding three rows
// and the progress window halfway through a run. Run it under a display
// (tests/ui/screenshots.sh starts one with Xvfb):
//   take_screenshots <folder for main-window.png and progress-window.png>
// in the locale's language; in English the names end in "-en".
#include <QApplication>
#include <QProgressBar>
#include <QStyleFactory>
#include <QComboBox>
#include <QSignalSpy>
#include <QTimer>

#include "ui/progress_window.h"
#include "ui/translations.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: take_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const QString target = QString::fromLocal8Bit(argv[1]);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const tolvane::Language language = tolvane::LanguageFromEnvironment();
  tolvane::ui::InstallTranslations(app, language);
  const QString suffix = language == tolvane::Language::kEnglish ? QStringLiteral("-en") : QString();

  WorkFolder work;
  work.CopyTestCoefficients();
  const std::string album = work / "音楽/ピアノ小品集";
  fs::create_directories(album);
  struct Source {
    const char* name;
    uint32_t rate;
    uint16_t bits, format;
    double seconds;
  } sources[] = {{"春の海", 44100, 16, 1, 6.0}, {"月光ソナタ", 96000, 24, 1, 1.0},
                 {"nocturne", 48000, 32, 3, 1.0}};
  std::vector<std::string> paths;
  for (const auto& s : sources) {
    tolvane::testing::WavSpec spec;
    spec.rate = s.rate;
    spec.bits = s.bits;
    spec.formatTag = s.format;
    paths.push_back(album + "/" + s.name + ".wav");
    tolvane::testing::WriteSineWav(paths.back(), spec, 997.0, 0.5, uint64_t(s.seconds * s.rate));
  }

  CTolvaneDlg dlg(nullptr, language);
  dlg.SetMessageBoxHook([](const QString&, const QString&, bool) { return true; });
  const QString out = Q(work / "DSD出力");
  dlg.SetFolderPickerHook([&] { return out; });
  dlg.OnBrowse();
  Drop(dlg, paths);
  dlg.resize(720, 300);
  dlg.show();
  dlg.FileList()->topLevelItem(1)->setSelected(true);
  QTest::qWait(300);
  if (!dlg.grab().save(target + "/main-window" + suffix + ".png")) return 1;

  // The progress window, grabbed once the first file is half done.
  bool grabbed = false;
  QProgressBar* bar = dlg.Progress()->ProgressBar();
  QObject::connect(bar, &QProgressBar::valueChanged, &dlg, [&](int value) {
    if (grabbed || bar->maximum() < 8 || value < bar->maximum() / 2) return;
    grabbed = true;
    dlg.Progress()->grab().save(target + "/progress-window" + suffix + ".png");
    dlg.Progress()->OnAbort();
  });
  dlg.findChild<QComboBox*>("rateBox")->setCurrentIndex(2);  // DSD64
  QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
  dlg.OnRunAll();
  ended.wait(120000);
  return grabbed ? 0 : 1;
}
