#include "cli/cli_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cli/cli_texts.h"
#include "engine/batch/batch.h"

#ifndef TOLVANE_VERSION
#error "TOLVANE_VERSION is set by the build from the project's version"
#endif

namespace tolvane::cli {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string UsageText(const std::string& coefficientFolder, int defaultJobs, Language language) {
  return Tr(language, text::kCliUsage, defaultJobs, coefficientFolder);
}

std::string VersionText(const std::string& coefficientFolder, Language language) {
  std::error_code ec;
  std::string folder =
      std::filesystem::absolute(coefficientFolder, ec).lexically_normal().string();
  if (ec) folder = coefficientFolder;
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return std::string("tolvane-cli ") + TOLVANE_VERSION + "\n" +
         Tr(language, text::kCliVersionCoefficients, folder) + "\n";
}

std::string DefaultCoefficientFolder() {
  if (HoldsCoefficientFiles(".")) return ".";
  const std::string shipped = ShippedCoefficientFolder();
  return shipped.empty() ? "." : shipped;
}

bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error) {
  bool sawYes = false, sawNo = false, sawQuiet = false, sawVerbose = false;
  bool endOfOptions = false;
  const Language lang = options.language;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return true;
    }
    if (arg == "--version") {
      options.version = true;
      return true;
    }
    if (arg == "-q" || arg == "--quiet") {
      sawQuiet = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      sawVerbose = true;
      continue;
    }
    if (arg == "-y" || arg == "--yes") {
      sawYes = true;
      continue;
    }
    if (arg == "-n" || arg == "--no") {
      sawNo = true;
      continue;
    }

    // Options with a value: "-r DSD64", "-rDSD64", "--rate DSD64",
    // "--rate=DSD64".
    std::string name = arg, value;
    bool haveValue = false;
    if (arg.size() > 2 && arg[1] != '-') {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      haveValue = true;
    } else if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 &&
                                                 eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      haveValue = true;
    }
    const bool isRate = name == "-r" || name == "--rate";
    const bool isPrecision = name == "-p" || name == "--precision";
    const bool isOutput = name == "-o" || name == "--output";
    const bool isCoeffs = name == "-c" || name == "--coefficients";
    const bool isFormat = name == "-f" || name == "--format";
    const bool isJobs = name == "-j" || name == "--jobs";
    if (!isRate && !isPrecision && !isOutput && !isCoeffs && !isFormat && !isJobs) {
      error = Tr(lang, text::kCliUnknownOption, arg);
      return false;
    }
    if (!haveValue) {
      if (i + 1 >= argc) {
        error = Tr(lang, text::kCliNeedsValue, name);
        return false;
      }
      value = argv[++i];
    }
    if (isRate) {
      const std::optional<DsdRate> rate = ParseDsdRateName(value);
      if (rate) options.rate = *rate;
      if (!rate) {
        error = Tr(lang, text::kCliBadRate, value);
        return false;
      }
    } else if (isPrecision) {
      const std::string v = Lower(value);
      if (v == "high") {
        options.precision = Precision::kHigh;
      } else if (v == "low") {
        options.precision = Precision::kLow;
      } else {
        error = Tr(lang, text::kCliBadPrecision, value);
        return false;
      }
    } else if (isFormat) {
      const std::string v = Lower(value);
      if (v == "dff" || v == "dsdiff") {
        options.format = OutputFormat::kDsdiff;
      } else if (v == "dsf") {
        options.format = OutputFormat::kDsf;
      } else {
        error = Tr(lang, text::kCliBadFormat, value);
        return false;
      }
    } else if (isJobs) {
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024) {
        error = Tr(lang, text::kCliBadJobs, value);
        return false;
      }
      options.jobs = int(n);
    } else if (value.empty()) {
      error = Tr(lang, text::kCliEmptyFolder, name);
      return false;
    } else if (isOutput) {
      options.outputFolder = value;
    } else {
      options.coefficientFolder = value;
    }
  }
  if (sawYes && sawNo) {
    error = Tr(lang, text::kCliYesAndNo);
    return false;
  }
  if (sawQuiet && sawVerbose) {
    error = Pick(text::kCliQuietAndVerbose, lang);
    return false;
  }
  if (sawQuiet) options.verbosity = Verbosity::kQuiet;
  if (sawVerbose) options.verbosity = Verbosity::kVerbose;
  if (sawYes) options.overwrite = OverwriteAnswer::Yes;
  if (sawNo) options.overwrite = OverwriteAnswer::No;
  if (options.paths.empty()) {
    error = Tr(lang, text::kCliNoPaths);
    return false;
  }
  return true;
}

}  // namespace tolvane::cli
