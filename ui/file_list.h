// The rows of the main window's file list: one row per source, the five
// texts formatted from its SourceInfo in columns 0 to 4. The exact bytes of
// every text and the SourceInfo itself are kept with the item; the engine
// takes the SourceInfo, what the list shows is for the eye.
// Window thread only.
#pragma once

#include <string>

#include "engine/sources/source_info.h"

class QTreeWidget;

namespace tolvane::ui {

inline constexpr int kListColumns = 5;
// The one alignment table of the columns: numbers to the right.
inline constexpr bool kRightAlignedColumns[kListColumns] = {false, true, true, false, true};

void AppendRow(QTreeWidget* list, const SourceInfo& info);
// The exact bytes of one cell's text; empty outside the list.
std::string CellBytes(const QTreeWidget* list, int row, int column);
// The source a row was probed as; an empty one outside the list.
SourceInfo RowSource(const QTreeWidget* list, int row);
// Whether some row holds exactly this path (column 3).
bool HasPath(const QTreeWidget* list, const std::string& path);
// The first selected row after `after` (-1: from the start); -1 for none.
int NextSelectedRow(const QTreeWidget* list, int after);
// Removes the row; the rows below move up.
void DeleteRow(QTreeWidget* list, int row);

}  // namespace tolvane::ui
