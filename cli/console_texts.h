// The console's texts for its version, its quiet and verbose modes, the
// output folder line and the option lines of --help that go with them:
// Japanese and English per id, so that they join the shared catalogue as
// they are. The console shows the Japanese (the language of its other
// texts); printf-style entries take the same arguments in the same order in
// both languages.
#pragma once

#include <string>

namespace tolvane::cli::text {

struct ConsoleText {
  const char* id;
  const char* ja;
  const char* en;
};

// --version, the line after "tolvane-cli 0.1": the folder a run without -c
// reads.
inline constexpr ConsoleText kVersionCoefficients{
    "cli.version.coefficients", "係数ファイルのフォルダ: %s", "coefficient folder: %s"};

// Printed before the first file (not with -q): the root every output goes
// below; the second form when it is the working directory (no -o).
inline constexpr ConsoleText kOutputFolder{
    "cli.output_folder", "tolvane-cli: 出力先: %s", "tolvane-cli: output folder: %s"};
inline constexpr ConsoleText kOutputFolderWorking{
    "cli.output_folder.working", "tolvane-cli: 出力先: %s (作業ディレクトリ)",
    "tolvane-cli: output folder: %s (the working directory)"};

// -v, one line per converted file: source, wall seconds, times real time,
// samples limited, the modulator's peak input in dBFS of the source.
inline constexpr ConsoleText kFileReport{
    "cli.verbose.file",
    "tolvane-cli: %s: %.2f 秒 (実時間の %.1f 倍), 制限 %llu サンプル, 最大 %s dBFS",
    "tolvane-cli: %s: %.2f s (%.1f x real time), %llu samples limited, peak %s dBFS"};

inline constexpr ConsoleText kQuietWithVerbose{
    "cli.usage.quiet_verbose", "-q と -v は同時に指定できません",
    "-q and -v cannot be given together"};

// --help: the option lines, and the one sentence on where outputs go.
inline constexpr ConsoleText kHelpQuiet{
    "cli.help.quiet",
    "  -q, --quiet              エラーと最後の件数の行だけを表示する\n",
    "  -q, --quiet              show only errors and the final count line\n"};
inline constexpr ConsoleText kHelpVerbose{
    "cli.help.verbose",
    "  -v, --verbose            ファイルごとに制限したサンプル数と変換時間も表示する\n",
    "  -v, --verbose            also show each file's limited samples and conversion time\n"};
inline constexpr ConsoleText kHelpVersion{
    "cli.help.version",
    "      --version            バージョンと係数ファイルのフォルダを表示する\n",
    "      --version            show the version and the coefficient folder\n"};
inline constexpr ConsoleText kHelpOutputs{
    "cli.help.outputs",
    "出力先: 名前を指定したファイルは -o のフォルダに、-o がなければ作業ディレクトリの下の\n"
    "ソースを含むフォルダと同じ名前のフォルダに書き出され、フォルダで指定したファイルは\n"
    "出力フォルダ (-o、なければ作業ディレクトリ) の下に、そのフォルダの名前から同じ階層で\n"
    "書き出されます (足りないフォルダは作られます)。\n",
    "Outputs: a file named on the command line goes into the -o folder or, without -o,\n"
    "into a folder of the working directory named after the folder that holds it; the\n"
    "files found in a named folder go below the -o folder (or the working directory) in\n"
    "the same tree, starting with that folder's own name (missing folders are made).\n"};
inline constexpr ConsoleText kHelpStreams{
    "cli.help.streams",
    "標準出力には書き出したファイルのパスだけを1行に1つずつ表示し、進行状況、メッセージ\n"
    "と最後の件数の行は標準エラーに表示します。\n",
    "stdout gets only the paths of the files written, one a line; the progress, the\n"
    "messages and the final count line go to stderr.\n"};

// pattern with its one "%s" replaced by value (a path of any length).
inline std::string Filled(const char* pattern, const std::string& value) {
  const std::string s = pattern;
  const std::size_t at = s.find("%s");
  if (at == std::string::npos) return s;
  return s.substr(0, at) + value + s.substr(at + 2);
}

// Every entry above, for the check that each has both languages.
inline constexpr const ConsoleText* kAll[] = {
    &kVersionCoefficients, &kOutputFolder, &kOutputFolderWorking, &kFileReport,
    &kQuietWithVerbose, &kHelpQuiet, &kHelpVerbose, &kHelpVersion,
    &kHelpOutputs, &kHelpStreams};

}  // namespace tolvane::cli::text
