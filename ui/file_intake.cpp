// File intake: dropped files and folders become rows of the file list, each
// file checked by the WAV probe first.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QTreeWidget>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/wav_input.h"
#include "resources/texts.h"
#include "ui/main_window.h"
#include "ui_main_window.h"

namespace fs = std::filesystem;

void CTolvaneDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptDrops() && !IsRunning() && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CTolvaneDlg::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptDrops() && !IsRunning() && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CTolvaneDlg::dropEvent(QDropEvent* event) {
  if (!acceptDrops() || IsRunning() || closing_) {
    event->ignore();
    return;
  }
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (!url.isLocalFile()) continue;
    std::string path = QFile::encodeName(url.toLocalFile()).toStdString();
    if (!path.empty()) paths.push_back(std::move(path));
  }
  event->acceptProposedAction();
  // Take the files once the drag has ended, so that the message boxes of the
  // intake do not keep the drag source waiting.
  QMetaObject::invokeMethod(
      this, [this, paths = std::move(paths)] { TakeDroppedPaths(paths); }, Qt::QueuedConnection);
}

void CTolvaneDlg::TakeDroppedPaths(const std::vector<std::string>& paths) {
  if (IsRunning() || closing_) return;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<std::string> searching;
      AddFolder(path, searching);
    } else {
      AddSourceFile(path);
    }
  }
}

void CTolvaneDlg::AddSourceFile(const std::string& path) {
  tolvane::WavInfo info;
  if (!tolvane::ProbeWav(path, info)) {
    ShowMessageBox(QFile::decodeName(QByteArray::fromStdString(path)) +
                       QString::fromUtf8(tolvane::ui::text::kNotWavSuffix),
                   QString::fromUtf8(tolvane::ui::text::kNotWavCaption), false);
    return;
  }
  QTreeWidget* list = ui_->list1000;
  const QByteArray key = QByteArray::fromStdString(info.path);
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    if (list->topLevelItem(row)->data(tolvane::kColumnPath, Qt::UserRole).toByteArray() == key)
      return;
  }
  const std::string* fields[5] = {&info.name, &info.rate, &info.bits, &info.path, &info.size};
  static constexpr bool kRight[5] = {false, true, true, false, true};
  auto* item = new QTreeWidgetItem;
  for (int c = 0; c < 5; ++c) {
    const QByteArray bytes = QByteArray::fromStdString(*fields[c]);
    // The exact bytes are kept for the engine; the text is for the eye.
    item->setData(c, Qt::UserRole, bytes);
    item->setText(c, c == tolvane::kColumnPath ? QFile::decodeName(bytes) : QString::fromUtf8(bytes));
    item->setTextAlignment(c, (kRight[c] ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
  list->addTopLevelItem(item);
}

// Depth first: a subfolder's files are added where the subfolder stands in
// its parent's order. `searching` holds the folders being searched (resolved),
// so a link back to one of them is not followed round in circles.
void CTolvaneDlg::AddFolder(const std::string& folder, std::vector<std::string>& searching) {
  std::error_code ec;
  const std::string resolved = fs::canonical(folder, ec).string();
  if (ec) return;
  if (std::find(searching.begin(), searching.end(), resolved) != searching.end()) return;
  searching.push_back(resolved);

  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    // "." and ".." never appear here.
    const std::string name = it->path().filename().string();
    const std::string path = prefix + name;
    std::error_code typeError;
    if (fs::is_directory(path, typeError)) {
      AddFolder(path, searching);
      continue;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string extension = name.substr(dot);
    if (extension == ".wav" || extension == ".WAV") AddSourceFile(path);
  }
  searching.pop_back();
}
