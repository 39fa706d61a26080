#include "ui/file_intake.h"

#include <QString>
#include <QTreeWidget>

#include <filesystem>
#include <set>

#include "engine/batch/album.h"
#include "engine/batch/batch.h"
#include "engine/common/status.h"
#include "engine/sources/source_input.h"
#include "engine/common/texts.h"
#include "resources/texts.h"
#include "ui/file_list.h"

namespace tolvane::ui {
namespace {

std::string Normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

bool IsSheet(const std::string& path) {
  return IsCueSheetName(std::filesystem::path(path).filename().string());
}

}  // namespace

void FileIntake::Take(const std::vector<std::string>& paths) {
  SourceCollector sources(SourceCollector::Paths::kAsGiven);
  for (const std::string& path : paths) sources.Add(path);
  const std::vector<std::string>& files = sources.files();
  // The sheets first: the images they take are listed as their tracks, not
  // whole; a sheet already listed is not read again.
  const CollectedSheets sheets =
      ReadCollectedSheets(files, [&](const std::string& path) { return HasSheet(list_, path); });
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (IsSheet(files[i])) {
      if (!HasSheet(list_, files[i])) AddSheet(files[i], sheets.read[i], sources.mirrors()[i]);
    } else if (!sheets.TakerOf(files[i])) {
      AddSourceFile(files[i], sources.mirrors()[i]);
    }
  }
  TellSkipped(sources.skipped());
}

// Audio of a kind the program knows but does not decode, found in a dropped
// folder: passed over, but named, all of a drop in one box.
void FileIntake::TellSkipped(const std::vector<SourceCollector::Skipped>& skipped) {
  if (skipped.empty()) return;
  std::string lines;
  for (const SourceCollector::Skipped& s : skipped)
    lines += (lines.empty() ? "" : "\n") +
             Tr(language_, text::kSkippedUndecodedLine, s.path, s.reason.In(language_));
  messageBox_(QString::fromUtf8(Tr(language_, text::kSkippedUndecodedText, lines)),
              QString::fromUtf8(Pick(tolvane::text::kNotSoundFileCaption, language_)), false);
}

void FileIntake::Refuse(const Status& status) {
  const UserMessage message = MessageFor(status, language_);
  messageBox_(QString::fromUtf8(message.text), QString::fromUtf8(message.caption), false);
}

void FileIntake::AddSourceFile(const std::string& path, const std::optional<std::string>& mirror) {
  SourceInfo info;
  if (const Status probed = ProbeSource(path, info); !probed) {
    Refuse(probed);
    return;
  }
  if (HasPath(list_, info.path)) return;
  AppendRow(list_, info);
  const int row = list_->topLevelItemCount() - 1;
  SetRowMirror(list_, row, mirror);
  DescribeRow(list_, row);
}

void FileIntake::AddSheet(const std::string& path, const CuePieces& sheet,
                          const std::optional<std::string>& mirror) {
  if (!sheet.status) {
    Refuse(sheet.status);
    return;
  }
  // An image listed whole before its sheet came is taken by the sheet.
  std::set<std::string> images;
  for (const std::string& image : sheet.images) images.insert(Normal(image));
  for (int row = list_->topLevelItemCount() - 1; row >= 0; --row)
    if (!RowPieceOf(list_, row) && images.count(Normal(RowSource(list_, row).path)))
      DeleteRow(list_, row);
  for (const JobSpec& piece : sheet.pieces) {
    AppendPieceRow(list_, piece, path);
    const int row = list_->topLevelItemCount() - 1;
    SetRowMirror(list_, row, mirror);
    DescribeRow(list_, row);
  }
}

}  // namespace tolvane::ui
