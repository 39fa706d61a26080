#include "ui/file_intake.h"

#include <QString>
#include <QTreeWidget>

#include "engine/batch/batch.h"
#include "engine/common/status.h"
#include "engine/sources/source_input.h"
#include "ui/file_list.h"

namespace tolvane::ui {

void FileIntake::Take(const std::vector<std::string>& paths) {
  SourceCollector sources(SourceCollector::Paths::kAsGiven);
  for (const std::string& path : paths) sources.Add(path);
  for (std::size_t i = 0; i < sources.files().size(); ++i)
    AddSourceFile(sources.files()[i], sources.mirrors()[i]);
}

void FileIntake::AddSourceFile(const std::string& path, const std::optional<std::string>& mirror) {
  SourceInfo info;
  if (const Status probed = ProbeSource(path, info); !probed) {
    const UserMessage message = MessageFor(probed, language_);
    messageBox_(QString::fromUtf8(message.text), QString::fromUtf8(message.caption), false);
    return;
  }
  if (HasPath(list_, info.path)) return;
  AppendRow(list_, info);
  const int row = list_->topLevelItemCount() - 1;
  SetRowMirror(list_, row, mirror);
  DescribeRow(list_, row);
}

}  // namespace tolvane::ui
