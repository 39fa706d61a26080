// The application object: prepares Qt, runs the main window modally and
// ends when that window closes. There is no message loop of its own.
//
//   tolvane [--user-folder] [--] [PATH...]
//
// PATHs are added to the list as if dropped. --user-folder (the desktop
// entry passes it) makes the program work in its per-user folder,
// $TOLVANE_WORK_DIR or ${XDG_DATA_HOME:-~/.local/share}/tolvane: the
// folder is made when missing, every file of the shipped coefficient set it
// lacks is copied in (files already there, edited or not, are kept), and it
// becomes the working directory, where the window reads its coefficient
// files and directory.dat. Without it the window reads the coefficient
// files of the working directory when it holds any, else the installed set.
#pragma once

#include <QApplication>
#include <QStringList>

#include <string>
#include <vector>

#include "engine/common/catalogue.h"

struct StartupOptions {
  bool userFolder = false;
  bool help = false;
  std::vector<std::string> paths;  // absolute, in the order given
  std::string error;               // a usage error, empty when none
};

// arguments: what Qt left of the command line (the program first);
// relative paths are taken from workingFolder.
StartupOptions ParseStartup(const QStringList& arguments, const std::string& workingFolder,
                            tolvane::Language language = tolvane::Language::kJapanese);

// The usage text (--help), naming the folder the coefficient files are
// read from without --user-folder.
std::string StartupUsage(tolvane::Language language);

// Where the window reads its coefficient files: the working directory
// with --user-folder (the per-user folder, filled from the installed set)
// or when it holds any coefficient file; else the installed set (the
// source tree's for a program of the build tree); "." when neither is.
std::string WindowCoefficientFolder(bool userFolder);

// Whether the command line asks for the usage (before any "--"): answered
// before Qt starts, so it needs no display.
bool AsksForUsage(int argc, char** argv);

// The per-user folder of --user-folder (not made here).
std::string UserFolder();

// Makes folder, copies into it what it lacks of the .dat files in
// shippedFolder, and makes it the working directory. False with a reason.
bool EnterUserFolder(const std::string& folder, const std::string& shippedFolder,
                     std::string& error);

class CTolvaneApp {
 public:
  CTolvaneApp(int& argc, char** argv);
  // Runs the main window; returns the process exit status.
  int InitInstance();

 private:
  QApplication app_;
  // Chosen from the locale once, at start-up.
  tolvane::Language language_;
};
