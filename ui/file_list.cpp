#include "ui/file_list.h"

#include <QFile>
#include <QTreeWidget>

#include <algorithm>

Q_DECLARE_METATYPE(tolvane::SourceInfo)

namespace tolvane::ui {
namespace {

// Where the item keeps its SourceInfo (on column 0).
constexpr int kSourceRole = Qt::UserRole + 1;

}  // namespace

void AppendRow(QTreeWidget* list, const SourceInfo& source) {
  const WavInfo info = ListRowTexts(source);
  const std::string* fields[kListColumns] = {&info.name, &info.rate, &info.bits, &info.path,
                                             &info.size};
  auto* item = new QTreeWidgetItem;
  for (int c = 0; c < kListColumns; ++c) {
    const QByteArray bytes = QByteArray::fromStdString(*fields[c]);
    item->setData(c, Qt::UserRole, bytes);
    item->setText(c, c == kColumnPath ? QFile::decodeName(bytes) : QString::fromUtf8(bytes));
    item->setTextAlignment(c, (kRightAlignedColumns[c] ? Qt::AlignRight : Qt::AlignLeft) |
                                  Qt::AlignVCenter);
  }
  item->setData(0, kSourceRole, QVariant::fromValue(source));
  list->addTopLevelItem(item);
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
  for (int row = std::max(after + 1, 0); row < list->topLevelItemCount(); ++row)
    if (list->topLevelItem(row)->isSelected()) return row;
  return -1;
}

void DeleteRow(QTreeWidget* list, int row) { delete list->takeTopLevelItem(row); }

}  // namespace tolvane::ui
