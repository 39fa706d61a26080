#include "cli/cli_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "engine/batch/batch.h"

namespace tolvane::cli {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string UsageText(const std::string& coefficientFolder, int defaultJobs) {
  return
      "使い方: tolvane-cli [-r DSD16|DSD32|DSD64|DSD128|DSD256|DSD512|DSD1024|DSD2048]\n"
      "                    [-p high|low] [-f dff|dsf] [-o DIR] [-c DIR] [-j N] [-y|-n] PATH...\n"
      "\n"
      "PCMの音声ファイルを1ビットDSDに変換し、DSDIFF (.dff) か DSF (.dsf) に書き出します。\n"
      "PATH にはファイルかフォルダを指定します。フォルダはサブフォルダまで探され、\n"
      "拡張子が .wav か .WAV のファイルと、FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg\n"
      "(Vorbis, Opus), MP3 のファイル (.flac .aif .aiff .aifc .w64 .caf .rf64 .ogg\n"
      ".oga .opus .mp3、大文字小文字を問わず) が変換されます。モノラルのファイルは\n"
      "両チャンネルに同じ音を入れて変換します。タグとカバー画像は出力に引き継がれます。\n"
      "\n"
      "出力先: フォルダで指定したファイルは、出力フォルダ (-o、なければ作業ディレクトリ) の\n"
      "下に、そのフォルダの名前から同じ階層で書き出されます (足りないフォルダは作られます)。\n"
      "例: tolvane-cli -o ~/dsd ~/Music/AlbumA → ~/dsd/AlbumA/Disc 1/01_DSD64.dff\n"
      "ファイルで指定したものは -o のフォルダか、作業ディレクトリの下のソースを含む\n"
      "フォルダと同じ名前のフォルダに書き出されます。\n"
      "\n"
      "  -r, --rate RATE          DSDレート (既定: DSD64)\n"
      "  -p, --precision MODE     high (高精度, FIR) か low (低精度, IIR) (既定: high)\n"
      "  -f, --format FORMAT      出力形式: dff (DSDIFF) か dsf (DSF) (既定: dff)\n"
      "  -o, --output DIR         出力フォルダ (既定: 作業ディレクトリ)\n"
      "  -c, --coefficients DIR   係数ファイルのフォルダ (既定: 作業ディレクトリに係数ファイルが\n"
      "                           あればそこ、なければ付属の係数)\n"
      "  -j, --jobs N             同時に変換するファイル数 (既定: " + std::to_string(defaultJobs) + "。\n"
      "                           プロセッサ数の半分、空きメモリに収まる数まで)\n"
      "  -y, --yes                既存のファイルを確認せずに上書きする\n"
      "  -n, --no                 既存のファイルは上書きせず、変換しない\n"
      "                           (どちらもなければ変換の前に端末で確認し、\n"
      "                           端末でなければ上書きしない)\n"
      "  -h, --help               この説明を表示する\n"
      "\n"
      "係数ファイル (-c がなければ次のフォルダから読まれます: " + coefficientFolder + "):\n"
      "  FIRFilter.dat                 常に必要 (チャンネル分割と高精度)\n"
      "  IIRFilter.dat                 -p low のとき必要\n"
      "  NoiseShapingCoeff_DSD<N>.dat  レートごとのノイズシェーピング係数\n"
      "                                (例: DSD128 なら NoiseShapingCoeff_DSD128.dat)。\n"
      "                                あればこちらが優先されます\n"
      "  NoiseShapingCoeff.dat         レートごとのファイルがないときに使う共通の係数\n"
      "\n"
      "出力ファイルのパスを標準出力に、進行状況とメッセージを標準エラーに表示します。\n"
      "終了コード: 0 すべて変換したかスキップした (既存の出力を残した),\n"
      "            1 変換できなかったファイルがある, 2 コマンドラインの誤り,\n"
      "            130 Ctrl-C で中止した (SIGTERM では 143, SIGHUP では 129)\n";
}

std::string DefaultCoefficientFolder() {
  if (HoldsCoefficientFiles(".")) return ".";
  const std::string shipped = ShippedCoefficientFolder();
  return shipped.empty() ? "." : shipped;
}

namespace {

// The options that take a value.
enum class ValueOption { kNone, kRate, kPrecision, kOutput, kCoefficients, kFormat, kJobs };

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
  name = arg;
  if (arg.size() > 2 && arg[1] != '-') {
    name = arg.substr(0, 2);
    value = arg.substr(2);
    return true;
  }
  if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
  }
  return false;
}

bool ParseRate(const std::string& value, CliOptions& options, std::string& error) {
  const std::optional<DsdRate> rate = ParseDsdRateName(value);
  if (rate) {
    options.rate = *rate;
    return true;
  }
  error = "レートは DSD16, DSD32, DSD64, DSD128, DSD256, DSD512, "
          "DSD1024, DSD2048 のどれかです: " + value;
  return false;
}

bool ParsePrecision(const std::string& value, CliOptions& options, std::string& error) {
  const std::string v = Lower(value);
  if (v == "high") {
    options.precision = Precision::kHigh;
  } else if (v == "low") {
    options.precision = Precision::kLow;
  } else {
    error = "精度は high か low です: " + value;
    return false;
  }
  return true;
}

bool ParseFormat(const std::string& value, CliOptions& options, std::string& error) {
  const std::string v = Lower(value);
  if (v == "dff" || v == "dsdiff") {
    options.format = OutputFormat::kDsdiff;
  } else if (v == "dsf") {
    options.format = OutputFormat::kDsf;
  } else {
    error = "出力形式は dff か dsf です: " + value;
    return false;
  }
  return true;
}

bool ParseJobs(const std::string& value, CliOptions& options, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024) {
    error = "同時に変換するファイル数は 1 から 1024 までの整数です: " + value;
    return false;
  }
  options.jobs = int(n);
  return true;
}

// Sets what the option names; false with the error for a value it does not
// take.
bool ApplyValue(ValueOption option, const std::string& name, const std::string& value,
                CliOptions& options, std::string& error) {
  switch (option) {
    case ValueOption::kRate: return ParseRate(value, options, error);
    case ValueOption::kPrecision: return ParsePrecision(value, options, error);
    case ValueOption::kFormat: return ParseFormat(value, options, error);
    case ValueOption::kJobs: return ParseJobs(value, options, error);
    case ValueOption::kOutput:
    case ValueOption::kCoefficients:
      if (value.empty()) {
        error = name + " のフォルダが空です";
        return false;
      }
      (option == ValueOption::kOutput ? options.outputFolder : options.coefficientFolder) = value;
      return true;
    case ValueOption::kNone: break;
  }
  return false;
}

// What holds only for the whole command line: -y and -n, and the paths.
bool CheckWhole(bool sawYes, bool sawNo, CliOptions& options, std::string& error) {
  if (sawYes && sawNo) {
    error = "-y と -n は同時に指定できません";
    return false;
  }
  if (sawYes) options.overwrite = OverwriteAnswer::Yes;
  if (sawNo) options.overwrite = OverwriteAnswer::No;
  if (options.paths.empty()) {
    error = "変換するファイルかフォルダを指定してください";
    return false;
  }
  return true;
}

}  // namespace

bool ParseCliOptions(int argc, char** argv, CliOptions& options,
                     std::string& error) {
  bool sawYes = false, sawNo = false, endOfOptions = false;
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
    if (arg == "-y" || arg == "--yes") {
      sawYes = true;
      continue;
    }
    if (arg == "-n" || arg == "--no") {
      sawNo = true;
      continue;
    }
    std::string name, value;
    const bool haveValue = SplitInlineValue(arg, name, value);
    const ValueOption option = ValueOptionNamed(name);
    if (option == ValueOption::kNone) {
      error = "不明なオプションです: " + arg;
      return false;
    }
    if (!haveValue) {
      if (i + 1 >= argc) {
        error = name + " には値が必要です";
        return false;
      }
      value = argv[++i];
    }
    if (!ApplyValue(option, name, value, options, error)) return false;
  }
  return CheckWhole(sawYes, sawNo, options, error);
}

}  // namespace tolvane::cli
