// The rows of the main window's file list: one row per source, the five
// texts of its WavInfo in columns 0 to 4. The exact bytes of every text are
// kept with the item for the engine; what the list shows is for the eye.
// Window thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/sources/wav_input.h"

class QTreeWidget;

namespace tolvane::ui {

inline constexpr int kListColumns = 5;

void AppendRow(QTreeWidget* list, const WavInfo& info);
// The text of one cell as the engine reads it; empty outside the list.
std::string CellBytes(const QTreeWidget* list, int row, int column);
// Whether some row holds exactly this path (column 3).
bool HasPath(const QTreeWidget* list, const std::string& path);
// The first selected row after `after` (-1: from the start); -1 for none.
int NextSelectedRow(const QTreeWidget* list, int after);
// Where below the output root a row found in a dropped folder goes (the
// folder's name and the subfolders walked); nullopt for a file added by
// itself.
void SetRowMirror(QTreeWidget* list, int row, const std::optional<std::string>& mirror);
std::optional<std::string> RowMirror(const QTreeWidget* list, int row);
// What the list shows of a row beyond its cells: the whole path, the
// playing time and the kind as the tooltip of its name and path, and, for
// a kind other than WAV, the size of the file on disk in the size column
// (the engine still reads the cell's own figure).
void DescribeRow(QTreeWidget* list, int row, const std::string& kind, double seconds,
                 const std::optional<uint64_t>& sizeOnDisk);
// Removes the row; the rows below move up.
void DeleteRow(QTreeWidget* list, int row);

}  // namespace tolvane::ui
