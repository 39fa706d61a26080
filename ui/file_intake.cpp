#include "ui/file_intake.h"

#include <QString>

#include "engine/batch/batch.h"
#include "engine/common/status.h"
#include "engine/sources/source_input.h"
#include "ui/file_list.h"

namespace tolvane::ui {

void FileIntake::Take(const std::vector<std::string>& paths) {
  SourceCollector sources(SourceCollector::Paths::kAsGiven);
  for (const std::string& path : paths) sources.Add(path);
  for (const std::string& path : sources.files()) AddSourceFile(path);
}

void FileIntake::AddSourceFile(const std::string& path) {
  SourceInfo info;
  if (const Status probed = ProbeSource(path, info); !probed) {
    const UserMessage message = MessageFor(probed, language_);
    messageBox_(QString::fromUtf8(message.text), QString::fromUtf8(message.caption), false);
    return;
  }
  if (HasPath(list_, info.path)) return;
  AppendRow(list_, info);
}

}  // namespace tolvane::ui
