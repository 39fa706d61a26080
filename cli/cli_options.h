// Command line of tolvane-cli.
//
//   tolvane-cli [-r DSD16|...|DSD2048] [-p high|low] [-f dff|dsf] [-o DIR]
//               [-c DIR] [-j N] [-y|-n] PATH...
#pragma once

#include <string>
#include <vector>

#include "engine/common/settings.h"

namespace tolvane::cli {

enum class OverwriteAnswer { AskTerminal, Yes, No };

struct CliOptions {
  DsdRate rate = DsdRate::kDsd64;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  std::string outputFolder;     // empty: the working directory rule
  // Empty: the working directory when it holds coefficient files, else
  // the shipped set (DefaultCoefficientFolder).
  std::string coefficientFolder;
  OverwriteAnswer overwrite = OverwriteAnswer::AskTerminal;
  int jobs = 0;  // files at once; 0: DefaultParallelJobs
  bool help = false;
  // The files of one folder converted as one stream (no click at a join).
  bool gapless = false;
  std::vector<std::string> paths;
};

// False with a message in error for a usage error. With --help, returns true
// with options.help set and the rest unchecked.
bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error);

// The --help text; coefficientFolder: the folder a run without -c reads,
// defaultJobs: the files a run without -j converts at once.
std::string UsageText(const std::string& coefficientFolder, int defaultJobs);

// The coefficient folder of a run without -c: "." when the working
// directory holds coefficient files, else the shipped set's folder, else
// "." (whose check then names the missing file).
std::string DefaultCoefficientFolder();

}  // namespace tolvane::cli
