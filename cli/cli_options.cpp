/*
 * Reads the command line into CliOptions and builds the help and version texts. ParseCliOptions
 * goes through the arguments once: paths are collected as they stand, switches are noted in a
 * Switches, and an option with a value is split by SplitInlineValue, looked up by ValueOptionNamed
 * and stored by ApplyValue. CheckWhole comes last, because clashing switches and a missing path
 * show only once the whole line is read. The first error ends the parse with false and a message
 * in options.language, and what was stored before it stays in options.
 */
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

// For comparing option values with ASCII words. The cast matters: a byte of a UTF-8 character can
// be negative as a plain char, and std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The argument order is fixed by the text: defaultJobs fills {1} in the -j lines and the folder
// fills {2} in the coefficient section, in both languages.
std::string UsageText(const std::string& coefficientFolder, int defaultJobs, Language language) {
  return Tr(language, text::kCliUsage, defaultJobs, coefficientFolder);
}

std::string VersionText(const std::string& coefficientFolder, Language language) {
  std::error_code ec;
  // Made absolute so that the default "." shows as a real place. lexically_normal works on the
  // text alone and does not follow symbolic links; it turns "/home/u/." into "/home/u/", with a
  // slash left at the end.
  std::string folder =
      std::filesystem::absolute(coefficientFolder, ec).lexically_normal().string();
  // The ec overload does not report a file system error by throwing; the folder is then shown as
  // it was given.
  if (ec) folder = coefficientFolder;
  // Drops the slash that normalising can leave ("/home/u/" becomes "/home/u"). The size test keeps
  // the root folder "/" from becoming empty.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return std::string("tolvane-cli ") + TOLVANE_VERSION + "\n" +
         Tr(language, text::kCliVersionCoefficients, folder) + "\n";
}

std::string DefaultCoefficientFolder() {
  if (HoldsCoefficientFiles(".")) return ".";
  const std::string shipped = ShippedCoefficientFolder();
  return shipped.empty() ? "." : shipped;
}

namespace {

// The options that take a value.
enum class ValueOption { kNone, kRate, kPrecision, kOutput, kCoefficients, kFormat, kJobs };

// Names match exactly and in their own case; a shortened form such as "--prec" is not known. kNone
// is what makes ParseCliOptions report an unknown option, so a new value option needs its line
// here as well as a case in ApplyValue.
ValueOption ValueOptionNamed(const std::string& name) {
  if (name == "-r" || name == "--rate") return ValueOption::kRate;
  if (name == "-p" || name == "--precision") return ValueOption::kPrecision;
  if (name == "-o" || name == "--output") return ValueOption::kOutput;
  if (name == "-c" || name == "--coefficients") return ValueOption::kCoefficients;
  if (name == "-f" || name == "--format") return ValueOption::kFormat;
  if (name == "-j" || name == "--jobs") return ValueOption::kJobs;
  return ValueOption::kNone;
}

// "-r DSD64", "-rDSD64", "--rate DSD64", "--rate=DSD64": the option's name,
// and true with the value when the argument carries it itself.
bool SplitInlineValue(const std::string& arg, std::string& name, std::string& value) {
  // Set first so that the name can be looked up even when the result is false; value is then left
  // alone for the caller to fill from the next argument.
  name = arg;
  // Everything after the second character is the value, an "=" included: "-j=4" gives "-j" and
  // "=4", which ParseJobs refuses. Joined switches are split here too: "-qv" becomes "-q" with
  // "v", and as "-q" takes no value the caller rejects the whole argument.
  if (arg.size() > 2 && arg[1] != '-') {
    name = arg.substr(0, 2);
    value = arg.substr(2);
    return true;
  }
  // Splits at the first "=", so "--output=a=b" names the folder "a=b". "--output=" still returns
  // true, with an empty value, which keeps the caller from taking the next argument in its place.
  if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
  }
  return false;
}

// The value goes to ParseDsdRateName as typed, so which spellings count is decided there. On
// failure options.rate keeps what it held.
bool ParseRate(const std::string& value, CliOptions& options, std::string& error) {
  const std::optional<DsdRate> rate = ParseDsdRateName(value);
  if (rate) {
    options.rate = *rate;
    return true;
  }
  error = Tr(options.language, text::kCliBadRate, value);
  return false;
}

bool ParsePrecision(const std::string& value, CliOptions& options, std::string& error) {
  // Only the comparison uses the lower-case copy, so "HIGH" is accepted; the error quotes the
  // value as the user typed it.
  const std::string v = Lower(value);
  if (v == "high") {
    options.precision = Precision::kHigh;
  } else if (v == "low") {
    options.precision = Precision::kLow;
  } else {
    error = Tr(options.language, text::kCliBadPrecision, value);
    return false;
  }
  return true;
}

bool ParseFormat(const std::string& value, CliOptions& options, std::string& error) {
  const std::string v = Lower(value);
  // "dsdiff" is accepted as a second name for dff, though the usage text and the error name only
  // dff and dsf.
  if (v == "dff" || v == "dsdiff") {
    options.format = OutputFormat::kDsdiff;
  } else if (v == "dsf") {
    options.format = OutputFormat::kDsf;
  } else {
    error = Tr(options.language, text::kCliBadFormat, value);
    return false;
  }
  return true;
}

bool ParseJobs(const std::string& value, CliOptions& options, std::string& error) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  // *end must be the terminator, so "4x" is refused although strtol reads 4 from it. "0" is
  // refused too, which keeps jobs == 0 free to mean that no -j was given. The upper limit also
  // makes the cast to int below lossless. Leading blanks and a plus sign pass, as strtol skips
  // them.
  if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024) {
    error = Tr(options.language, text::kCliBadJobs, value);
    return false;
  }
  options.jobs = int(n);
  return true;
}

// Sets what the option names; false with the error for a value it does not
// take.
bool ApplyValue(ValueOption option, const std::string& name, const std::string& value,
                CliOptions& options, std::string& error) {
  // The rate, precision, format and jobs parsers write their own error; the two folder options
  // share one branch, which only checks for emptiness and does not look at the disk.
  switch (option) {
    case ValueOption::kRate: return ParseRate(value, options, error);
    case ValueOption::kPrecision: return ParsePrecision(value, options, error);
    case ValueOption::kFormat: return ParseFormat(value, options, error);
    case ValueOption::kJobs: return ParseJobs(value, options, error);
    case ValueOption::kOutput:
    case ValueOption::kCoefficients:
      // An empty string in these two fields means that the option was not given, so storing one
      // would quietly bring back the default folder. The message names the option, since there is
      // no value to quote. Otherwise the conditional expression picks the field itself, and the
      // assignment writes to it.
      if (value.empty()) {
        error = Tr(options.language, text::kCliEmptyFolder, name);
        return false;
      }
      (option == ValueOption::kOutput ? options.outputFolder : options.coefficientFolder) = value;
      return true;
    // Listed instead of a default label, so that an enumerator added without a case can draw a
    // compiler warning. ParseCliOptions turns kNone away before calling, with its own message;
    // this path returns false without setting error.
    case ValueOption::kNone: break;
  }
  return false;
}

// The switches seen on the command line, which only the whole line settles.
struct Switches {
  // Held apart from options so that a clash is found in either order: writing each straight into
  // options would let the last of "-y -n" win unnoticed. Giving the same switch twice changes
  // nothing.
  bool yes = false, no = false, quiet = false, verbose = false;
};

// Whether arg is one of the switches (-q, -v, -y, -n), noted in seen.
bool NoteSwitch(const std::string& arg, Switches& seen) {
  // Compares the whole argument, so neither "-qv" nor "--quiet=1" matches. A null flag means that
  // this is no switch, and the caller goes on to try it as an option with a value.
  bool* flag = arg == "-q" || arg == "--quiet"     ? &seen.quiet
               : arg == "-v" || arg == "--verbose" ? &seen.verbose
               : arg == "-y" || arg == "--yes"     ? &seen.yes
               : arg == "-n" || arg == "--no"      ? &seen.no
                                                   : nullptr;
  if (flag) *flag = true;
  return flag != nullptr;
}

// What holds only for the whole command line: -y and -n, -q and -v, and the
// paths.
bool CheckWhole(const Switches& seen, CliOptions& options, std::string& error) {
  // Both clashes are checked before anything is written, so a refused pair leaves verbosity and
  // overwrite as they were. The paths come last: "-y -n" with no path reports the clash, not the
  // missing path.
  const Language lang = options.language;
  if (seen.yes && seen.no) {
    error = Tr(lang, text::kCliYesAndNo);
    return false;
  }
  if (seen.quiet && seen.verbose) {
    error = Pick(text::kCliQuietAndVerbose, lang);
    return false;
  }
  // Written only for a switch that was seen; without one the caller's values stay, by default
  // kNormal and AskTerminal.
  if (seen.quiet) options.verbosity = Verbosity::kQuiet;
  if (seen.verbose) options.verbosity = Verbosity::kVerbose;
  if (seen.yes) options.overwrite = OverwriteAnswer::Yes;
  if (seen.no) options.overwrite = OverwriteAnswer::No;
  if (options.paths.empty()) {
    error = Tr(lang, text::kCliNoPaths);
    return false;
  }
  return true;
}

}  // namespace

// A repeated value option overwrites the earlier one, so "-j 2 -j 4" gives 4, while paths add up
// in the order given. Options and paths may be mixed freely until "--".
bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error) {
  Switches seen;
  bool endOfOptions = false;
  const Language lang = options.language;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // After "--" everything is a path, even "-r" or a second "--". A lone "-" and an empty
    // argument are stored as paths too. What gets past this test starts with "-" and has at least
    // two characters.
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    // Returns without CheckWhole, so --help needs no path and a clash such as "-y -n" before it
    // goes unreported. An unknown option or a bad value before it has already ended the parse with
    // an error.
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return true;
    }
    if (arg == "--version") {
      options.version = true;
      return true;
    }
    if (arg == "--gapless") {
      options.gapless = true;
      continue;
    }
    // Must come before the value options: ValueOptionNamed does not know the switches, so "-q"
    // would end as an unknown option.
    if (NoteSwitch(arg, seen)) continue;
    std::string name, value;
    const bool haveValue = SplitInlineValue(arg, name, value);
    const ValueOption option = ValueOptionNamed(name);
    // Tested before a value is fetched, so an unknown option at the end of the line is called
    // unknown rather than said to need a value. The message quotes the whole argument, not just
    // the part split off as the name.
    if (option == ValueOption::kNone) {
      error = Tr(lang, text::kCliUnknownOption, arg);
      return false;
    }
    if (!haveValue) {
      if (i + 1 >= argc) {
        error = Tr(lang, text::kCliNeedsValue, name);
        return false;
      }
      // Takes the next argument whatever it looks like and moves the loop past it: "-o -y" names a
      // folder "-y" and does not set the switch, and "-j -1" reaches ParseJobs, which refuses it.
      value = argv[++i];
    }
    if (!ApplyValue(option, name, value, options, error)) return false;
  }
  return CheckWhole(seen, options, error);
}

}  // namespace tolvane::cli
