// Command line of tolvane-cli.
//
//   tolvane-cli [-r DSD16|...|DSD2048] [-p high|low] [-f dff|dsf] [-o DIR]
//               [-c DIR] [-j N] [-y|-n] [-q|-v] PATH...
//   tolvane-cli --help | --version
#pragma once

#include <string>
#include <vector>

#include "engine/common/catalogue.h"
#include "engine/common/settings.h"

namespace tolvane::cli {

enum class OverwriteAnswer { AskTerminal, Yes, No };

// -q: errors and the count line only; -v: also each file's figures.
enum class Verbosity { kQuiet, kNormal, kVerbose };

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
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  // The files of one folder converted as one stream (no click at a join).
  bool gapless = false;
  bool version = false;
  // The language of every text; the caller sets it before parsing.
  Language language = Language::kJapanese;
  std::vector<std::string> paths;
};

// False with a message in error for a usage error. With --help or
// --version, returns true with options.help or options.version set and the
// arguments after it unchecked.
bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error);

// The --help text; coefficientFolder: the folder a run without -c reads,
// defaultJobs: the files a run without -j converts at once.
std::string UsageText(const std::string& coefficientFolder, int defaultJobs, Language language);

// "tolvane-cli 0.1" and the coefficient folder a run would read (made
// absolute), each on a line.
std::string VersionText(const std::string& coefficientFolder, Language language);

// The coefficient folder of a run without -c: "." when the working
// directory holds coefficient files, else the shipped set's folder, else
// "." (whose check then names the missing file).
std::string DefaultCoefficientFolder();

}  // namespace tolvane::cli
