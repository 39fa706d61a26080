// The window with an output folder that cannot be made (its parent is
// missing): one message before any job, not one per row, and no file
// anywhere.
#include <QSignalSpy>
#include <QTest>

#include "support/job_files.h"
#include "ui/ui_test_support.h"

using namespace tolvane::uitest;

class WindowRootTest : public QObject {
  Q_OBJECT

 private slots:
  void missingOutputRootIsToldOnce() {
    WorkFolder work;
    work.CopyTestCoefficients();
    fs::create_directory(work / "src");
    std::vector<std::string> sources;
    for (int i = 0; i < 3; ++i) {
      sources.push_back(work / ("src/n" + std::to_string(i) + ".wav"));
      WriteTone(sources.back());
    }
    const std::string out = work / "missing/parent";
    CTolvaneDlg dlg;
    dlg.SetFolderPickerHook([&] { return Q(out); });
    dlg.OnBrowse();
    BoxRecorder boxes;
    boxes.Attach(dlg);
    Drop(dlg, sources);
    dlg.show();
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    dlg.OnRunAll();
    QVERIFY(ended.wait(60000));
    QCOMPARE(int(boxes.boxes.size()), 1);
    QCOMPARE(boxes.boxes[0].text, Q(out) + "を作成できませんでした\n親フォルダがありません");
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 3);
    QVERIFY(!fs::exists(work / "missing"));
    QVERIFY(tolvane::testing::JobFilesBelow(work / "src").empty());
  }
};

QTEST_MAIN(WindowRootTest)
#include "window_root_test.moc"
