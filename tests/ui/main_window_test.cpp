// The main window without a batch run: start, columns, directory.dat,
// layout, the delete and browse buttons, the progress window's keys and
// file intake by real drops.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

// Drives the main dialog through picker hooks, synthetic keys and clicks, and drops, then checks
// what shows in its widgets, in the file list's cells and in directory.dat. Each test makes its
// WorkFolder before its dialog, because the dialog reads directory.dat by a relative path while it
// is constructed. Tests of the saved folder build a second dialog, or compare the file's bytes, to
// see what the first one left. Intake tests drop files or folders and read the rows back, with a
// BoxRecorder collecting the messages where those matter. A failed QVERIFY or QCOMPARE returns
// from its test at once, so later lines may rely on the earlier checks.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // Looks a control up by object name and type together, so a control of the right name but
  // another class counts as missing too. qFatal ends the whole test program, which is why callers
  // use the result without a null check.
  template <typename T>
  static T* Find(const QObject& root, const char* name) {
    T* w = root.findChild<T*>(QString::fromLatin1(name));
    if (!w) qFatal("control %s missing", name);
    return w;
  }
  // The folder as the user sees it. Tests compare it separately from dlg.OutputFolder(), which
  // gives the same folder as a std::string.
  static QString Folder(const CTolvaneDlg& dlg) {
    return Find<QLineEdit>(dlg, "outputEdit")->text();
  }

 private slots:
  void startsWithDefaultsAndWithoutDirectoryFile() {
    WorkFolder work;
    CTolvaneDlg dlg;
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Tolvane"));
    QVERIFY(!dlg.windowIcon().isNull());
    QCOMPARE(Folder(dlg), QString());
    QVERIFY(Find<QLineEdit>(dlg, "outputEdit")->isReadOnly());
    // The shown text and the stored folder are two separate readings, so both must be empty at the
    // start.
    QCOMPARE(dlg.OutputFolder(), std::string());
    auto* rate = Find<QComboBox>(dlg, "rateBox");
    auto* precision = Find<QComboBox>(dlg, "precisionBox");
    QCOMPARE(rate->currentText(), QStringLiteral("DSD16"));
    QCOMPARE(precision->currentText(), QStringLiteral("高精度"));
    QVERIFY(dlg.SelectedRate() == tolvane::DsdRate::kDsd16);
    QVERIFY(dlg.SelectedPrecision() == tolvane::Precision::kHigh);
    QStringList rates, precisions;
    for (int i = 0; i < rate->count(); ++i) rates << rate->itemText(i);
    for (int i = 0; i < precision->count(); ++i) precisions << precision->itemText(i);
    // The order matters as well as the names: other tests pick entries by index, such as index 1
    // for DSD32, and index 1 of the precision box for low.
    QCOMPARE(rates, (QStringList{"DSD16", "DSD32", "DSD64", "DSD128", "DSD256", "DSD512",
                                 "DSD1024", "DSD2048"}));
    QCOMPARE(precisions, (QStringList{"高精度", "低精度"}));
    QVERIFY(!rate->isEditable());
    QVERIFY(!precision->isEditable());
    const std::pair<const char*, const char*> texts[] = {
        {"runAllButton", "全て実行"}, {"deleteAllButton", "全て削除"}, {"runButton", "実行"},
        {"deleteButton", "削除"},     {"browseButton", "参照"}};
    for (auto [name, text] : texts) QCOMPARE(Find<QPushButton>(dlg, name)->text(), Q(text));
    QCOMPARE(Find<QLabel>(dlg, "rateLabel")->text(), QStringLiteral("サンプリングレート"));
    QCOMPARE(Find<QLabel>(dlg, "precisionLabel")->text(), QStringLiteral("精度"));
    QCOMPARE(Find<QLabel>(dlg, "outputLabel")->text(), QStringLiteral("出力先"));
    QVERIFY(dlg.acceptDrops());
    // Nothing was written just by starting.
    QVERIFY(!fs::exists("directory.dat"));
    // The progress window exists, hidden, without a close box.
    ProgressDlg* progress = dlg.Progress();
    QVERIFY(progress && !progress->isVisible());
    QCOMPARE(progress->windowTitle(), QStringLiteral("DSD変換中"));
    // Without these two hints the window asks for neither a close box nor a system menu, which
    // leaves the abort button as the way to stop a run.
    QVERIFY(!(progress->windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(!(progress->windowFlags() & Qt::WindowSystemMenuHint));
    QCOMPARE(progress->AbortButton()->text(), QStringLiteral("中止"));
    QVERIFY(progress->UpperLine()->isReadOnly() && progress->StageLine()->isReadOnly());
    QVERIFY(progress->MayContinue());
  }

  void listHasFiveColumns() {
    WorkFolder work;
    CTolvaneDlg dlg;
    QTreeWidget* list = dlg.FileList();
    QCOMPARE(list->objectName(), QStringLiteral("fileList"));
    QCOMPARE(list->columnCount(), 5);
    const QStringList headings{"ファイル名", "サンプリングレート", "ビット数", "ファイルパス",
                               "ファイルサイズ"};
    // Widths in pixels, by column. For the path column, number 3, 100 is a lower limit only; the
    // other four are exact.
    const int widths[5] = {150, 100, 70, 100, 75};
    const bool right[5] = {false, true, true, false, true};
    int sum = 0;
    // Sums the real section sizes. The fixed columns take 150 + 100 + 70 + 75 = 395 pixels, so the
    // path column must be the viewport's width less 395.
    for (int c = 0; c < 5; ++c) sum += list->header()->sectionSize(c);
    // The path column takes what the others leave: the five fill the list.
    QCOMPARE(sum, list->viewport()->width());
    for (int c = 0; c < 5; ++c) {
      QCOMPARE(list->headerItem()->text(c), headings[c]);
      if (c == 3)
        QVERIFY(list->header()->sectionSize(c) >= widths[c]);
      else
        QCOMPARE(list->header()->sectionSize(c), widths[c]);
      // textAlignment also carries vertical bits, so they are masked off before comparing with a
      // purely horizontal flag.
      const int h = list->headerItem()->textAlignment(c) & Qt::AlignHorizontal_Mask;
      QCOMPARE(h, int(right[c] ? Qt::AlignRight : Qt::AlignLeft));
      // Every heading fits its column whole.
      const int advance = QFontMetrics(list->header()->font()).horizontalAdvance(headings[c]);
      // Measured against the table and not the current size, so the path heading has to fit even
      // when its column is at its smallest, with 8 pixels to spare in each column.
      QVERIFY2(advance + 8 <= widths[c], qPrintable(headings[c]));
    }
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!list->isSortingEnabled());
    QVERIFY(!list->header()->sectionsClickable());
    QVERIFY(!list->rootIsDecorated());
  }

  void japaneseFolderSavedByEscShownAtNextStart() {
    WorkFolder work;
    // The space and the non-ASCII characters check that the path survives the round trip from
    // picker to file to next start. The folder is never created, so choosing and saving it must
    // not depend on its existence.
    const QString chosen = Q(work / "出力 フォルダ/ハイレゾ");
    {
      CTolvaneDlg dlg;
      dlg.SetFolderPickerHook([&] { return chosen; });
      dlg.show();
      QTest::mouseClick(Find<QPushButton>(dlg, "browseButton"), Qt::LeftButton);
      QCOMPARE(Folder(dlg), chosen);
      QCOMPARE(dlg.OutputFolder(), chosen.toStdString());
      // Escape rejects the dialog, and rejecting is what writes directory.dat; the file is read
      // only after this first dialog has been destroyed.
      QTest::keyClick(&dlg, Qt::Key_Escape);
      QVERIFY(!dlg.isVisible());
      QCOMPARE(dlg.result(), int(QDialog::Rejected));
    }
    // toStdString gives UTF-8, so this fixes the file's encoding along with its CR LF line end.
    QCOMPARE(ReadBytes("directory.dat"), chosen.toStdString() + "\r\n");
    CTolvaneDlg next;
    QCOMPARE(Folder(next), chosen);
    QCOMPARE(next.OutputFolder(), chosen.toStdString());
  }

  void closeBoxSavesEmptyFolderAsLineEnd() {
    WorkFolder work;
    CTolvaneDlg dlg;
    dlg.show();
    QVERIFY(dlg.close());
    // An empty folder still writes the file, as a bare line end. The next dialog must read that as
    // no folder, and not as a path made of a stray carriage return.
    QCOMPARE(ReadBytes("directory.dat"), std::string("\r\n"));
    CTolvaneDlg next;
    QCOMPARE(Folder(next), QString());
  }

  void enterClosesWithoutSaving() {
    WorkFolder work;
    WriteBytes("directory.dat", "/old/place\r\n");
    CTolvaneDlg dlg;
    QCOMPARE(Folder(dlg), QStringLiteral("/old/place"));
    dlg.SetFolderPickerHook([] { return QStringLiteral("/new/place"); });
    dlg.show();
    dlg.OnBrowse();
    QCOMPARE(Folder(dlg), QStringLiteral("/new/place"));
    // Return goes to the focused widget first, and a focused button would be pressed instead of
    // closing the window. Focus on the list lets the key reach the dialog's accept.
    dlg.FileList()->setFocus();
    QTest::keyClick(&dlg, Qt::Key_Return);
    QVERIFY(!dlg.isVisible());
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // Accepting drops the newly browsed folder: the file keeps its earlier bytes, although the
    // dialog already showed /new/place.
    QCOMPARE(ReadBytes("directory.dat"), std::string("/old/place\r\n"));
  }

  void enterOnFocusedButtonPressesIt() {
    WorkFolder work;
    CTolvaneDlg dlg;
    int picks = 0;
    // An empty string from the hook stands for a cancelled picker; the counter shows that the key
    // really reached the button.
    dlg.SetFolderPickerHook([&] { ++picks; return QString(); });
    dlg.show();
    Find<QPushButton>(dlg, "browseButton")->setFocus();
    QTest::keyClick(&dlg, Qt::Key_Return);
    QCOMPARE(picks, 1);
    QVERIFY(dlg.isVisible());  // a cancelled picker changes nothing
    QCOMPARE(Folder(dlg), QString());
    QTest::keyClick(&dlg, Qt::Key_F1);
    QVERIFY(dlg.isVisible());
  }

  void directoryFileFirstLine_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("folder");
    const QByteArray longLine(1500, 'x');
    // One slash and 4094 letters make 4095 bytes, the longest first line tried here. The other
    // long row has 1 + 1500 = 1501 bytes.
    const QByteArray longest = "/" + QByteArray(4094, 'y');
    QTest::newRow("crlf") << QByteArray("/a/b\r\nsecond\r\n") << QByteArray("/a/b");
    QTest::newRow("lf only") << QByteArray("/a/b\nsecond") << QByteArray("/a/b");
    QTest::newRow("no line end") << QByteArray("/a/b") << QByteArray("/a/b");
    // Only the first line counts, even when it is empty: the path on the second line must not be
    // taken in its place.
    QTest::newRow("empty first line") << QByteArray("\r\n/a/b\r\n") << QByteArray();
    QTest::newRow("empty file") << QByteArray() << QByteArray();
    QTest::newRow("longer than 511 bytes") << ("/" + longLine + "\r\n") << ("/" + longLine);
    QTest::newRow("4095 bytes") << (longest + "\r\n") << longest;
    QTest::newRow("japanese") << QByteArray("/音楽/出力\r\n") << QByteArray("/音楽/出力");
  }
  void directoryFileFirstLine() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, folder);
    WorkFolder work;
    WriteBytes("directory.dat", content.toStdString());
    CTolvaneDlg dlg;
    QCOMPARE(QByteArray::fromStdString(dlg.OutputFolder()), folder);
    QCOMPARE(Folder(dlg), QString::fromUtf8(folder));
    // Saved back unchanged.
    dlg.reject();
    // The folder comes back the same, but the file is rewritten as that one line with CR LF. For
    // example "/a/b\nsecond" becomes "/a/b\r\n", and an empty file becomes "\r\n".
    QCOMPARE(QByteArray::fromStdString(ReadBytes("directory.dat")), folder + "\r\n");
  }

  void layoutFollowsTheWindowSize_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::newRow("large") << 900 << 520;
    // Zero is a marker, not a size: the test replaces it with the dialog's own minimum, which can
    // be asked for only once a dialog exists.
    QTest::newRow("the smallest the window takes") << 0 << 0;
  }
  void layoutFollowsTheWindowSize() {
    QFETCH(int, w);
    QFETCH(int, h);
    WorkFolder work;
    CTolvaneDlg dlg;
    dlg.show();
    if (w == 0) {
      w = dlg.minimumWidth();
      h = dlg.minimumHeight();
    }
    dlg.resize(w, h);
    // A shown window may get its new size only after events have been processed, so this retries
    // before any geometry is read.
    QTRY_COMPARE(dlg.size(), QSize(w, h));
    // Positions count from the right and bottom edges. At 900 by 520 the list is 465 high and
    // deleteButton starts at x 815, y 470, ending 5 pixels short of the edge. The four upper
    // buttons repeat every 85 pixels: 80 of width and a gap of 5.
    const struct {
      const char* name;
      QRect rect;
    } expected[] = {
        {"fileList", {0, 0, w, h - 55}},
        {"deleteButton", {w - 85, h - 50, 80, 20}},
        {"runButton", {w - 170, h - 50, 80, 20}},
        {"deleteAllButton", {w - 255, h - 50, 80, 20}},
        {"runAllButton", {w - 340, h - 50, 80, 20}},
        // As wide as its longest entry needs, short of 全て実行.
        {"rateBox", {w - 450, h - 50, Find<QWidget>(dlg, "rateBox")->width(), 20}},
        {"rateLabel", {w - 535, h - 46, 80, 20}},
        {"precisionBox", {w - 450, h - 25, 80, 20}},
        {"precisionLabel", {w - 480, h - 21, 80, 20}},
        {"outputLabel", {w - 350, h - 21, 80, 20}},
        {"outputEdit", {w - 310, h - 25, 240, 20}},
        {"browseButton", {w - 65, h - 25, 60, 20}},
        // At the left end of the upper row, as wide as its text needs.
        {"gaplessBox", {5, h - 50, Find<QWidget>(dlg, "gaplessBox")->sizeHint().width(), 20}},
    };
    for (const auto& e : expected) {
      QWidget* c = Find<QWidget>(dlg, e.name);
      QVERIFY2(c->geometry() == e.rect, e.name);
    }
    // The table takes rateBox's width from the widget itself, so the width is bounded only here:
    // at least 80, and less than 110, the distance from its left edge at w - 450 to runAllButton
    // at w - 340.
    const int rateWidth = Find<QWidget>(dlg, "rateBox")->width();
    QVERIFY(rateWidth >= 80 && w - 450 + rateWidth < w - 340);
  }

  void progressWindowIgnoresEnterEscAndClose() {
    WorkFolder work;
    CTolvaneDlg dlg;
    ProgressDlg* progress = dlg.Progress();
    progress->show();
    // None of these keys may hide the window or clear the continue flag; a key that acted as a
    // cancel would stop a run by accident.
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter, Qt::Key_F1})
      QTest::keyClick(progress, key);
    QVERIFY(!progress->close());
    QVERIFY(progress->isVisible());
    QVERIFY(progress->MayContinue());
    // The abort button only clears the flag that MayContinue reports. The window stays open with
    // the button enabled, and a second press must not toggle the flag back.
    QTest::mouseClick(progress->AbortButton(), Qt::LeftButton);
    QVERIFY(!progress->MayContinue());
    QTest::mouseClick(progress->AbortButton(), Qt::LeftButton);  // again: no change
    QVERIFY(!progress->MayContinue());
    QVERIFY(progress->isVisible() && progress->AbortButton()->isEnabled());
  }

  // Delete -----------------------------------------------------------------

  void deleteSelectedKeepsTheOthersInOrder() {
    WorkFolder work;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
      // The / binds tighter than +, so this builds the path ending in t first and then appends the
      // number and the extension, as in t0.wav.
      paths.push_back(work / "t" + std::to_string(i) + ".wav");
      WriteTone(paths.back(), 100);
    }
    CTolvaneDlg dlg;
    Drop(dlg, paths);
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 5);
    // Rows 1 and 2 are neighbours on purpose of the check: removing row 1 moves row 2 up, so a
    // deletion that walked upwards by index would skip it. Only t0 and t3 may remain.
    for (int r : {1, 2, 4}) dlg.FileList()->topLevelItem(r)->setSelected(true);
    QTest::mouseClick(Find<QPushButton>(dlg, "deleteButton"), Qt::LeftButton);
    QCOMPARE(Column(dlg, 0), (QStringList{"t0", "t3"}));
    for (const auto& p : paths) QVERIFY(fs::exists(p));  // no file is touched
    // Nothing selected: nothing happens.
    dlg.OnDeleteSelected();
    QCOMPARE(Column(dlg, 0), (QStringList{"t0", "t3"}));
    dlg.OnDeleteAll();
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 0);
    dlg.OnDeleteAll();  // on an empty list
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 0);
    for (const auto& p : paths) QVERIFY(fs::exists(p));
  }

  // File intake --------------------------------------------------------------

  void droppedFileGivesItsRowOnce() {
    WorkFolder work;
    const std::string song = work / "song.wav";
    // 44100 frames of two 16-bit channels are 44100 * 4 = 176400 bytes. The size column shows this
    // figure, the sample data alone without the header.
    WriteTone(song, 44100);  // 176400 bytes of sample data
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    QVERIFY(Drop(dlg, {song}));
    // Covers a repeat of an earlier drop and a repeat within one drop. The drop is still accepted,
    // adds no row and raises no message.
    QVERIFY(Drop(dlg, {song, song}));
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = dlg.FileList()->topLevelItem(0);
    const QStringList cells{"song", "44100", "16bitInt", Q(song), "176400"};
    for (int c = 0; c < 5; ++c) QCOMPARE(row->text(c), cells[c]);
    QCOMPARE(tolvane::ui::CellBytes(dlg.FileList(), 0, 3), song);
    QCOMPARE(tolvane::ui::CellBytes(dlg.FileList(), 0, 4), std::string("176400"));
    for (int c : {1, 2, 4})
      QCOMPARE(row->textAlignment(c) & Qt::AlignHorizontal_Mask, int(Qt::AlignRight));
    QVERIFY(boxes.boxes.empty());
  }

  void pathLongerThan511BytesKeptWhole() {
    WorkFolder work;
    std::string folder = work.Path();
    while (folder.size() < 600) folder += "/長いフォルダ名の階層";
    // The path is built from many short folder names, since file systems commonly limit a single
    // name to 255 bytes. It reaches at least 600 bytes before the file name is added.
    fs::create_directories(folder);
    const std::string song = folder + "/song.wav";
    WriteTone(song, 100);
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    Drop(dlg, {song});
    Drop(dlg, {work.Path()});  // found again through its folder: same text
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 1);
    QCOMPARE(tolvane::ui::CellBytes(dlg.FileList(), 0, 3), song);
    QVERIFY(boxes.boxes.empty());
  }

  void folderTakesOnlyWavAndUpperWav() {
    WorkFolder work;
    fs::create_directory(work / "in");
    // All four hold valid tones, so only the extension decides. The match is exact: .wav and .WAV
    // pass, while .Wav and .txt are left out without a message.
    for (const char* name : {"a.wav", "b.WAV", "c.Wav", "d.txt"}) WriteTone(work / (std::string("in/") + name), 100);
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    Drop(dlg, {work / "in"});
    QStringList names = Column(dlg, 0);
    names.sort();
    QCOMPARE(names, (QStringList{"a", "b"}));
    QVERIFY(boxes.boxes.empty());
    // Dropped on its own, c.Wav reaches the probe and is reported.
    const std::string c = work / "in/c.Wav";
    // The extension filter that silently skips files applies to a folder's contents. A file
    // dropped directly is always probed, so the same c.Wav now gives a message and still no row.
    Drop(dlg, {c});
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text,
             Q(c) + "はwavファイルではありません\n拡張子が .wav でも .WAV でもありません");
    QCOMPARE(boxes.boxes[0].caption, QStringLiteral("wavファイル読み込み失敗"));
    QVERIFY(!boxes.boxes[0].yesNo);
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 2);
  }

  // A mono file is listed (it converts with the same samples in both
  // channels); one of three channels is reported and the others still added.
  void threeChannelFileInFolderReportedOthersAdded() {
    WorkFolder work;
    fs::create_directories(work / "in/sub");
    WriteTone(work / "in/one.wav", 100);
    WriteTone(work / "in/sub/mono.wav", 100, 1);
    // By name this file comes between mono.wav and two.wav, so two.wav is listed only if the
    // intake goes on after a failure.
    WriteTone(work / "in/sub/three.wav", 100, 3);
    WriteTone(work / "in/sub/two.wav", 100);
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    Drop(dlg, {work / "in"});
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, Q(work / "in/sub/three.wav") +
                                      "はwavファイルではありません\n"
                                      "3チャンネルです (1か2チャンネルまで)");
    QStringList names = Column(dlg, 0);
    names.sort();
    QCOMPARE(names, (QStringList{"mono", "one", "two"}));
  }

  void dropOrderAndDepthFirstFolders() {
    WorkFolder work;
    fs::create_directories(work / "dir/sub/deeper");
    WriteTone(work / "x.wav", 100);
    WriteTone(work / "y.wav", 100);
    for (const char* f : {"dir/p.wav", "dir/q.wav", "dir/sub/r.wav", "dir/sub/deeper/s.wav",
                          "dir/sub/t.wav", "dir/z.wav"})
      WriteTone(work / f, 100);
    // Each folder's entries by name, a subfolder searched where it stands.
    const std::vector<std::string> expected{
        work / "y.wav",          work / "dir/p.wav",     work / "dir/q.wav",
        work / "dir/sub/deeper/s.wav", work / "dir/sub/r.wav", work / "dir/sub/t.wav",
        work / "dir/z.wav",      work / "x.wav"};
    CTolvaneDlg dlg;
    // y.wav comes before x.wav here to show that the dropped items keep their given order; sorting
    // by name applies only inside a folder.
    Drop(dlg, {work / "y.wav", work / "dir", work / "x.wav"});
    QStringList want;
    for (const auto& p : expected) want << Q(p);
    QCOMPARE(Column(dlg, 3), want);
    QCOMPARE(want.size(), 8);
  }

  void twoSpellingsOfOnePathListedTwice() {
    WorkFolder work;
    fs::create_directory(work / "real");
    WriteTone(work / "real/song.wav", 100);
    fs::create_directory_symlink(work / "real", work / "alias");
    CTolvaneDlg dlg;
    // Duplicates are recognised by path text and not by the file behind it. The link and the
    // doubled slash both lead to the same song, yet each spelling gets its own row.
    Drop(dlg, {work / "real/song.wav", work / "alias/song.wav", work / "real//song.wav"});
    QCOMPARE(Column(dlg, 3), (QStringList{Q(work / "real/song.wav"), Q(work / "alias/song.wav"),
                                          Q(work / "real//song.wav")}));
  }

  void folderLinkedBackIntoItselfEnds() {
    WorkFolder work;
    fs::create_directories(work / "loop/inner");
    WriteTone(work / "loop/inner/song.wav", 100);
    // The link makes loop/inner/back lead to loop again. The search must end, and must not list
    // the song a second time under the longer path through back.
    fs::create_directory_symlink(work / "loop", work / "loop/inner/back");
    CTolvaneDlg dlg;
    Drop(dlg, {work / "loop"});
    QCOMPARE(Column(dlg, 3), (QStringList{Q(work / "loop/inner/song.wav")}));
  }

  void unreadableOrMissingPaths() {
    WorkFolder work;
    CTolvaneDlg dlg;
    BoxRecorder boxes;
    boxes.Attach(dlg);
    const std::string missing = work / "gone.wav";
    Drop(dlg, {missing});
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(boxes.boxes[0].text, Q(missing) + "はwavファイルではありません\nファイルが存在しません");
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 0);
    // Permissions do not stop root, so the locked-folder part would prove nothing there. The skip
    // leaves the test here, after the missing-file checks have run.
    if (geteuid() == 0) QSKIP("root reads every folder");
    fs::create_directory(work / "locked");
    WriteTone(work / "locked/a.wav", 100);
    fs::permissions(work / "locked", fs::perms::none);
    Drop(dlg, {work / "locked"});
    // Access is restored before the checks, because a failing check returns at once and would
    // leave a locked folder behind.
    fs::permissions(work / "locked", fs::perms::owner_all);
    // A folder that cannot be read adds nothing and says nothing.
    QCOMPARE(boxes.boxes.size(), size_t(1));
    QCOMPARE(dlg.FileList()->topLevelItemCount(), 0);
  }
};

// The generated main creates the application object that widgets need before any test builds a
// dialog. Because the Q_OBJECT class is defined in a .cpp file, the moc output has to be included
// after it.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
