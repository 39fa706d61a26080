/*
 * Turns sources into top-level items of the tree and reads them back by row index. Both append
 * functions go through AppendCells, which stores the exact bytes of every cell under Qt::UserRole
 * and the structured data under further roles on column 0, so the items themselves are the only
 * state kept here. The getters answer from that stored data and give an empty result for a row
 * outside the list. A row index stays good only until a row above it is removed.
 */
#include "ui/file_list.h"

#include <QFile>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

#include "resources/texts.h"
#include "ui/translations.h"

Q_DECLARE_METATYPE(tolvane::SourceInfo)
Q_DECLARE_METATYPE(tolvane::ui::RowPiece)

namespace tolvane::ui {
namespace {

// Where the item keeps its SourceInfo and its mirror folder (on column 0).
constexpr int kSourceRole = Qt::UserRole + 1;
constexpr int kMirrorRole = Qt::UserRole + 2;
// Set only on the track rows of a sheet; a row without it stands for a whole file.
constexpr int kPieceRole = Qt::UserRole + 3;

// "02 Blue/Green" for the sheet's second track titled Blue/Green: the
// track's number of its tag, two digits at least, and its title.
std::string TrackRowName(const JobSpec& piece) {
  if (!piece.tags) return piece.outputName;
  // A track tag of "2/12" is cut at the slash to "2" and padded to "02"; without a slash, find
  // gives npos and substr takes the whole tag.
  std::string number = piece.tags->track.substr(0, piece.tags->track.find('/'));
  if (number.size() < 2) number = std::string(2 - number.size(), '0') + number;
  return piece.tags->title.empty() ? number : number + " " + piece.tags->title;
}

QString KindName(const SourceInfo& source) {
  switch (source.kind) {
    case SourceKind::kWav: return QStringLiteral("WAV");
    case SourceKind::kFlac: return QStringLiteral("FLAC");
    case SourceKind::kAiff: return QStringLiteral("AIFF");
    case SourceKind::kAifc: return QStringLiteral("AIFC");
    case SourceKind::kW64: return QStringLiteral("W64");
    case SourceKind::kCaf: return QStringLiteral("CAF");
    case SourceKind::kRf64: return QStringLiteral("RF64");
    case SourceKind::kOgg: return QStringLiteral("Ogg");
    case SourceKind::kMp3: return QStringLiteral("MP3");
    case SourceKind::kMp4: return QStringLiteral("MP4");
    case SourceKind::kWavPack: return QStringLiteral("WavPack");
    case SourceKind::kApe: return QStringLiteral("APE");
    case SourceKind::kTta: return QStringLiteral("TTA");
    case SourceKind::kAsf: return QStringLiteral("WMA");
    case SourceKind::kDsf: return QStringLiteral("DSF");
    case SourceKind::kDsdiff: return QStringLiteral("DSDIFF");
    case SourceKind::kOther: break;
  }
  // A kind the list has no name for: its extension.
  const std::size_t dot = source.path.rfind('.');
  // "song.xyz" gives "XYZ", a path without any dot an empty name.
  return dot == std::string::npos ? QString()
                                  : QString::fromUtf8(source.path.substr(dot + 1)).toUpper();
}

}  // namespace

namespace {

// Shared by both kinds of row: name, when given, replaces the one formatted from the source, while
// the other columns still come from the source.
void AppendCells(QTreeWidget* list, const SourceInfo& source, const std::string* name,
                 const RowPiece* piece) {
  WavInfo info = ListRowTexts(source);
  if (name) info.name = *name;
  // In column order: the headings, kRightAlignedColumns and kColumnPath all count on it.
  const std::string* fields[kListColumns] = {&info.name, &info.rate, &info.bits, &info.path,
                                             &info.size};
  auto* item = new QTreeWidgetItem;
  for (int c = 0; c < kListColumns; ++c) {
    const QByteArray bytes = QByteArray::fromStdString(*fields[c]);
    item->setData(c, Qt::UserRole, bytes);
    // Paths are in the file system's encoding and the other texts in UTF-8. The shown text may not
    // turn back into the same bytes, so lookups use the data set above.
    item->setText(c, c == kColumnPath ? QFile::decodeName(bytes) : QString::fromUtf8(bytes));
    item->setTextAlignment(c, (kRightAlignedColumns[c] ? Qt::AlignRight : Qt::AlignLeft) |
                                  Qt::AlignVCenter);
  }
  item->setData(0, kSourceRole, QVariant::fromValue(source));
  if (piece) item->setData(0, kPieceRole, QVariant::fromValue(*piece));
  // The list owns the item from here on.
  list->addTopLevelItem(item);
}

}  // namespace

void AppendRow(QTreeWidget* list, const SourceInfo& source) {
  AppendCells(list, source, nullptr, nullptr);
}

void AppendPieceRow(QTreeWidget* list, const JobSpec& piece, const std::string& sheet) {
  RowPiece kept{piece, sheet};
  const std::string name = TrackRowName(piece);
  AppendCells(list, piece.source, &name, &kept);
}

std::optional<RowPiece> RowPieceOf(const QTreeWidget* list, int row) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return std::nullopt;
  const QVariant v = item->data(0, kPieceRole);
  if (!v.isValid()) return std::nullopt;
  return v.value<RowPiece>();
}

bool HasSheet(const QTreeWidget* list, const std::string& sheet) {
  // The strings are compared as they are, so another spelling of the same path counts as a
  // different sheet.
  for (int row = 0; row < list->topLevelItemCount(); ++row)
    if (const std::optional<RowPiece> piece = RowPieceOf(list, row); piece && piece->sheet == sheet)
      return true;
  return false;
}

double RowSeconds(const QTreeWidget* list, int row) {
  const SourceInfo source = RowSource(list, row);
  // Guards the division below. A track from frame 441000 to 1323000 at 44100 Hz gives 882000 /
  // 44100 = 20 seconds.
  if (source.sampleRate == 0) return 0.0;
  const std::optional<RowPiece> piece = RowPieceOf(list, row);
  const uint64_t frames = piece ? piece->spec.streamEnd - piece->spec.streamBegin : source.frames;
  return double(frames) / double(source.sampleRate);
}

SourceInfo RowSource(const QTreeWidget* list, int row) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return {};
  return item->data(0, kSourceRole).value<SourceInfo>();
}

std::string CellBytes(const QTreeWidget* list, int row, int column) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item || column < 0 || column >= kListColumns) return {};
  return item->data(column, Qt::UserRole).toByteArray().toStdString();
}

bool HasPath(const QTreeWidget* list, const std::string& path) {
  const QByteArray key = QByteArray::fromStdString(path);
  for (int row = 0; row < list->topLevelItemCount(); ++row)
    if (list->topLevelItem(row)->data(kColumnPath, Qt::UserRole).toByteArray() == key)
      return true;
  return false;
}

int NextSelectedRow(const QTreeWidget* list, int after) {
  // Feeding each result back as after walks the whole selection; the lower bound of 0 keeps a
  // smaller after from giving a negative row.
  for (int row = std::max(after + 1, 0); row < list->topLevelItemCount(); ++row)
    if (list->topLevelItem(row)->isSelected()) return row;
  return -1;
}

void SetRowMirror(QTreeWidget* list, int row, const std::optional<std::string>& mirror) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return;
  // Passing nullopt stores an invalid QVariant, which clears an earlier mirror and reads back as
  // nullopt.
  item->setData(0, kMirrorRole,
                mirror ? QVariant(QByteArray::fromStdString(*mirror)) : QVariant());
}

std::optional<std::string> RowMirror(const QTreeWidget* list, int row) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return std::nullopt;
  const QVariant v = item->data(0, kMirrorRole);
  if (!v.isValid()) return std::nullopt;
  return v.toByteArray().toStdString();
}

void DescribeRow(QTreeWidget* list, int row) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return;
  const SourceInfo source = RowSource(list, row);
  const double seconds = RowSeconds(list, row);
  // Rounded before it is split, so 59.6 seconds shows as 1:00 and not 0:60; 3725 seconds shows as
  // 1:02:05.
  const long s = long(std::lround(seconds));
  const QString duration =
      s >= 3600 ? QString::asprintf("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60)
                : QString::asprintf("%ld:%02ld", s / 60, s % 60);
  const QString tip =
      WindowText(text::kRowTooltip, {item->text(kColumnPath).toStdString(),
                                     duration.toStdString(), KindName(source).toStdString()});
  item->setToolTip(kColumnName, tip);
  item->setToolTip(kColumnPath, tip);
  // Not the bytes of the PCM a compressed kind decodes to.
  if (source.kind != SourceKind::kWav)
    item->setText(kColumnSize, QString::number(qulonglong(source.fileBytes)));
}

// takeTopLevelItem hands the item over without deleting it, and gives null for a row outside the
// list, which delete ignores.
void DeleteRow(QTreeWidget* list, int row) { delete list->takeTopLevelItem(row); }

}  // namespace tolvane::ui
