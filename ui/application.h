// The application object: prepares Qt, runs the main window modally and
// ends when that window closes. There is no message loop of its own.
#pragma once

#include <QApplication>

class CTolvaneApp {
 public:
  CTolvaneApp(int& argc, char** argv);
  // Runs the main window; returns the process exit status.
  int InitInstance();

 private:
  QApplication app_;
};
