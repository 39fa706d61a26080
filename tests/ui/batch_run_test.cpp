// Batch runs with real conversions: short tones at DSD16 with the test
// coefficient set, each test in its own temporary working folder.
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QProcess>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "support/job_files.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

namespace {

const char* const kRunControls[] = {"runAllButton", "deleteAllButton", "runButton", "deleteButton",
                                    "browseButton", "rateBox", "precisionBox"};

// A window holding `rows` tones n0 ... n(rows-1), output folder out/.
struct Batch {
  WorkFolder work;
  CTolvaneDlg dlg;
  BoxRecorder boxes;
  std::vector<std::string> sources;
  std::string out;

  explicit Batch(int rows) : dlg((work.CopyTestCoefficients(), nullptr)) {
    fs::create_directory(work / "src");
    for (int i = 0; i < rows; ++i) {
      sources.push_back(work / ("src/n" + std::to_string(i) + ".wav"));
      WriteTone(sources.back());
    }
    out = work / "out";
    dlg.SetFolderPickerHook([this] { return Q(out); });
    dlg.OnBrowse();
    boxes.Attach(dlg);
    Drop(dlg, sources);
    dlg.show();
  }
  std::string Output(int i) const { return out + "/n" + std::to_string(i) + "_DSD16.dff"; }
  // A work file of a job, or an output under its temporary name.
  bool AnyWorkFileLeft() const { return !tolvane::testing::JobFilesBelow(out).empty(); }
  QWidget* Control(const char* name) const { return dlg.findChild<QWidget*>(name); }
  bool ControlsEnabled() const {
    for (const char* n : kRunControls)
      if (!Control(n)->isEnabled()) return false;
    return dlg.acceptDrops();
  }
  bool ControlsDisabled() const {
    for (const char* n : kRunControls)
      if (Control(n)->isEnabled()) return false;
    return !dlg.acceptDrops();
  }
  // Runs `start` and waits until the worker has ended.
  bool RunAndWait(const std::function<void()>& start) {
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    start();
    if (!dlg.IsRunning()) return false;
    return ended.wait(120000) && !dlg.IsRunning();
  }
  void Select(std::initializer_list<int> rows) {
    dlg.FileList()->clearSelection();
    for (int r : rows) dlg.FileList()->topLevelItem(r)->setSelected(true);
  }
  QString LastBox() const { return boxes.boxes.empty() ? QString() : boxes.boxes.back().text; }
  // Calls f on the window thread each time a job shows its file.
  void OnEachFile(std::function<void(const QString&)> f) {
    QTextEdit* line = dlg.Progress()->UpperLine();
    QObject::connect(line, &QTextEdit::textChanged, &dlg, [line, f] { f(line->toPlainText()); });
  }
};

}  // namespace

class BatchRunTest : public QObject {
  Q_OBJECT

 private slots:
  void runAllConvertsEveryRow() {
    Batch b(5);
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), 5);
    QStringList files;
    bool controlsOff = true, progressShown = true, listUsable = true, dropRefused = true;
    b.OnEachFile([&](const QString& line) {
      files << line;
      controlsOff = controlsOff && b.ControlsDisabled();
      progressShown = progressShown && b.dlg.Progress()->isVisible() && b.dlg.Progress()->isEnabled();
      listUsable = listUsable && b.dlg.FileList()->isEnabled() &&
                   b.Control("outputEdit")->isEnabled();
      const std::string late = b.work / "late.wav";
      WriteTone(late, 100);
      dropRefused = dropRefused && !Drop(b.dlg, {late});
    });
    QVERIFY(b.RunAndWait([&] { QTest::mouseClick(qobject_cast<QPushButton*>(b.Control("runAllButton")), Qt::LeftButton); }));
    QStringList expected;
    for (const auto& s : b.sources) expected << Q(s) + "をDSD変換中";
    QCOMPARE(files, expected);
    QVERIFY(controlsOff);
    QVERIFY(progressShown);
    QVERIFY(listUsable);
    QVERIFY(dropRefused);
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), 0);
    for (int i = 0; i < 5; ++i) QVERIFY(fs::file_size(b.Output(i)) > 0);
    QVERIFY(!b.AnyWorkFileLeft());
    QCOMPARE(b.boxes.boxes.size(), size_t(1));
    QCOMPARE(b.boxes.boxes[0].text, QStringLiteral("5件の処理を実行しました"));
    QCOMPARE(b.boxes.boxes[0].caption, QStringLiteral("処理完了"));
    QVERIFY(!b.boxes.boxes[0].yesNo);
    QVERIFY(b.ControlsEnabled());
    QVERIFY(!b.dlg.Progress()->isVisible());
    QVERIFY(b.dlg.Progress()->MayContinue());
    // The progress window keeps its last texts.
    QCOMPARE(b.dlg.Progress()->UpperLine()->toPlainText(), expected.back());
  }

  void failingMiddleRowStays() {
    Batch b(3);
    fs::remove(b.sources[1]);  // listed, then gone: its job fails
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QCOMPARE(Column(b.dlg, 3), (QStringList{Q(b.sources[1])}));
    QVERIFY(fs::exists(b.Output(0)) && fs::exists(b.Output(2)));
    QVERIFY(!fs::exists(b.Output(1)));
    QVERIFY(!b.AnyWorkFileLeft());
    QCOMPARE(b.LastBox(), QStringLiteral("2件の処理を実行しました"));
    QVERIFY(b.ControlsEnabled());
  }

  void runSelectedTakesOnlyTheSelection() {
    Batch b(5);
    b.Select({1, 2, 3});
    QStringList files;
    b.OnEachFile([&](const QString& line) { files << line; });
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunSelected(); }));
    QCOMPARE(files, (QStringList{Q(b.sources[1]) + "をDSD変換中", Q(b.sources[2]) + "をDSD変換中",
                                 Q(b.sources[3]) + "をDSD変換中"}));
    QCOMPARE(Column(b.dlg, 0), (QStringList{"n0", "n4"}));
    QCOMPARE(b.LastBox(), QStringLiteral("3件の処理を実行しました"));
    // Then one row only.
    b.Select({1});
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunSelected(); }));
    QCOMPARE(Column(b.dlg, 0), (QStringList{"n0"}));
    QVERIFY(fs::exists(b.Output(4)) && !fs::exists(b.Output(0)));
    QCOMPARE(b.LastBox(), QStringLiteral("1件の処理を実行しました"));
    // Without a selection nothing starts; neither does run all on an empty list.
    b.dlg.FileList()->clearSelection();
    b.dlg.OnRunSelected();
    QVERIFY(!b.dlg.IsRunning());
    b.dlg.OnDeleteAll();
    b.dlg.OnRunAll();
    QVERIFY(!b.dlg.IsRunning());
    QCOMPARE(b.boxes.boxes.size(), size_t(2));
  }

  void failedSelectedRowsStaySelected() {
    Batch b(4);
    fs::remove(b.sources[1]);
    fs::remove(b.sources[3]);
    b.Select({1, 3});
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunSelected(); }));
    QCOMPARE(Column(b.dlg, 0), (QStringList{"n0", "n1", "n2", "n3"}));
    QTreeWidget* list = b.dlg.FileList();
    QVERIFY(!list->topLevelItem(0)->isSelected() && list->topLevelItem(1)->isSelected());
    QVERIFY(!list->topLevelItem(2)->isSelected() && list->topLevelItem(3)->isSelected());
    QCOMPARE(b.LastBox(), QStringLiteral("0件の処理を実行しました"));
    QVERIFY(b.ControlsEnabled());
    QVERIFY(!b.AnyWorkFileLeft());
  }

  // The question about an existing output, answered No while the window
  // thread runs other events: the file stays byte for byte, its row stays,
  // the next row converts.
  void overwriteQuestionAnsweredNoKeepsFileAndRow() {
    Batch b(2);
    fs::create_directory(b.out);
    const std::string kept = b.Output(0);
    WriteBytes(kept, "keep me");
    b.boxes.answer = false;
    // The user takes a moment: the window thread runs other events meanwhile.
    b.boxes.onBox = [](const BoxRecorder::Box&) { QTest::qWait(50); };
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QCOMPARE(ReadBytes(kept), std::string("keep me"));
    QCOMPARE(Column(b.dlg, 0), (QStringList{"n0"}));
    QVERIFY(fs::exists(b.Output(1)));
    QVERIFY(!b.AnyWorkFileLeft());
    const auto& ask = b.boxes.boxes.front();
    QVERIFY(ask.yesNo);
    QCOMPARE(ask.text, Q(kept) + "は既に存在します。上書きしますか？");
    QCOMPARE(ask.caption, QStringLiteral("上書き確認"));
    QCOMPARE(b.boxes.boxes.size(), size_t(2));  // the question and the count
    QCOMPARE(b.LastBox(), QStringLiteral("1件の処理を実行しました"));
  }

  // Files under the documented work-file names (an older version's, or
  // anyone's) are not the job's: no question, untouched, the row converts.
  void fileUnderAWorkFileNameIsNotAskedAbout() {
    Batch b(1);
    fs::create_directory(b.out);
    for (const char* suffix : {"_tmpL0", "_tmpR0", "_tmpLDSD", "_tmpRDSD"})
      WriteBytes(b.out + "/n0" + suffix, "not the program's");
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QCOMPARE(b.boxes.boxes.size(), size_t(1));
    QCOMPARE(b.LastBox(), QStringLiteral("1件の処理を実行しました"));
    QVERIFY(fs::file_size(b.Output(0)) > 0);
    for (const char* suffix : {"_tmpL0", "_tmpR0", "_tmpLDSD", "_tmpRDSD"})
      QCOMPARE(ReadBytes(b.out + "/n0" + suffix), std::string("not the program's"));
    QCOMPARE(tolvane::testing::JobFilesBelow(b.out).size(), size_t(4));
  }

  void abortDuringFirstOfThree() {
    Batch b(3);
    int shown = 0;
    b.OnEachFile([&](const QString&) {
      if (++shown == 1) QTest::mouseClick(b.dlg.Progress()->AbortButton(), Qt::LeftButton);
    });
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QCOMPARE(shown, 3);  // the later rows are tried, and fail at once
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) QVERIFY(!fs::exists(b.Output(i)));
    QVERIFY(!b.AnyWorkFileLeft());
    QCOMPARE(b.LastBox(), QStringLiteral("0件の処理を実行しました"));
    QVERIFY(b.dlg.Progress()->MayContinue());
    // The next run starts with the flag set and converts everything.
    QObject::disconnect(b.dlg.Progress()->UpperLine(), nullptr, &b.dlg, nullptr);
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), 0);
    QCOMPARE(b.LastBox(), QStringLiteral("3件の処理を実行しました"));
  }

  void closingDuringRunStopsFirst_data() {
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("fromInsideWorkerCall");
    QTest::newRow("esc") << true << false;
    QTest::newRow("enter") << false << false;
    QTest::newRow("esc asked inside a worker call") << true << true;
  }
  void closingDuringRunStopsFirst() {
    QFETCH(bool, cancel);
    QFETCH(bool, fromInsideWorkerCall);
    Batch b(3);
    int shown = 0;
    bool keptOpenWhileWorking = true;
    auto close = [&] {
      cancel ? b.dlg.reject() : b.dlg.accept();
      keptOpenWhileWorking = keptOpenWhileWorking && b.dlg.isVisible() && b.dlg.IsRunning();
    };
    b.OnEachFile([&](const QString&) {
      if (++shown != 2) return;
      if (fromInsideWorkerCall) close();
      else QTimer::singleShot(0, &b.dlg, close);
    });
    QSignalSpy ended(&b.dlg, &CTolvaneDlg::runEnded);
    b.dlg.OnRunAll();
    QTRY_VERIFY_WITH_TIMEOUT(!b.dlg.isVisible(), 60000);
    QVERIFY(!b.dlg.IsRunning());
    QCOMPARE(ended.count(), 1);
    QCOMPARE(shown, 2);  // the third row is not started
    QVERIFY(keptOpenWhileWorking);
    QCOMPARE(b.dlg.result(), int(cancel ? QDialog::Rejected : QDialog::Accepted));
    QVERIFY(b.boxes.boxes.empty());  // no completion message
    QCOMPARE(Column(b.dlg, 0), (QStringList{"n1", "n2"}));
    QVERIFY(fs::exists(b.Output(0)));
    QVERIFY(!fs::exists(b.Output(1)) && !fs::exists(b.Output(2)));
    QVERIFY(!b.AnyWorkFileLeft());
    QCOMPARE(fs::exists("directory.dat"), cancel);
    if (cancel) QCOMPARE(ReadBytes("directory.dat"), b.out + "\r\n");
  }

  void secondPressStartsNoSecondWorker() {
    Batch b(3);
    b.Select({0});
    QSignalSpy ended(&b.dlg, &CTolvaneDlg::runEnded);
    // All three presses come before the worker could disable anything.
    b.dlg.OnRunAll();
    b.dlg.OnRunAll();
    b.dlg.OnRunSelected();
    QVERIFY(ended.wait(120000));
    QTest::qWait(200);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(b.boxes.boxes.size(), size_t(1));
    QCOMPARE(b.LastBox(), QStringLiteral("3件の処理を実行しました"));
  }

  void workerFindingNothingShowsNoMessage_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("run all, list emptied") << true;
    QTest::newRow("run selected, selection cleared") << false;
  }
  void workerFindingNothingShowsNoMessage() {
    QFETCH(bool, all);
    Batch b(2);
    b.Select({1});
    // The worker looks only once this thread serves it, after these lines.
    QVERIFY(b.RunAndWait([&] {
      if (all) {
        b.dlg.OnRunAll();
        b.dlg.FileList()->clear();
      } else {
        b.dlg.OnRunSelected();
        b.dlg.FileList()->clearSelection();
      }
    }));
    QVERIFY(b.boxes.boxes.empty());
    QVERIFY(b.ControlsEnabled());
    QVERIFY(!b.dlg.Progress()->isVisible());
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), all ? 0 : 2);
  }

  void realMessageBoxesOwnedByTheWindow() {
    Batch b(1);
    b.dlg.SetMessageBoxHook(nullptr);  // the real boxes
    fs::create_directory(b.out);
    WriteBytes(b.Output(0), "old");
    QStringList seen;
    bool ownedByWindow = true;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      seen << box->windowTitle() + ":" + box->text();
      ownedByWindow = ownedByWindow && box->parentWidget() == &b.dlg;
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      (yes ? yes : box->button(QMessageBox::Ok))->click();
    });
    answer.start(20);
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    QTRY_COMPARE(seen.size(), 2);
    QCOMPARE(seen[0], "上書き確認:" + Q(b.Output(0)) + "は既に存在します。上書きしますか？");
    QCOMPARE(seen[1], QStringLiteral("処理完了:1件の処理を実行しました"));
    QVERIFY(ownedByWindow);
    QVERIFY(ReadBytes(b.Output(0)) != "old");
    QVERIFY(!b.AnyWorkFileLeft());
    // A failed probe from a drop, the same way.
    const std::string text = b.work / "notes.txt";
    WriteBytes(text, "not audio");
    Drop(b.dlg, {text});
    QTRY_COMPARE(seen.size(), 3);
    QCOMPARE(seen[2], "wavファイル読み込み失敗:" + Q(text) +
                          "はwavファイルではありません\n拡張子が .wav でも .WAV でもありません");
  }

  // The program runs the main window modally; its progress window, and so
  // "中止", must still take input.
  void abortWorksUnderTheModalMainWindow() {
    Batch b(2);
    b.dlg.hide();
    struct BlockWatch : QObject {
      bool blocked = false;
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowBlocked) blocked = true;
        return false;
      }
    } watch;
    b.dlg.Progress()->installEventFilter(&watch);
    bool blockedWhileShown = true;
    b.OnEachFile([&](const QString&) {
      blockedWhileShown = watch.blocked;
      b.dlg.Progress()->OnAbort();
    });
    QObject::connect(&b.dlg, &CTolvaneDlg::runEnded, &b.dlg, [&] { b.dlg.reject(); });
    QTimer::singleShot(0, &b.dlg, [&] { b.dlg.OnRunAll(); });
    b.dlg.exec();
    QVERIFY(!blockedWhileShown);
    QCOMPARE(b.dlg.FileList()->topLevelItemCount(), 2);
    QCOMPARE(b.LastBox(), QStringLiteral("0件の処理を実行しました"));
  }

  // The rate and precision chosen in the window are the ones converted
  // with: the window's file is byte for byte what tolvane-cli makes of the
  // same source at DSD32 low precision, and differs from its high-precision
  // file.
  void settingsReachTheEngine() {
    Batch b(1);
    qobject_cast<QComboBox*>(b.Control("rateBox"))->setCurrentIndex(1);   // DSD32
    qobject_cast<QComboBox*>(b.Control("precisionBox"))->setCurrentIndex(1);  // low
    QStringList stages;
    QObject::connect(b.dlg.Progress()->StageLine(), &QLineEdit::textChanged, &b.dlg,
                     [&](const QString& s) { stages << s; });
    QVERIFY(b.RunAndWait([&] { b.dlg.OnRunAll(); }));
    const std::string windowFile = b.out + "/n0_DSD32.dff";
    QVERIFY(fs::file_size(windowFile) > 0);
    QVERIFY(stages.contains(QStringLiteral("アップサンプリングの準備中")));
    QVERIFY(stages.contains(QStringLiteral("DSD変換中")));
    QCOMPARE(b.LastBox(), QStringLiteral("1件の処理を実行しました"));

    auto console = [&](const char* precision) {
      const std::string folder = b.work / (std::string("cli-") + precision);
      QProcess cli;
      cli.start(QStringLiteral(TOLVANE_CLI_BINARY),
                {"-r", "DSD32", "-p", precision, "-c", Q(b.work.Path()), "-o", Q(folder),
                 Q(b.sources[0])});
      if (!cli.waitForFinished(60000) || cli.exitCode() != 0) return std::string("(failed)");
      return ReadBytes(folder + "/n0_DSD32.dff");
    };
    const std::string window = ReadBytes(windowFile);
    QVERIFY(window == console("low"));
    QVERIFY(window != console("high"));
  }

  // A coefficient file removed between two files of a run: a missing
  // IIRFilter.dat or noise-shaping file ends the window program with status
  // 1 before the second job makes any file; a missing FIRFilter.dat is a
  // message and a failed row. The first file stays converted either way.
  void coefficientFileRemovedMidRun_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("precision");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("secondConverted");
    QTest::newRow("noise shaping, high") << "NoiseShapingCoeff.dat" << "high" << 1 << "" << false;
    QTest::newRow("noise shaping, low") << "NoiseShapingCoeff.dat" << "low" << 1 << "" << false;
    QTest::newRow("IIR, low") << "IIRFilter.dat" << "low" << 1 << "" << false;
    QTest::newRow("IIR, high: not read") << "IIRFilter.dat" << "high" << 0
                                         << "2件の処理を実行しました" << true;
    QTest::newRow("FIR, high") << "FIRFilter.dat" << "high" << 0
                               << "./FIRFilter.datを開けませんでした" << false;
  }
  void coefficientFileRemovedMidRun() {
    QFETCH(QString, file);
    QFETCH(QString, precision);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, secondConverted);
    WorkFolder work;
    work.CopyTestCoefficients();
    fs::create_directory(work / "src");
    WriteTone(work / "src/first.wav");
    WriteTone(work / "src/second.wav");
    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(TOLVANE_COEFFICIENT_LOSS_DRIVER),
                 {Q(work.Path()), file, precision});
    QVERIFY(driver.waitForFinished(120000));
    const QString log = QString::fromUtf8(driver.readAll());
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), status);
    // Without an output folder the files go to <work>/src, beside the
    // sources.
    QVERIFY2(fs::exists(work / "src/first_DSD16.dff"), qPrintable(log));
    QVERIFY(fs::file_size(work / "src/first_DSD16.dff") > 0);
    QCOMPARE(fs::exists(work / "src/second_DSD16.dff"), secondConverted);
    // The second job ended before it made a file, or cleaned up after itself.
    for (const std::string& name : tolvane::testing::JobFilesBelow(work / "src"))
      QVERIFY2(name.rfind("second", 0) != 0, name.c_str());
    if (!message.isEmpty()) QVERIFY2(log.contains(message), qPrintable(log));
  }
};

QTEST_MAIN(BatchRunTest)
#include "batch_run_test.moc"
