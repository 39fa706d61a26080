/*
 * Lets the tree paint itself first, then draws a centred hint over it when there are no rows.
 */
#include "ui/file_list_view.h"

#include <QPainter>

#include "resources/texts.h"

QString FileListView::EmptyHint() { return QString::fromUtf8(tolvane::ui::text::kEmptyListHint); }

void FileListView::paintEvent(QPaintEvent* event) {
  QTreeWidget::paintEvent(event);
  if (topLevelItemCount() > 0) return;
  // Item views paint on their viewport, so the painter opens there.
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8),
                   Qt::AlignCenter | Qt::TextWordWrap, EmptyHint());
}
