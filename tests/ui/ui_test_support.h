// Helpers for the window tests: a temporary working folder, tone files,
// real drops, and a recorder that answers the window's message boxes.
#pragma once

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/wav_builder.h"
#include "ui/main_window.h"

namespace tolvane::uitest {

namespace fs = std::filesystem;

// A fresh temporary folder made the working directory for the test's life.
class WorkFolder {
 public:
  WorkFolder() : previous_(fs::current_path()) {
    if (!dir_.isValid()) qFatal("no temporary folder");
    fs::current_path(Path());
  }
  ~WorkFolder() { fs::current_path(previous_); }
  std::string Path() const { return QFile::encodeName(dir_.path()).toStdString(); }
  std::string operator/(const std::string& name) const { return Path() + "/" + name; }
  // The test coefficient set, copied into the working directory.
  void CopyTestCoefficients() const {
    for (const char* name : {"FIRFilter.dat", "IIRFilter.dat", "NoiseShapingCoeff.dat"}) {
      fs::copy_file(fs::path(TOLVANE_TEST_DATA_DIR) / "coeffs" / name, fs::path(Path()) / name,
                    fs::copy_options::overwrite_existing);
    }
  }

 private:
  QTemporaryDir dir_;
  fs::path previous_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A stereo 16-bit 44100 Hz tone of `frames` frames.
inline void WriteTone(const std::string& path, uint64_t frames = 2205, uint16_t channels = 2) {
  testing::WavSpec spec;
  spec.channels = channels;
  testing::WriteSineWav(path, spec, 997.0, 0.5, frames);
}

// Drops local paths onto the window, as a file manager would, and lets the
// window take them in.
inline bool Drop(CTolvaneDlg& dlg, const std::vector<std::string>& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const auto& p : paths) urls.append(QUrl::fromLocalFile(QFile::decodeName(p.c_str())));
  mime.setUrls(urls);
  const QPointF at(20, 20);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&dlg, &enter);
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&dlg, &drop);
  QCoreApplication::sendPostedEvents(&dlg, QEvent::MetaCall);
  return drop.isAccepted();
}

// Records every message box and answers it (Yes unless told otherwise).
struct BoxRecorder {
  struct Box {
    QString text, caption;
    bool yesNo;
  };
  std::vector<Box> boxes;
  bool answer = true;
  // Called on the window thread before the box is answered.
  std::function<void(const Box&)> onBox;

  void Attach(CTolvaneDlg& dlg) {
    dlg.SetMessageBoxHook([this](const QString& text, const QString& caption, bool yesNo) {
      boxes.push_back({text, caption, yesNo});
      if (onBox) onBox(boxes.back());
      return answer;
    });
  }
};

inline QStringList Column(const CTolvaneDlg& dlg, int column) {
  QStringList out;
  QTreeWidget* list = dlg.FileList();
  for (int r = 0; r < list->topLevelItemCount(); ++r) out << list->topLevelItem(r)->text(column);
  return out;
}

inline QString Q(const std::string& s) { return QString::fromUtf8(s.c_str()); }

}  // namespace tolvane::uitest
