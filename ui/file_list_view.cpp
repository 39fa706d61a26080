/*
 * Paints the tree as usual and then, while it has no rows, writes the hint centred and wrapped
 * over the viewport in the palette's placeholder colour.
 */
#include "ui/file_list_view.h"

#include <QPainter>

#include "resources/texts.h"
#include "ui/translations.h"

QString FileListView::EmptyHint() { return tolvane::ui::WindowText(tolvane::ui::text::kEmptyListHint); }

void FileListView::paintEvent(QPaintEvent* event) {
  QTreeWidget::paintEvent(event);
  if (topLevelItemCount() > 0) return;
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::PlaceholderText));
  painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8),
                   Qt::AlignCenter | Qt::TextWordWrap, EmptyHint());
}
