// The rows of the main window's file list: one row per source, the five
// texts formatted from its SourceInfo in columns 0 to 4. The exact bytes of
// every text and the SourceInfo itself are kept with the item; the engine
// takes the SourceInfo, what the list shows is for the eye.
// Window thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/job/job_spec.h"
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
// Where below the output root a row found in a dropped folder goes (the
// folder's name and the subfolders walked); nullopt for a file added by
// itself.
void SetRowMirror(QTreeWidget* list, int row, const std::optional<std::string>& mirror);
std::optional<std::string> RowMirror(const QTreeWidget* list, int row);
// What the list shows of a row beyond its cells: the whole path, the
// playing time and the kind as the tooltip of its name and path, and, for
// a kind other than WAV, the size of the file on disk in the size column
// (the WAV figure is the specified one; the cell's own bytes stay).
void DescribeRow(QTreeWidget* list, int row);
// A row that is a track of a CUE sheet: the album fields of its spec
// (stream, range, output name, tags) and the sheet's path.
struct RowPiece {
  JobSpec spec;
  std::string sheet;
};
// Appends a sheet's track: its name "<NN> <title>", the other columns from
// the file the track is in.
void AppendPieceRow(QTreeWidget* list, const JobSpec& piece, const std::string& sheet);
std::optional<RowPiece> RowPieceOf(const QTreeWidget* list, int row);
// Whether some row is a track of this sheet.
bool HasSheet(const QTreeWidget* list, const std::string& sheet);
// The playing time of a row's own part (a track's range, else the source).
double RowSeconds(const QTreeWidget* list, int row);
// Removes the row; the rows below move up.
void DeleteRow(QTreeWidget* list, int row);

}  // namespace tolvane::ui
