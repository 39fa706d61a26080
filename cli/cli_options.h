// Command line of tolvane-cli.
//
//   tolvane-cli [-r DSD16|...|DSD2048] [-p high|low] [-f dff|dsf] [-o DIR]
//               [-c DIR] [-y|-n] PATH...
#pragma once

#include <string>
#include <vector>

#include "engine/settings.h"

namespace tolvane::cli {

enum class OverwriteAnswer { AskTerminal, Yes, No };

struct CliOptions {
  DsdRate rate = DsdRate::kDsd64;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  std::string outputFolder;     // empty: the working directory rule
  std::string coefficientFolder = ".";
  OverwriteAnswer overwrite = OverwriteAnswer::AskTerminal;
  bool help = false;
  std::vector<std::string> paths;
};

// False with a message in error for a usage error. With --help, returns true
// with options.help set and the rest unchecked.
bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error);

// The --help text.
std::string UsageText();

}  // namespace tolvane::cli
