// Albums in the window: with the gapless box on, the tracks of a folder
// convert as one stream, byte for byte what tolvane-cli --gapless makes of
// them. Real conversions at DSD16 with the test coefficient set.
#include <QCheckBox>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <cmath>
#include <string>
#include <vector>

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
};

QTEST_MAIN(WindowAlbumTest)
#include "window_album_test.moc"
