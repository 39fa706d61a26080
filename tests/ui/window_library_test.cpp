// The window as a library's front door: paths from the command line and
// from the add dialogs taken like drops, the Delete key, the per-user
// folder of the desktop entry, the empty list's hint, the format box
// (a real DSF run) and a smallest size at which every control shows.
#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QStyleOptionComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTest>

#include <cstdlib>

#include "engine/sources/source_input.h"
#include "engine/sources/source_extensions.h"
#include "resources/texts.h"
#include "ui/application.h"
#include "ui/file_list_view.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

namespace {

template <typename T>
T* Find(const CTolvaneDlg& dlg, const char* name) {
  T* w = dlg.findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no control %s", name);
  return w;
}

QAction* ActionNamed(QWidget* w, const char* text) {
  for (QAction* a : w->actions())
    if (a->text() == QString::fromUtf8(text)) return a;
  return nullptr;
}

// Pixels of the list's empty area that are not its background, in the band
// where the hint is drawn (the middle third of the viewport).
int InkInTheMiddle(QTreeWidget* list) {
  const QImage image = list->viewport()->grab().toImage();
  const QRgb base = list->palette().color(QPalette::Base).rgb();
  int ink = 0;
  for (int y = image.height() / 3; y < 2 * image.height() / 3; ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) != (base & 0xFFFFFF)) ++ink;
  return ink;
}

// The width a combo box's style gives the current entry's text.
int TextRoom(QComboBox* box) {
  QStyleOptionComboBox option;
  option.initFrom(box);
  option.editable = box->isEditable();
  option.frame = box->hasFrame();
  option.currentText = box->currentText();
  return box->style()
      ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box)
      .width();
}

void SetEnv(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

}  // namespace

class WindowLibraryTest : public QObject {
  Q_OBJECT

 private slots:
  // The command line: options, relative paths made absolute (before the
  // per-user folder changes the working directory), then taken as a drop
  // is: folders searched, a refused file told, a listed path not again.
  void commandLinePathsAreTakenAsIfDropped() {
    WorkFolder work;
    fs::create_directories(work / "album/cd1");
    WriteTone(work / "album/cd1/01.wav");
    WriteTone(work / "album/cd1/02.wav");
    WriteTone(work / "single.wav");
    WriteBytes(work / "notes.txt", "not audio");
    WriteTone(work / "-dash.wav");

    const StartupOptions bad = ParseStartup({"tolvane", "--frobnicate"}, work.Path());
    QVERIFY(!bad.error.empty());
    QVERIFY(ParseStartup({"tolvane", "--help"}, work.Path()).help);

    const StartupOptions startup =
        ParseStartup({"tolvane", "--user-folder", "album", Q(work / "single.wav"), "notes.txt",
                      "./album/cd1/01.wav", "--", "-dash.wav"},
                     work.Path());
    QVERIFY(startup.error.empty());
    QVERIFY(startup.userFolder);
    const std::vector<std::string> expected = {work / "album", work / "single.wav",
                                               work / "notes.txt", work / "album/cd1/01.wav",
                                               work / "-dash.wav"};
    QCOMPARE(startup.paths, expected);

    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    dlg.TakePaths(startup.paths);
    QCOMPARE(Column(dlg, 3), (QStringList{Q(work / "album/cd1/01.wav"), Q(work / "album/cd1/02.wav"),
                                          Q(work / "single.wav"), Q(work / "-dash.wav")}));
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QVERIFY(boxes.boxes[0].text.startsWith(Q(work / "notes.txt")));
  }

  // The desktop entry's start: the folder is made, the shipped set seeded
  // without replacing an edited file, and entered.
  void userFolderIsMadeSeededAndEntered() {
    WorkFolder work;
    const std::string saved = std::getenv("TOLVANE_WORK_DIR") ? std::getenv("TOLVANE_WORK_DIR") : "";
    const std::string savedXdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    SetEnv("TOLVANE_WORK_DIR", "");
    SetEnv("XDG_DATA_HOME", work / "data");
    QCOMPARE(UserFolder(), work / "data/tolvane");
    SetEnv("TOLVANE_WORK_DIR", work / "chosen");
    QCOMPARE(UserFolder(), work / "chosen");
    SetEnv("TOLVANE_WORK_DIR", saved);
    SetEnv("XDG_DATA_HOME", savedXdg);

    const std::string shipped = std::string(TOLVANE_SOURCE_DIR) + "/coefficients";
    const std::string folder = work / "data/tolvane";
    fs::create_directories(folder);
    WriteBytes(folder + "/FIRFilter.dat", "edited by the user");
    std::string error;
    QVERIFY2(EnterUserFolder(folder, shipped, error), error.c_str());
    QCOMPARE(fs::current_path().string(), folder);
    QCOMPARE(ReadBytes(folder + "/FIRFilter.dat"), std::string("edited by the user"));
    int copied = 0;
    for (const auto& e : fs::directory_iterator(shipped)) {
      if (e.path().extension() != ".dat") continue;
      QVERIFY2(fs::exists(folder + "/" + e.path().filename().string()), e.path().c_str());
      if (e.path().filename() != "FIRFilter.dat") {
        QCOMPARE(ReadBytes(folder + "/" + e.path().filename().string()), ReadBytes(e.path()));
        ++copied;
      }
    }
    QVERIFY(copied >= 2);  // IIRFilter.dat and the noise-shaping files
    fs::current_path(work.Path());  // WorkFolder puts back its own start
  }

  // Delete removes the selected rows as 削除 does; the list's context
  // menu and Ctrl+O / Ctrl+Shift+O add what a dialog gives, checked as a
  // drop is.
  void deleteKeyAndAddDialogs() {
    WorkFolder work;
    for (int i = 0; i < 4; ++i) WriteTone(work / ("t" + std::to_string(i) + ".wav"));
    fs::create_directories(work / "folder");
    WriteTone(work / "folder/f.wav");
    WriteBytes(work / "bad.wav", "RIFF");
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    std::vector<bool> asked;  // folder?
    dlg.SetAddPickerHook([&](bool folder) {
      asked.push_back(folder);
      if (folder) return QStringList{Q(work / "folder")};
      return QStringList{Q(work / "t0.wav"), Q(work / "t1.wav"), Q(work / "bad.wav")};
    });
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QTreeWidget* list = dlg.FileList();
    list->setFocus();

    QTest::keyClick(list, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(asked, std::vector<bool>{false});
    QCOMPARE(Column(dlg, 0), (QStringList{"t0", "t1"}));
    QCOMPARE(boxes.boxes.size(), size_t(1));  // bad.wav refused, with its message
    QVERIFY(boxes.boxes[0].text.startsWith(Q(work / "bad.wav")));

    QTest::keyClick(list, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(asked, (std::vector<bool>{false, true}));
    QCOMPARE(Column(dlg, 0), (QStringList{"t0", "t1", "f"}));

    QAction* add = ActionNamed(list, tolvane::ui::text::kAddFilesAction.ja);
    QVERIFY(add != nullptr);
    QCOMPARE(list->contextMenuPolicy(), Qt::ActionsContextMenu);
    dlg.SetAddPickerHook([&](bool) { return QStringList{Q(work / "t2.wav"), Q(work / "t3.wav")}; });
    add->trigger();
    QCOMPARE(Column(dlg, 0), (QStringList{"t0", "t1", "f", "t2", "t3"}));

    list->clearSelection();
    for (int r : {0, 2, 3}) list->topLevelItem(r)->setSelected(true);
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(Column(dlg, 0), (QStringList{"t1", "t3"}));
    for (int i = 0; i < 4; ++i) QVERIFY(fs::exists(work / ("t" + std::to_string(i) + ".wav")));
    // Nothing selected: Delete removes nothing.
    list->clearSelection();
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(Column(dlg, 0), (QStringList{"t1", "t3"}));
  }

  // The file dialog's name filter names every kind the engine takes.
  void fileDialogFilterListsSourceKinds() {
    for (const tolvane::SourceExtension& kind : tolvane::kSourceExtensions) {
      const char* ext = kind.name;
      QVERIFY2(tolvane::IsSourceFileName(std::string("x.") + ext), ext);
      QVERIFY2(tolvane::IsSourceFileName("x." + QString::fromLatin1(ext).toUpper().toStdString()),
               ext);
    }
  }

  void emptyListShowsTheDropHint() {
    WorkFolder work;
    WriteTone(work / "a.wav");
    CTolvaneDlg dlg;
    dlg.resize(700, 400);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QVERIFY(FileListView::EmptyHint().contains(QStringLiteral("ドロップ")));
    QVERIFY(InkInTheMiddle(dlg.FileList()) > 100);
    Drop(dlg, {work / "a.wav"});
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 1);
    QCOMPARE(InkInTheMiddle(dlg.FileList()), 0);  // one row at the top, no hint
    dlg.OnDeleteAll();
    QVERIFY(InkInTheMiddle(dlg.FileList()) > 100);
  }

  // 出力形式 DSF: the run's settings carry it to the job, which writes a
  // .dsf by its rule.
  void formatBoxChoosesDsf() {
    WorkFolder work;
    work.CopyTestCoefficients();
    fs::create_directories(work / "src");
    WriteTone(work / "src/tone.wav", 4410);
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    auto* label = Find<QLabel>(dlg, "formatLabel");
    auto* box = Find<QComboBox>(dlg, "formatBox");
    QCOMPARE(label->text(), QStringLiteral("出力形式"));
    QStringList entries;
    for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
    QCOMPARE(entries, (QStringList{"DSDIFF", "DSF"}));
    QCOMPARE(box->currentIndex(), 0);
    QVERIFY(dlg.SelectedFormat() == tolvane::OutputFormat::kDsdiff);
    box->setCurrentIndex(1);
    QVERIFY(dlg.SelectedFormat() == tolvane::OutputFormat::kDsf);

    Drop(dlg, {work / "src/tone.wav"});
    dlg.show();
    // A setting of the run: off while the run goes.
    bool offDuringTheRun = false;
    QObject::connect(dlg.Progress()->UpperLine(), &QTextEdit::textChanged, &dlg,
                     [&] { offDuringTheRun = !box->isEnabled(); });
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    QTest::mouseClick(Find<QPushButton>(dlg, "runAllButton"), Qt::LeftButton);
    QVERIFY(ended.wait(120000));
    QVERIFY(offDuringTheRun);
    QVERIFY(box->isEnabled());
    const std::string dsf = work / "src/tone_DSD16.dsf";
    QVERIFY2(fs::exists(dsf), dsf.c_str());
    QVERIFY(!fs::exists(work / "src/tone_DSD16.dff"));
    const std::string bytes = ReadBytes(dsf);
    QVERIFY(bytes.size() > 92);
    QCOMPARE(bytes.substr(0, 4), std::string("DSD "));
    QCOMPARE(bytes.substr(28, 4), std::string("fmt "));
    QCOMPARE(boxes.boxes.back().text, QStringLiteral("1件の処理を実行しました"));
  }

  // At its smallest the window still shows every control whole, none over
  // another, the rate box wide enough for "DSD2048" and the list with its
  // header and a row or more.
  void smallestSizeShowsEveryControl() {
    WorkFolder work;
    CTolvaneDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QSize smallest = dlg.minimumSize();
    QVERIFY(smallest.width() > 0 && smallest.height() > 0);
    dlg.resize(200, 100);
    QTRY_COMPARE(dlg.size(), smallest);

    auto* rate = Find<QComboBox>(dlg, "rateBox");
    rate->setCurrentIndex(rate->count() - 1);
    QCOMPARE(rate->currentText(), QStringLiteral("DSD2048"));
    // The box draws its text cut to its edit field: the longest entries
    // must fit it.
    QVERIFY2(TextRoom(rate) >= rate->fontMetrics().horizontalAdvance(QStringLiteral("DSD2048")),
             qPrintable(QString::number(TextRoom(rate))));
    auto* format = Find<QComboBox>(dlg, "formatBox");
    QVERIFY(TextRoom(format) >= format->fontMetrics().horizontalAdvance(QStringLiteral("DSDIFF")));
    auto* precision = Find<QComboBox>(dlg, "precisionBox");
    QVERIFY(TextRoom(precision) >= precision->fontMetrics().horizontalAdvance(QStringLiteral("高精度")));

    const char* controls[] = {"rateLabel", "rateBox", "runAllButton", "deleteAllButton",
                              "runButton", "deleteButton", "formatLabel", "formatBox",
                              "precisionLabel", "precisionBox", "outputLabel", "outputEdit",
                              "browseButton", "gaplessBox"};
    std::vector<std::pair<const char*, QRect>> shown;
    for (const char* name : controls) {
      QWidget* w = Find<QWidget>(dlg, name);
      QRect r = w->geometry();
      // A label shows its text from its left edge; the rest of its rect is
      // empty.
      if (auto* label = qobject_cast<QLabel*>(w))
        r.setWidth(std::min(r.width(), label->fontMetrics().horizontalAdvance(label->text())));
      QVERIFY2(dlg.rect().contains(r), name);
      for (const auto& [other, rect] : shown)
        QVERIFY2(!rect.intersects(r), qPrintable(QString("%1 over %2").arg(name, other)));
      shown.emplace_back(name, r);
    }
    QTreeWidget* list = dlg.FileList();
    QVERIFY(list->height() >= list->header()->height() + list->fontMetrics().height());
  }
};

QTEST_MAIN(WindowLibraryTest)
#include "window_library_test.moc"
