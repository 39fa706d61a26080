// The window in English and in Japanese: its forms through the translation
// the build writes from the window's text table, the engine's messages in
// the window's language, and Qt's own texts from Qt's translations. A
// process of its own: translations are installed for the whole application.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

#include "ui/file_list_view.h"
#include "ui/progress_window.h"
#include "ui/translations.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

// Each test installs one language's translators on the shared application, builds a dialog and
// compares the texts of controls looked up by object name. Translators go in before the dialog is
// built, so texts fetched during construction are already in that language. One test also feeds
// the dialog a missing file and then runs a short conversion, to catch the messages and stage
// names that arise only at work. After each test the translators are taken out again, so the next
// starts from the untranslated texts.
class WindowLanguageTest : public QObject {
  Q_OBJECT

 private:
  // Searches the whole tree below root for a T with that object name. A miss ends the process
  // through qFatal, so callers may use the result without a null check.
  template <typename T>
  static T* Find(const QObject& root, const char* name) {
    T* w = root.findChild<T*>(QString::fromLatin1(name));
    if (!w) qFatal("control %s missing", name);
    return w;
  }
  // Finds the translators by their parent: one that is not a descendant of qApp would stay
  // installed.
  static void RemoveTranslations() {
    // findChildren returns a list of its own, so deleting a translator, which also drops it from
    // qApp's children, does not disturb the loop.
    for (QTranslator* t : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(t);
      delete t;
    }
  }
  static QStringList Headings(const CTolvaneDlg& dlg) {
    QStringList out;
    QTreeWidgetItem* header = dlg.FileList()->headerItem();
    for (int c = 0; c < header->columnCount(); ++c) out << header->text(c);
    return out;
  }

 private slots:
  // Qt Test calls this after each test function, also after a failed one.
  void cleanup() { RemoveTranslations(); }

  void englishLabelsUnderAnEnglishLocale() {
    WorkFolder work;
    // As the program decides at its start.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "TOLVANE_LANG"}) qunsetenv(name);
    // LC_ALL and LC_MESSAGES outrank LANG by locale convention, so a value inherited from the
    // shell had to go first for this one to decide.
    qputenv("LANG", "en_US.UTF-8");
    const tolvane::Language language = tolvane::LanguageFromEnvironment();
    QVERIFY(language == tolvane::Language::kEnglish);
    QVERIFY(tolvane::ui::InstallTranslations(*qApp, language));
    CTolvaneDlg dlg(nullptr, language);
    const std::pair<const char*, const char*> buttons[] = {
        {"runAllButton", "Run all"}, {"deleteAllButton", "Remove all"}, {"runButton", "Run"},
        {"deleteButton", "Remove"},  {"browseButton", "Browse"}};
    for (auto [name, text] : buttons) QCOMPARE(Find<QPushButton>(dlg, name)->text(), Q(text));
    const std::pair<const char*, const char*> labels[] = {{"rateLabel", "Sampling rate"},
                                                          {"precisionLabel", "Precision"},
                                                          {"formatLabel", "Output format"},
                                                          {"outputLabel", "Output"}};
    for (auto [name, text] : labels) QCOMPARE(Find<QLabel>(dlg, name)->text(), Q(text));
    QCOMPARE(dlg.findChild<QCheckBox*>(QStringLiteral("gaplessBox"))->text(), QStringLiteral("Gapless"));
    auto* precision = Find<QComboBox>(dlg, "precisionBox");
    QCOMPARE(precision->itemText(0), QStringLiteral("High"));
    QCOMPARE(precision->itemText(1), QStringLiteral("Low"));
    // Index 2 pins the entry's place as well as its text; take_screenshots picks DSD64 by the same
    // index.
    QCOMPARE(Find<QComboBox>(dlg, "rateBox")->itemText(2), QStringLiteral("DSD64"));
    QCOMPARE(Headings(dlg), (QStringList{"File name", "Sampling rate", "Bits", "File path",
                                         "File size"}));
    QStringList actions;
    for (QAction* a : dlg.FileList()->actions())
      if (!a->isSeparator()) actions << a->text();
    QCOMPARE(actions, (QStringList{"Add files...", "Add folder...", "Remove"}));
    // Only the text before the first newline is compared, so "a\nb" would give "a".
    QCOMPARE(FileListView::EmptyHint().section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("Drop files or folders here"));
    QCOMPARE(dlg.Progress()->windowTitle(), QStringLiteral("Converting to DSD"));
    QCOMPARE(Find<QPushButton>(*dlg.Progress(), "abortButton")->text(), QStringLiteral("Stop"));
    // Qt's own buttons speak the same language.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Yes"));
  }

  void engineMessagesInTheWindowsLanguage() {
    WorkFolder work;
    work.CopyTestCoefficients();
    QVERIFY(tolvane::ui::InstallTranslations(*qApp, tolvane::Language::kEnglish));
    CTolvaneDlg dlg(nullptr, tolvane::Language::kEnglish);
    BoxRecorder boxes;
    // Attached before any path is taken, since the missing file below raises a box at once.
    boxes.Attach(dlg);
    const std::string missing = work / "missing.wav";
    dlg.TakePaths({missing});
    QCOMPARE(boxes.boxes.size(), std::size_t(1));
    QCOMPARE(boxes.boxes[0].text, Q(missing + " is not a WAV file\nThe file does not exist"));
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("WAV file not read"));

    // The default 2205 frames at 44100 Hz last 0.05 s, which keeps the real conversion short.
    WriteTone(work / "song.wav");
    dlg.TakePaths({work / "song.wav"});
    QStringList stages;
    QLineEdit* stage = dlg.Progress()->StageLine();
    // Stage texts replace one another in the line, so each is collected as it appears; textChanged
    // also fires for changes made by code.
    connect(stage, &QLineEdit::textChanged, this, [&](const QString& t) { stages << t; });
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    dlg.OnRunAll();
    // wait returns true only for a signal that arrives while it is waiting, so runEnded has to
    // come from the event loop, after OnRunAll has returned.
    QVERIFY(ended.wait(60000));
    QVERIFY(stages.contains(QStringLiteral("Preparing upsampling")));
    // boxes[0] is still the missing file's message, hence back() for the newest.
    QCOMPARE(boxes.boxes.back().text, QStringLiteral("1 file(s) processed"));
    QCOMPARE(boxes.boxes.back().caption, QStringLiteral("Done"));
  }

  // The default: the forms as written, and Qt's dialogs in Japanese too.
  void japaneseWithQtsOwnTextsInJapanese() {
    WorkFolder work;
    QVERIFY(tolvane::ui::InstallTranslations(*qApp, tolvane::Language::kJapanese));
    CTolvaneDlg dlg;
    QCOMPARE(Find<QPushButton>(dlg, "runAllButton")->text(), QStringLiteral("全て実行"));
    QCOMPARE(Headings(dlg).front(), QStringLiteral("ファイル名"));
    QCOMPARE(dlg.Progress()->windowTitle(), QStringLiteral("DSD変換中"));
    // translate hands back the source text when no translation is found, so a result other than
    // "&Yes" shows that Qt's own catalogue is loaded. Looking for はい inside it leaves room for a
    // mnemonic, as in はい(&Y).
    const QString yes = QCoreApplication::translate("QPlatformTheme", "&Yes");
    QVERIFY2(yes != QStringLiteral("&Yes") && yes.contains(QStringLiteral("はい")), qPrintable(yes));
  }
};

QTEST_MAIN(WindowLanguageTest)
#include "window_language_test.moc"
