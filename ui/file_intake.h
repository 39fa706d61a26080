// File intake: dropped files and folders become rows of the file list, each
// file checked by the probe first. A CUE sheet becomes one row per track,
// and the files it names are then not listed whole. A file the probe
// refuses, or a sheet that cannot be read, gets its own message box (the
// reason on its second line); a path or sheet already listed is not added
// again. Window thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/batch/album.h"
#include "engine/batch/batch.h"
#include "ui/window_job_context.h"

class QTreeWidget;

namespace tolvane::ui {

class FileIntake {
 public:
  FileIntake(QTreeWidget* list, MessageBoxFn messageBox, Language language = Language::kJapanese)
      : list_(list), messageBox_(std::move(messageBox)), language_(language) {}

  // The paths of one drop, in the drop's order: a folder is searched with
  // all its subfolders (the engine's one walk: sorted by name, depth
  // first), a file is probed whatever its name.
  void Take(const std::vector<std::string>& paths);

 private:
  void AddSourceFile(const std::string& path, const std::optional<std::string>& mirror);
  void AddSheet(const std::string& path, const CuePieces& sheet,
                const std::optional<std::string>& mirror);
  void Refuse(const Status& status);
  void TellSkipped(const std::vector<SourceCollector::Skipped>& skipped);

  QTreeWidget* list_;
  MessageBoxFn messageBox_;
  Language language_;  // of the refusals' messages
};

}  // namespace tolvane::ui
