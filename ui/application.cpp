#include "ui/application.h"

#include <QStyleFactory>

#include "ui/main_window.h"

CTolvaneApp::CTolvaneApp(int& argc, char** argv) : app_(argc, argv) {}

int CTolvaneApp::InitInstance() {
  // Fusion is Qt's own default look on Linux; set it so every desktop shows
  // the same window.
  if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  QCoreApplication::setOrganizationName(QStringLiteral("Tolvane"));
  QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
  {
    CTolvaneDlg dlg;
    dlg.exec();  // the result of the modal run is not used
  }
  return 0;
}
