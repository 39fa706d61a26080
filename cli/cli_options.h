// Command line of tolvane-cli.
//
//   tolvane-cli [-r DSD16|...|DSD2048] [-p high|low] [-o DIR] [-c DIR]
//               [-y|-n] PATH...
#pragma once

#include <string>
#include <vector>

namespace tolvane::cli {

enum class OverwriteAnswer { AskTerminal, Yes, No };

struct CliOptions {
  int rateIndex = 2;            // DSD64
  int precision = 0;            // 0 high, 1 low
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

// "DSD16" ... "DSD2048" (any letter case) to 0 ... 7; -1 otherwise.
int ParseRateName(const std::string& text);

// The --help text.
std::string UsageText();

}  // namespace tolvane::cli
