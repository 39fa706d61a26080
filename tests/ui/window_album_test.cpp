// Albums in the window: with the gapless box on, the tracks of a folder
// convert as one stream, byte for byte what tolvane-cli --gapless makes of
// them; a CUE sheet lists its tracks as rows (the image not whole) and
// converts them as one stream with the sheet's names and tags, as
// tolvane-cli does; a bad sheet is refused with its line. Real conversions
// at DSD16 with the test coefficient set.
#include <QCheckBox>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/job_files.h"
#include "ui_test_support.h"

using namespace tolvane::uitest;

namespace {

// A sweep, so that every track differs from its neighbours.
std::vector<double> Programme(uint64_t frames, double phase) {
  std::vector<double> v(frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const double t = double(i) / 44100.0;
    v[i] = 0.4 * std::sin(2 * M_PI * (300 + 2000 * t) * t + phase);
  }
  return v;
}

void WritePcm(const std::string& path, const std::vector<double>& l, const std::vector<double>& r) {
  tolvane::testing::WavSpec spec;
  spec.bits = 24;
  fs::create_directories(fs::path(path).parent_path());
  tolvane::testing::WriteFileBytes(
      path, tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, l, r)));
}

bool WriteFlac(const std::string& path, const std::vector<double>& l, const std::vector<double>& r) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  fs::create_directories(fs::path(path).parent_path());
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<double> frames;
  for (std::size_t i = 0; i < l.size(); ++i) frames.insert(frames.end(), {l[i], r[i]});
  const bool ok = sf_writef_double(f, frames.data(), sf_count_t(l.size())) == sf_count_t(l.size());
  return sf_close(f) == 0 && ok;
}

// A window in a fresh working folder with the test coefficients, every box
// recorded and answered Yes, its outputs below work/out.
struct Window {
  WorkFolder work;
  CTolvaneDlg dlg;
  BoxRecorder boxes;

  Window() : dlg((work.CopyTestCoefficients(), nullptr)) {
    boxes.Attach(dlg);
    dlg.SetFolderPickerHook([this] { return Q(work / "out"); });
    dlg.OnBrowse();
    dlg.show();
  }
  QCheckBox* Gapless() const { return dlg.findChild<QCheckBox*>(QStringLiteral("gaplessBox")); }
  bool RunAll() {
    QSignalSpy ended(&dlg, &CTolvaneDlg::runEnded);
    dlg.OnRunAll();
    if (!dlg.IsRunning()) return false;
    return ended.wait(120000) && !dlg.IsRunning();
  }
  QString LastBox() const { return boxes.boxes.empty() ? QString() : boxes.boxes.back().text; }
  // tolvane-cli on the same paths at the window's settings, into work/cli.
  bool Console(const QStringList& args) const {
    QProcess cli;
    cli.setWorkingDirectory(Q(work.Path()));
    cli.start(QStringLiteral(TOLVANE_CLI_BINARY),
              QStringList{"-r", "DSD16", "-c", Q(work.Path()), "-y", "-o", Q(work / "cli")} + args);
    return cli.waitForFinished(120000) && cli.exitStatus() == QProcess::NormalExit &&
           cli.exitCode() == 0;
  }
};

}  // namespace

class WindowAlbumTest : public QObject {
  Q_OBJECT

 private slots:
  // Box on: the album's outputs are tolvane-cli --gapless's, byte for byte
  // (and so the album's stream cut at the joins); box off: each track
  // alone, as tolvane-cli without --gapless, which is not the stream.
  void gaplessAlbumsAsTheConsoleMakesThem_data() {
    QTest::addColumn<bool>("gapless");
    QTest::newRow("gapless") << true;
    QTest::newRow("apart") << false;
  }
  void gaplessAlbumsAsTheConsoleMakesThem() {
    QFETCH(bool, gapless);
    Window w;
    QVERIFY(!w.Gapless()->isChecked());  // off by default
    const uint64_t lengths[3] = {20000, 7001, 15000};
    const std::vector<double> l = Programme(42001, 0), r = Programme(42001, 2);
    uint64_t at = 0;
    for (int i = 0; i < 3; ++i) {
      WritePcm(w.work / ("lib/Album/0" + std::to_string(i + 1) + ".wav"),
               {l.begin() + long(at), l.begin() + long(at + lengths[i])},
               {r.begin() + long(at), r.begin() + long(at + lengths[i])});
      at += lengths[i];
    }
    // A lone file of another folder stays alone either way.
    WritePcm(w.work / "lib/Single/solo.wav", Programme(9000, 1), Programme(9000, 3));
    w.Gapless()->setChecked(gapless);
    Drop(w.dlg, {w.work / "lib"});
    QCOMPARE(w.dlg.FileList()->topLevelItemCount(), 4);
    QVERIFY(w.RunAll());
    QCOMPARE(w.LastBox(), QStringLiteral("4件の処理を実行しました"));
    QCOMPARE(w.dlg.FileList()->topLevelItemCount(), 0);

    QStringList args;
    if (gapless) args << "--gapless";
    QVERIFY(w.Console(args << Q(w.work / "lib")));
    for (const char* name : {"Album/01_DSD16.dff", "Album/02_DSD16.dff", "Album/03_DSD16.dff",
                             "Single/solo_DSD16.dff"}) {
      const std::string window = ReadBytes(w.work / ("out/lib/" + std::string(name)));
      QVERIFY2(window.size() > 1000, name);
      QVERIFY2(window == ReadBytes(w.work / ("cli/lib/" + std::string(name))), name);
    }
    // The other mode gives another middle track: the box decided.
    QVERIFY(w.Console(QStringList{gapless ? "-o" : "--gapless"} +
                      (gapless ? QStringList{Q(w.work / "cli-other")} : QStringList{}) +
                      QStringList{Q(w.work / "lib/Album")}));
    const std::string other = ReadBytes(gapless ? w.work / "cli-other/Album/02_DSD16.dff"
                                                : w.work / "cli/Album/02_DSD16.dff");
    QVERIFY(other.size() > 1000);
    QVERIFY(other != ReadBytes(w.work / "out/lib/Album/02_DSD16.dff"));
  }

  // A track run by itself is still its piece of the album's stream.
  void aSelectedTrackIsItsPieceOfTheAlbum() {
    Window w;
    const std::vector<double> l = Programme(30000, 0), r = Programme(30000, 2);
    WritePcm(w.work / "Album/01.wav", {l.begin(), l.begin() + 12000}, {r.begin(), r.begin() + 12000});
    WritePcm(w.work / "Album/02.wav", {l.begin() + 12000, l.end()}, {r.begin() + 12000, r.end()});
    w.Gapless()->setChecked(true);
    Drop(w.dlg, {w.work / "Album"});
    w.dlg.FileList()->topLevelItem(1)->setSelected(true);
    QSignalSpy ended(&w.dlg, &CTolvaneDlg::runEnded);
    w.dlg.OnRunSelected();
    QVERIFY(ended.wait(120000));
    QCOMPARE(w.LastBox(), QStringLiteral("1件の処理を実行しました"));
    QCOMPARE(Column(w.dlg, 3), (QStringList{Q(w.work / "Album/01.wav")}));
    QVERIFY(!fs::exists(w.work / "out/Album/01_DSD16.dff"));
    QVERIFY(w.Console({"--gapless", Q(w.work / "Album")}));
    const std::string window = ReadBytes(w.work / "out/Album/02_DSD16.dff");
    QVERIFY(window.size() > 1000);
    QVERIFY(window == ReadBytes(w.work / "cli/Album/02_DSD16.dff"));
  }

  // The overwrite questions of an album come at its turn, before any of its
  // work, one per existing output: a kept track's range is converted but
  // not written, a replaced one is asked about no more, and the written
  // tracks are still their pieces of the stream.
  void anAlbumsOverwriteQuestionsComeBeforeItsWork() {
    Window w;
    const std::vector<double> l = Programme(30000, 0), r = Programme(30000, 2);
    const uint64_t cuts[4] = {0, 9000, 21000, 30000};
    for (int i = 0; i < 3; ++i)
      WritePcm(w.work / ("Album/0" + std::to_string(i + 1) + ".wav"),
               {l.begin() + long(cuts[i]), l.begin() + long(cuts[i + 1])},
               {r.begin() + long(cuts[i]), r.begin() + long(cuts[i + 1])});
    fs::create_directories(w.work / "out/Album");
    WriteBytes(w.work / "out/Album/01_DSD16.dff", "old");
    WriteBytes(w.work / "out/Album/02_DSD16.dff", "old");
    w.Gapless()->setChecked(true);
    Drop(w.dlg, {w.work / "Album"});
    QStringList asked;
    w.dlg.SetOverwriteHook([&](const QString& text, const QString&) {
      asked << text;
      [&] { QVERIFY(tolvane::testing::JobFilesBelow(w.work / "out").empty()); }();
      return text.contains(QStringLiteral("01_DSD16")) ? tolvane::ui::OverwriteAnswer::kNo
                                                        : tolvane::ui::OverwriteAnswer::kYes;
    });
    QVERIFY(w.RunAll());
    QCOMPARE(asked, (QStringList{Q(w.work / "out/Album/01_DSD16.dff") + "は既に存在します。上書きしますか？",
                                 Q(w.work / "out/Album/02_DSD16.dff") + "は既に存在します。上書きしますか？"}));
    // No second question from the job itself.
    QCOMPARE(w.boxes.boxes.size(), std::size_t(1));
    QCOMPARE(w.LastBox(), QStringLiteral("2件の処理を実行しました"));
    QCOMPARE(ReadBytes(w.work / "out/Album/01_DSD16.dff"), std::string("old"));
    QCOMPARE(Column(w.dlg, 3), (QStringList{Q(w.work / "Album/01.wav")}));
    QVERIFY(w.Console({"--gapless", Q(w.work / "Album")}));
    for (const char* name : {"02_DSD16.dff", "03_DSD16.dff"}) {
      const std::string window = ReadBytes(w.work / ("out/Album/" + std::string(name)));
      QVERIFY2(window.size() > 1000, name);
      QVERIFY2(window == ReadBytes(w.work / ("cli/Album/" + std::string(name))), name);
    }
    QVERIFY(tolvane::testing::JobFilesBelow(w.work / "out").empty());
  }

  // The box comes back at the next start, as the other choices do.
  void gaplessBoxKeptAcrossARestart() {
    WorkFolder work;
    {
      CTolvaneDlg first;
      QVERIFY(!first.GaplessAlbums());
      first.findChild<QCheckBox*>(QStringLiteral("gaplessBox"))->setChecked(true);
      first.reject();
    }
    {
      CTolvaneDlg second;
      QVERIFY(second.GaplessAlbums());
      second.findChild<QCheckBox*>(QStringLiteral("gaplessBox"))->setChecked(false);
    }
    CTolvaneDlg third;
    QVERIFY(!third.GaplessAlbums());
  }

  // A dropped folder with an image and its three-track sheet (a pregap
  // included): three rows named from the sheet, the image not listed
  // whole; the run writes the three tracks, byte for byte tolvane-cli's
  // (names, tags and sound), whatever the gapless box.
  void cueSheetTracksAsTheConsoleMakesThem_data() {
    QTest::addColumn<QString>("image");
    QTest::addColumn<bool>("gapless");
    QTest::newRow("WAV image") << "image.wav" << false;
    QTest::newRow("FLAC image, gapless box on") << "image.flac" << true;
  }
  void cueSheetTracksAsTheConsoleMakesThem() {
    QFETCH(QString, image);
    QFETCH(bool, gapless);
    Window w;
    const std::string folder = w.work / "rip/Live";
    const std::string imagePath = folder + "/" + image.toStdString();
    const std::vector<double> l = Programme(44100, 0), r = Programme(44100, 2);
    if (image.endsWith(QStringLiteral(".flac")))
      QVERIFY(WriteFlac(imagePath, l, r));
    else
      WritePcm(imagePath, l, r);
    tolvane::testing::WriteText(
        folder + "/image.cue",
        "\xEF\xBB\xBFREM GENRE Jazz\nREM DATE 1998\nPERFORMER \"The Trio\"\n"
        "TITLE \"Live at the Hall\"\nFILE \"" + image.toStdString() + "\" WAVE\n"
        "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n    TITLE \"Blue/Green\"\n    PERFORMER \"Guest\"\n"
        "    INDEX 00 00:00:20\n    INDEX 01 00:00:25\n"
        "  TRACK 03 AUDIO\n    TITLE \"Encore\"\n    INDEX 01 00:00:50\n");
    w.Gapless()->setChecked(gapless);
    Drop(w.dlg, {w.work / "rip"});
    QVERIFY2(w.boxes.boxes.empty(), qPrintable(w.LastBox()));
    QCOMPARE(Column(w.dlg, 0), (QStringList{"01 Intro", "02 Blue/Green", "03 Encore"}));
    QCOMPARE(Column(w.dlg, 1), (QStringList{"44100", "44100", "44100"}));
    const QString path = Q(fs::path(imagePath).lexically_normal().string());
    QCOMPARE(Column(w.dlg, 3), (QStringList{path, path, path}));
    // The tooltip tells the track's own playing time (a third of a second,
    // not the image's second).
    QVERIFY2(w.dlg.FileList()->topLevelItem(0)->toolTip(0).contains(QStringLiteral("再生時間: 0:00")),
             qPrintable(w.dlg.FileList()->topLevelItem(0)->toolTip(0)));
    // Dropped again, or the image alone: nothing more is listed.
    Drop(w.dlg, {w.work / "rip", imagePath, folder + "/image.cue"});
    QCOMPARE(w.dlg.FileList()->topLevelItemCount(), 3);

    QVERIFY(w.RunAll());
    QCOMPARE(w.LastBox(), QStringLiteral("3件の処理を実行しました"));
    QVERIFY(w.Console({Q(w.work / "rip")}));
    const uint64_t frames[3] = {25 * 588, 25 * 588, 44100 - 50 * 588};
    const char* names[3] = {"01 Intro_DSD16.dff", "02 Blue_Green_DSD16.dff", "03 Encore_DSD16.dff"};
    for (int i = 0; i < 3; ++i) {
      const std::string window = ReadBytes(w.work / ("out/rip/Live/" + std::string(names[i])));
      // The sound data is the track's range: 2 channels x frames x 16 / 8.
      QVERIFY2(window.size() > 4 * frames[i], names[i]);
      QVERIFY2(window == ReadBytes(w.work / ("cli/rip/Live/" + std::string(names[i]))), names[i]);
    }
    QVERIFY(!fs::exists(w.work / "out/rip/Live/image_DSD16.dff"));
  }

  // An image listed whole before its sheet is dropped is taken by it.
  void aSheetTakesItsImageListedBefore() {
    Window w;
    WritePcm(w.work / "cd/disc.wav", Programme(22050, 0), Programme(22050, 1));
    tolvane::testing::WriteText(w.work / "cd/disc.cue",
                                "FILE \"disc.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                                " TRACK 02 AUDIO\n  TITLE \"Two\"\n  INDEX 01 00:00:10\n");
    Drop(w.dlg, {w.work / "cd/disc.wav"});
    QCOMPARE(Column(w.dlg, 0), (QStringList{"disc"}));
    Drop(w.dlg, {w.work / "cd/disc.cue"});
    QCOMPARE(Column(w.dlg, 0), (QStringList{"01", "02 Two"}));
    QVERIFY(w.RunAll());
    QCOMPARE(w.LastBox(), QStringLiteral("2件の処理を実行しました"));
    QVERIFY(fs::file_size(w.work / "out/01_DSD16.dff") > 0);
    QVERIFY(fs::file_size(w.work / "out/02 Two_DSD16.dff") > 0);
  }

  // A bad sheet is refused as any source is, its message naming the line;
  // the image it names is still listed (nothing took it), and a sheet
  // naming a missing file is refused with that file.
  void aBadSheetIsRefusedWithItsLine() {
    Window w;
    WritePcm(w.work / "bad/a.wav", Programme(4410, 0), Programme(4410, 1));
    tolvane::testing::WriteText(w.work / "bad/bad.cue",
                                "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                                " TRACK 02 AUDIO\n  INDEX 01 00:00:90\n");
    tolvane::testing::WriteText(w.work / "bad/lost.cue",
                                "REM a sheet whose file is gone\n"
                                "FILE \"gone.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
    Drop(w.dlg, {w.work / "bad"});
    QCOMPARE(w.boxes.boxes.size(), std::size_t(2));
    const QString bad = w.boxes.boxes[0].text, lost = w.boxes.boxes[1].text;
    QVERIFY2(bad.startsWith(Q(w.work / "bad/bad.cue")) &&
                 bad.endsWith(QStringLiteral("\n5行目: 時刻が正しくありません")),
             qPrintable(bad));
    QVERIFY2(lost.startsWith(Q(w.work / "bad/lost.cue")) &&
                 lost.endsWith("\n2行目: " + Q(w.work / "bad/gone.wav") + "がありません"),
             qPrintable(lost));
    QCOMPARE(Column(w.dlg, 3), (QStringList{Q(w.work / "bad/a.wav")}));
  }

  // Audio of a kind the program does not decode, found in a dropped folder,
  // is not listed, but named in one box with its reason, as the console
  // lists it; the folder's other files are listed as ever.
  void undecodedAudioOfADroppedFolderIsNamed() {
    Window w;
    WritePcm(w.work / "lib/01.wav", Programme(4410, 0), Programme(4410, 1));
    tolvane::testing::WriteText(w.work / "lib/02.tak", "not decoded here");
    tolvane::testing::WriteText(w.work / "lib/03.mpc", "nor this");
    Drop(w.dlg, {w.work / "lib"});
    QCOMPARE(Column(w.dlg, 3), (QStringList{Q(w.work / "lib/01.wav")}));
    QCOMPARE(w.boxes.boxes.size(), std::size_t(1));
    const QString text = w.boxes.boxes[0].text;
    QVERIFY2(text.startsWith(QStringLiteral("次の音声ファイルは変換できないため一覧に加えませんでした")),
             qPrintable(text));
    QVERIFY2(text.contains(Q(w.work / "lib/02.tak") + QStringLiteral(": この種類の音声ファイル (.tak) は変換できません")),
             qPrintable(text));
    QVERIFY2(text.contains(Q(w.work / "lib/03.mpc")), qPrintable(text));
  }
};

QTEST_MAIN(WindowAlbumTest)
#include "window_album_test.moc"
