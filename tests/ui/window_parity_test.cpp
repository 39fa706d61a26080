// The window as a user of a music library meets it: progress that never
// holds a conversion back, choices kept between starts, album trees kept
// under the output place, colliding outputs refused before any work, the
// overwrite question when a file's turn comes, and the coefficient files
// found as the console finds them. Real conversions at DSD16 with the test
// coefficient set, each test in its own working folder.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QAction>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <QHeaderView>
#include <QTreeWidget>

#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/batch/batch.h"
#include "support/job_files.h"
#include "ui/application.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;
using tolvane::ui::OverwriteAnswer;

namespace {

// A window in a fresh working folder with the test coefficients, every box
// recorded and answered Yes.
struct Window {
  WorkFolder work;
  CTolvaneDlg dlg;
  BoxRecorder boxes;
  QString doneFolder;
  bool doneSeen = false;

  Window() : dlg((work.CopyTestCoefficients(), nullptr)) {
    boxes.Attach(dlg);
    dlg.SetDoneBoxHook([this](const QString& text, const QString& caption, const QString& folder) {
      boxes.boxes.push_back({text, caption, false});
      doneFolder = folder;
      doneSeen = true;
    });
    dlg.show();
  }
  void SetOutput(const std::string& folder) {
    dlg.SetFolderPickerHook([folder] { return Q(folder); });
    dlg.OnBrowse();
  }
  bool RunAll() {
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    dlg.OnRunAll();
    if (!dlg.IsRunning()) return false;
    return ended.wait(120000) && !dlg.IsRunning();
  }
  QString LastBox() const { return boxes.boxes.empty() ? QString() : boxes.boxes.back().text; }
};

template <typename T>
T* Find(const CTolvaneDlg& dlg, const char* name) {
  return dlg.findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

class WindowParityTest : public QObject {
  Q_OBJECT

 private slots:
  // The window thread is kept busy (no event served) from the moment the
  // channels start until the output is complete: the channel threads and
  // the worker never wait for it, so the file finishes meanwhile. The bar
  // still reaches the window, at no more than its tick allows.
  void conversionFinishesWhileTheWindowIsBusy() {
    Window w;
    const std::string source = w.work / "src/long.wav";
    fs::create_directory(w.work / "src");
    WriteTone(source, 44100 * 3);
    w.SetOutput(w.work / "out");
    Drop(w.dlg, {source});
    const std::string output = w.work / "out/long_DSD16.dff";

    bool blocked = false, finishedWhileBlocked = false;
    QObject::connect(w.dlg.Progress()->StageLine(), &QLineEdit::textChanged, &w.dlg,
                     [&](const QString& stage) {
                       if (blocked || stage != QStringLiteral("DSD変換中")) return;
                       blocked = true;
                       const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                       while (!fs::exists(output) && std::chrono::steady_clock::now() < until)
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       finishedWhileBlocked = fs::exists(output);
                     });
    int barChanges = 0;
    QObject::connect(w.dlg.Progress()->ProgressBar(), &QProgressBar::valueChanged, &w.dlg,
                     [&] { ++barChanges; });
    const auto start = std::chrono::steady_clock::now();
    QVERIFY(w.RunAll());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    QVERIFY(blocked);
    QVERIFY(finishedWhileBlocked);
    QCOMPARE(w.LastBox(), QStringLiteral("1件の処理を実行しました"));
    QVERIFY(fs::file_size(output) > 0);
    // Reached the window: the last position shown is the end of the file.
    QProgressBar* bar = w.dlg.Progress()->ProgressBar();
    QVERIFY(barChanges > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // At most a range and a position a tick, and a few at the start and end.
    QVERIFY2(barChanges <= 2 * int(ms / ProgressDlg::kTickMs) + 8,
             qPrintable(QString::number(barChanges) + " changes in " + QString::number(ms) + " ms"));
  }

  // At any width the columns fill the list, the path taking what is left;
  // a long path loses its middle and is whole in the tooltip with the
  // playing time and the kind; a FLAC row shows its size on disk, a WAV
  // row the specified figure.
  void listShowsWhatAUserNeeds() {
    Window w;
    const std::string folder = w.work / "Music/Some Artist/A Rather Long Album Name (Deluxe)";
    fs::create_directories(folder);
    const std::string wav = folder + "/01 Intro.wav", flac = folder + "/02 Song.flac";
    WriteTone(wav, 44100 * 2);
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(flac.c_str(), SFM_WRITE, &info);
    QVERIFY(f);
    std::vector<short> samples(2 * 44100 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = short(8000 * std::sin(double(i / 2) * 0.0627));
    sf_writef_short(f, samples.data(), 44100 * 3);
    sf_close(f);
    Drop(w.dlg, {wav, flac});
    QTreeWidget* list = w.dlg.FileList();
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->textElideMode(), Qt::ElideMiddle);
    for (int width : {700, 1200}) {
      w.dlg.resize(width, 500);
      QTest::qWait(10);
      int sum = 0;
      for (int c = 0; c < 5; ++c) sum += list->header()->sectionSize(c);
      QCOMPARE(sum, list->viewport()->width());
      QVERIFY(list->header()->sectionSize(3) > width - 400 - 40);
    }
    QTreeWidgetItem* wavRow = list->topLevelItem(0);
    QTreeWidgetItem* flacRow = list->topLevelItem(1);
    QCOMPARE(wavRow->toolTip(3), Q(wav) + "\n再生時間: 0:02\n種類: WAV");
    QCOMPARE(flacRow->toolTip(3), Q(flac) + "\n再生時間: 0:03\n種類: FLAC");
    QCOMPARE(wavRow->text(4), QStringLiteral("352800"));
    QCOMPARE(flacRow->text(4), QString::number(qulonglong(fs::file_size(flac))));
    // The engine still reads the PCM figure of the FLAC row: it converts.
    w.SetOutput(w.work / "out");
    QVERIFY(w.RunAll());
    QCOMPARE(w.LastBox(), QStringLiteral("2件の処理を実行しました"));
    QVERIFY(fs::file_size(w.work / "out/02 Song_DSD16.dff") > 0);
  }

  // The total line below the specified lines: files ended of the run and
  // the time left, in the console's form.
  void totalLineCountsTheRun() {
    Window w;
    fs::create_directory(w.work / "src");
    std::vector<std::string> sources;
    for (int i = 0; i < 3; ++i) {
      sources.push_back(w.work / ("src/t" + std::to_string(i) + ".wav"));
      WriteTone(sources.back(), 4410);
    }
    w.SetOutput(w.work / "out");
    Drop(w.dlg, sources);
    QStringList atEachFile;
    QTextEdit* upper = w.dlg.Progress()->UpperLine();
    QObject::connect(upper, &QTextEdit::textChanged, &w.dlg, [&] {
      w.dlg.Progress()->ShowPosted();
      atEachFile << w.dlg.Progress()->TotalLine()->text();
    });
    QVERIFY(w.RunAll());
    QCOMPARE(atEachFile.size(), 3);
    for (int i = 0; i < 3; ++i)
      QVERIFY2(atEachFile[i].startsWith(QStringLiteral("全体 %1/3件  残り ").arg(i)),
               qPrintable(atEachFile[i]));
    QCOMPARE(w.dlg.Progress()->TotalLine()->text(), QStringLiteral("全体 3/3件  残り 0:00"));
  }

  // Rate, precision, format and the window's geometry come back at the
  // next start; the first start shows the specified defaults, and a value
  // no box holds keeps its default.
  void choicesKeptAcrossARestart() {
    WorkFolder work;
    QRect placed;
    {
      CTolvaneDlg first;
      QCOMPARE(Find<QComboBox>(first, "rateBox")->currentIndex(), 0);
      QCOMPARE(Find<QComboBox>(first, "precisionBox")->currentIndex(), 0);
      QCOMPARE(Find<QComboBox>(first, "formatBox")->currentIndex(), 0);
      first.show();
      Find<QComboBox>(first, "rateBox")->setCurrentIndex(2);       // DSD64
      Find<QComboBox>(first, "precisionBox")->setCurrentIndex(1);  // low
      Find<QComboBox>(first, "formatBox")->setCurrentIndex(1);     // DSF
      first.resize(910, 520);
      QTest::qWait(20);
      placed = first.geometry();
      first.reject();
    }
    {
      CTolvaneDlg second;
      QVERIFY(second.SelectedRate() == tolvane::DsdRate::kDsd64);
      QVERIFY(second.SelectedPrecision() == tolvane::Precision::kLow);
      QVERIFY(second.SelectedFormat() == tolvane::OutputFormat::kDsf);
      QCOMPARE(second.size(), placed.size());
    }
    // An edited file: an index out of range keeps that box's default.
    {
      QSettings settings(QStringLiteral("tolvane.ini"), QSettings::IniFormat);
      settings.setValue(QStringLiteral("conversion/rate"), 99);
      settings.setValue(QStringLiteral("conversion/precision"), QStringLiteral("high"));
    }
    CTolvaneDlg third;
    QVERIFY(third.SelectedRate() == tolvane::DsdRate::kDsd16);
    QVERIFY(third.SelectedPrecision() == tolvane::Precision::kHigh);
    QVERIFY(third.SelectedFormat() == tolvane::OutputFormat::kDsf);
  }

  // Two albums that each have a "Disc 1/01 Intro": a dropped library
  // keeps its tree under the output place, so neither is refused; a file
  // added by itself keeps the specified rule. The end message names the
  // folder that holds what was written.
  void albumTreesKeptUnderTheOutputPlace_data() {
    QTest::addColumn<bool>("withOutputFolder");
    QTest::newRow("output folder") << true;
    QTest::newRow("default place") << false;
  }
  void albumTreesKeptUnderTheOutputPlace() {
    QFETCH(bool, withOutputFolder);
    Window w;
    const std::string lib = w.work / "lib";
    fs::create_directories(lib + "/AlbumA/Disc 1");
    fs::create_directories(lib + "/AlbumB/Disc 1");
    fs::create_directories(w.work / "single");
    WriteTone(lib + "/AlbumA/Disc 1/01 Intro.wav");
    WriteTone(lib + "/AlbumB/Disc 1/01 Intro.wav");
    WriteTone(w.work / "single/alone.wav");
    const std::string root = withOutputFolder ? w.work / "out" : w.work.Path();
    if (withOutputFolder) w.SetOutput(root);
    Drop(w.dlg, {lib, w.work / "single/alone.wav"});
    QCOMPARE(w.dlg.FileList()->topLevelItemCount(), 3);
    QVERIFY(w.RunAll());
    QCOMPARE(w.LastBox(), QStringLiteral("3件の処理を実行しました"));
    for (const char* album : {"AlbumA", "AlbumB"}) {
      const std::string out = root + "/lib/" + album + "/Disc 1/01 Intro_DSD16.dff";
      QVERIFY2(fs::exists(out) && fs::file_size(out) > 0, out.c_str());
    }
    // Alone: into the output folder, or a folder named as its own folder.
    const std::string alone = withOutputFolder ? root + "/alone_DSD16.dff"
                                               : w.work / "single/alone_DSD16.dff";
    QVERIFY2(fs::exists(alone), alone.c_str());
    QCOMPARE(w.doneFolder, Q(withOutputFolder ? root : w.work.Path()));
    QVERIFY(tolvane::testing::JobFilesBelow(root).empty());
  }

  // Two files of one name from different folders into one output folder:
  // refused before any work, in one message naming both and the output;
  // the first converts, the second stays in the list.
  void collidingOutputsRefusedBeforeAnyWork() {
    Window w;
    fs::create_directories(w.work / "a");
    fs::create_directories(w.work / "b");
    const std::string first = w.work / "a/song.wav", second = w.work / "b/song.wav";
    WriteTone(first);
    WriteTone(second);
    w.SetOutput(w.work / "out");
    Drop(w.dlg, {first});
    Drop(w.dlg, {second});
    QStringList events;
    w.boxes.onBox = [&](const BoxRecorder::Box& box) { events << "box:" + box.caption; };
    QTextEdit* upper = w.dlg.Progress()->UpperLine();
    QObject::connect(upper, &QTextEdit::textChanged, &w.dlg,
                     [&] { events << "file:" + upper->toPlainText(); });
    QVERIFY(w.RunAll());
    QCOMPARE(events, (QStringList{"box:出力ファイル名の重複", "file:" + Q(first) + "をDSD変換中"}));
    const QString message = w.boxes.boxes.front().text;
    QVERIFY2(message.contains(Q(first)) && message.contains(Q(second)) &&
                 message.contains(Q(w.work / "out/song_DSD16.dff")),
             qPrintable(message));
    QCOMPARE(Column(w.dlg, 3), (QStringList{Q(second)}));
    QCOMPARE(w.LastBox(), QStringLiteral("1件の処理を実行しました"));
  }

  // The overwrite question comes when a file's turn comes, before any of
  // its work; すべてはい and すべていいえ answer it for the rest of the run.
  void overwriteAnsweredBeforeWorkAndForAll_data() {
    QTest::addColumn<QList<int>>("answers");  // OverwriteAnswer, in turn
    QTest::addColumn<int>("questions");
    QTest::addColumn<QString>("replaced");  // per row: 1 replaced, 0 kept
    QTest::newRow("yes to all") << QList<int>{int(OverwriteAnswer::kYesToAll)} << 1 << "1111";
    QTest::newRow("no to all") << QList<int>{int(OverwriteAnswer::kNoToAll)} << 1 << "0000";
    QTest::newRow("no, then yes to all")
        << QList<int>{int(OverwriteAnswer::kNo), int(OverwriteAnswer::kYesToAll)} << 2 << "0111";
    QTest::newRow("yes, no, no to all")
        << QList<int>{int(OverwriteAnswer::kYes), int(OverwriteAnswer::kNo),
                      int(OverwriteAnswer::kNoToAll)}
        << 3 << "1000";
  }
  void overwriteAnsweredBeforeWorkAndForAll() {
    QFETCH(QList<int>, answers);
    QFETCH(int, questions);
    QFETCH(QString, replaced);
    Window w;
    fs::create_directories(w.work / "src");
    fs::create_directories(w.work / "out");
    std::vector<std::string> sources, outputs;
    for (int i = 0; i < 4; ++i) {
      sources.push_back(w.work / ("src/o" + std::to_string(i) + ".wav"));
      outputs.push_back(w.work / ("out/o" + std::to_string(i) + "_DSD16.dff"));
      WriteTone(sources.back());
      WriteBytes(outputs.back(), "old");
    }
    w.SetOutput(w.work / "out");
    Drop(w.dlg, sources);
    QStringList events;
    int asked = 0;
    w.dlg.SetOverwriteHook([&](const QString& text, const QString& caption) {
      events << "ask:" + text;
      // Nothing of the file's work has begun.
      if (!tolvane::testing::JobFilesBelow(w.work / "out").empty()) events << "work files!";
      [&] { QCOMPARE(caption, QStringLiteral("上書き確認")); }();
      return OverwriteAnswer(answers.value(asked++, int(OverwriteAnswer::kNo)));
    });
    QTextEdit* upper = w.dlg.Progress()->UpperLine();
    QObject::connect(upper, &QTextEdit::textChanged, &w.dlg,
                     [&] { events << "file:" + upper->toPlainText(); });
    QVERIFY(w.RunAll());
    QCOMPARE(asked, questions);
    QStringList expected;
    QStringList left;
    int converted = 0;
    for (int i = 0; i < 4; ++i) {
      if (i < questions) expected << "ask:" + Q(outputs[i]) + "は既に存在します。上書きしますか？";
      if (replaced[i] == QLatin1Char('1')) {
        expected << "file:" + Q(sources[i]) + "をDSD変換中";
        QVERIFY(ReadBytes(outputs[i]) != "old");
        ++converted;
      } else {
        QCOMPARE(ReadBytes(outputs[i]), std::string("old"));
        left << Q(sources[i]);
      }
    }
    QCOMPARE(events, expected);
    QCOMPARE(Column(w.dlg, 3), left);
    QCOMPARE(w.LastBox(), QString::number(converted) + "件の処理を実行しました");
    QVERIFY(tolvane::testing::JobFilesBelow(w.work / "out").empty());
  }

  // The real question: its specified text, Yes and No, and the two answers
  // for all.
  void realOverwriteQuestionHasFourAnswers() {
    Window w;
    w.dlg.SetMessageBoxHook(nullptr);
    fs::create_directories(w.work / "src");
    fs::create_directories(w.work / "out");
    std::vector<std::string> sources;
    for (int i = 0; i < 2; ++i) {
      sources.push_back(w.work / ("src/q" + std::to_string(i) + ".wav"));
      WriteTone(sources.back());
      WriteBytes(w.work / ("out/q" + std::to_string(i) + "_DSD16.dff"), "old");
    }
    w.SetOutput(w.work / "out");
    Drop(w.dlg, sources);
    QStringList buttons, texts;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      texts << box->windowTitle() + ":" + box->text();
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      for (QAbstractButton* b : box->buttons())
        if (b->text() == QStringLiteral("すべてはい")) b->click();
    });
    answer.start(20);
    QVERIFY(w.RunAll());
    QCOMPARE(texts, (QStringList{"上書き確認:" + Q(w.work / "out/q0_DSD16.dff") +
                                 "は既に存在します。上書きしますか？"}));
    QVERIFY(buttons.contains(QStringLiteral("すべてはい")));
    QVERIFY(buttons.contains(QStringLiteral("すべていいえ")));
    QCOMPARE(buttons.size(), 4);
    QCOMPARE(w.LastBox(), QStringLiteral("2件の処理を実行しました"));
  }

  // The real end message: its specified text, the output folder below it
  // and a button that opens that folder.
  void realEndMessageOpensTheOutputFolder() {
    Window w;
    w.dlg.SetMessageBoxHook(nullptr);
    w.dlg.SetDoneBoxHook(nullptr);
    QString opened;
    w.dlg.SetOpenFolderHook([&](const QString& folder) { opened = folder; });
    fs::create_directories(w.work / "src");
    WriteTone(w.work / "src/e.wav");
    w.SetOutput(w.work / "out");
    Drop(w.dlg, {w.work / "src/e.wav"});
    QString seen, informative;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      seen = box->windowTitle() + ":" + box->text();
      informative = box->informativeText();
      if (auto* open = box->findChild<QPushButton*>(QStringLiteral("openFolderButton")))
        open->click();
    });
    answer.start(20);
    QVERIFY(w.RunAll());
    QTRY_VERIFY(!opened.isEmpty());
    QCOMPARE(seen, QStringLiteral("処理完了:1件の処理を実行しました"));
    QCOMPARE(informative, "出力先: " + Q(w.work / "out"));
    QCOMPARE(opened, Q(w.work / "out"));
  }

  // The output field empties back to the default place; the next run
  // writes by the default rule.
  void outputFieldClearsBackToTheDefault() {
    Window w;
    fs::create_directories(w.work / "src");
    WriteTone(w.work / "src/c.wav");
    w.SetOutput(w.work / "out");
    auto* edit = Find<QLineEdit>(w.dlg, "outputEdit");
    QCOMPARE(edit->text(), Q(w.work / "out"));
    auto* clear = w.dlg.findChild<QAction*>(QStringLiteral("outputDefaultAction"));
    QVERIFY(clear && clear->isVisible());
    clear->trigger();
    QVERIFY(edit->text().isEmpty());
    QVERIFY(w.dlg.OutputFolder().empty());
    QVERIFY(!clear->isVisible());
    Drop(w.dlg, {w.work / "src/c.wav"});
    QVERIFY(w.RunAll());
    QVERIFY(fs::exists(w.work / "src/c_DSD16.dff"));
    QVERIFY(!fs::exists(w.work / "out"));
    // And it is what the next start reads.
    w.dlg.reject();
    QCOMPARE(ReadBytes(w.work / "directory.dat"), std::string("\r\n"));
  }

  // Without --user-folder the window reads the coefficient files of the
  // working directory when it holds any, else the installed set (for a
  // program of the build tree, the source tree's), and converts either way.
  void coefficientsFoundAsTheConsoleFindsThem() {
    WorkFolder work;
    QCOMPARE(WindowCoefficientFolder(true), std::string("."));
    const std::string shipped = WindowCoefficientFolder(false);
    QVERIFY(shipped != ".");
    QVERIFY(tolvane::HoldsCoefficientFiles(shipped));
    QVERIFY(StartupUsage(tolvane::Language::kJapanese).find(shipped) != std::string::npos);
    {
      CTolvaneDlg dlg;
      BoxRecorder boxes;
      boxes.Attach(dlg);
      dlg.SetCoefficientFolder(shipped);
      fs::create_directories(work / "src");
      WriteTone(work / "src/i.wav");
      Drop(dlg, {work / "src/i.wav"});
      QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
      dlg.OnRunAll();
      QVERIFY(ended.wait(120000));
      QCOMPARE(boxes.boxes.back().text, QStringLiteral("1件の処理を実行しました"));
      QVERIFY(fs::file_size(work / "src/i_DSD16.dff") > 0);
    }
    work.CopyTestCoefficients();
    QCOMPARE(WindowCoefficientFolder(false), std::string("."));
  }
};

QTEST_MAIN(WindowParityTest)
#include "window_parity_test.moc"
