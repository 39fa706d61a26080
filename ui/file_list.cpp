#include "ui/file_list.h"

#include <QFile>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>

#include "ui/window_texts.h"

namespace tolvane::ui {
namespace {

constexpr bool kRightAligned[kListColumns] = {false, true, true, false, true};
// Kept with column 0 of a row.
constexpr int kMirrorRole = Qt::UserRole + 1;

}  // namespace

void AppendRow(QTreeWidget* list, const WavInfo& info) {
  const std::string* fields[kListColumns] = {&info.name, &info.rate, &info.bits, &info.path,
                                             &info.size};
  auto* item = new QTreeWidgetItem;
  for (int c = 0; c < kListColumns; ++c) {
    const QByteArray bytes = QByteArray::fromStdString(*fields[c]);
    item->setData(c, Qt::UserRole, bytes);
    item->setText(c, c == kColumnPath ? QFile::decodeName(bytes) : QString::fromUtf8(bytes));
    item->setTextAlignment(c, (kRightAligned[c] ? Qt::AlignRight : Qt::AlignLeft) |
                                  Qt::AlignVCenter);
  }
  list->addTopLevelItem(item);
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

void SetRowMirror(QTreeWidget* list, int row, const std::optional<std::string>& mirror) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return;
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

void DescribeRow(QTreeWidget* list, int row, const std::string& kind, double seconds,
                 const std::optional<uint64_t>& sizeOnDisk) {
  QTreeWidgetItem* item = list->topLevelItem(row);
  if (!item) return;
  const long s = long(std::lround(std::max(0.0, seconds)));
  const QString duration =
      s >= 3600 ? QString::asprintf("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60)
                : QString::asprintf("%ld:%02ld", s / 60, s % 60);
  using namespace text;
  const QString tip = item->text(kColumnPath) + QLatin1Char('\n') +
                      QString::fromUtf8(Ja(kTooltipDuration)) + duration + QLatin1Char('\n') +
                      QString::fromUtf8(Ja(kTooltipKind)) + QString::fromUtf8(kind);
  item->setToolTip(kColumnName, tip);
  item->setToolTip(kColumnPath, tip);
  if (sizeOnDisk) item->setText(kColumnSize, QString::number(qulonglong(*sizeOnDisk)));
}

void DeleteRow(QTreeWidget* list, int row) { delete list->takeTopLevelItem(row); }

}  // namespace tolvane::ui
