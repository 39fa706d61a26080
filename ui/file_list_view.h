// The main window's file list: a five-column tree of rows (file_list.h
// fills it) that, while it holds no row, shows over its empty area how
// files get in.
#pragma once

#include <QTreeWidget>

class FileListView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit FileListView(QWidget* parent = nullptr) : QTreeWidget(parent) {}

  // The hint shown while the list is empty (two lines).
  static QString EmptyHint();

 protected:
  void paintEvent(QPaintEvent* event) override;
};
