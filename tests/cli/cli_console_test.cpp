// What console users reach for first: --version, -q and -v, stdout holding
// only the output paths, the output folder said before the first file, the
// manual pages and the shell completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

#include "cli/cli_texts.h"
#include "engine/sources/source_extensions.h"
#include "cli_test_support.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

const std::string kCoeffs = TOLVANE_TEST_COEFFS;
const std::string kVersion = TOLVANE_PROJECT_VERSION;

void WriteTone(const fs::path& path, double seconds, double amplitude, bool isFloat = false) {
  fs::create_directories(path.parent_path());
  testing::WavSpec spec;
  if (isFloat) {
    spec.formatTag = 3;
    spec.bits = 32;
  }
  testing::WriteSineWav(path.string(), spec, 1000, amplitude, uint64_t(seconds * spec.rate));
}

// The long options a usage text names ("--rate", ...), "--" itself left out.
std::set<std::string> LongOptionsIn(const std::string& usage) {
  std::set<std::string> names;
  const std::regex option("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // The temporary folder as a child sees it (its working directory).
  fs::path Real() const { return fs::canonical(dir_.path()); }
  TempDir dir_;
};

TEST_F(Console, VersionNamesTheProgramItsVersionAndTheCoefficientFolder) {
  fs::create_directories(dir_.path() / "empty");
  CopyTestCoefficients(dir_.path() / "own", kCommonCoefficientFiles);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* cwd;
    fs::path folder;  // the folder the line must name
  };
  const Case cases[] = {
      {"no coefficient file here: the shipped set", {"--version"}, "empty",
       fs::path(TOLVANE_SHIPPED_COEFFS).lexically_normal()},
      {"the working directory's own files", {"--version"}, "own", Real() / "own"},
      {"-c, made absolute and normal", {"-c", "../own/", "--version"}, "empty", Real() / "own"},
      {"what follows --version is not checked", {"--version", "-r", "DSD8"}, "own",
       Real() / "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = RunCli(c.args, dir_.path() / c.cwd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "tolvane-cli " + kVersion + "\n係数ファイルのフォルダ: " + c.folder.string() + "\n");
  }
  const ProcessResult a = RunProcess({TOLVANE_ANALYZE_BINARY, "--version"}, dir_.path());
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(a.out, "tolvane-analyze " + kVersion + "\n");
  EXPECT_EQ(a.err, "");
  // -q with -v is a usage error like -y with -n.
  const ProcessResult both = RunCli({"-q", "-v", "x.wav"}, dir_.path());
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(Lines(both.err).front(), "tolvane-cli: -q と -v は同時に指定できません");
}

// One run of every kind of outcome (converted, converted with limiting,
// refused by the probe, an existing output kept) in each mode: stdout is
// the output paths alone; -q leaves only the errors and the count; -v adds
// a line per converted file.
TEST_F(Console, StdoutHoldsOnlyThePathsAndTheModesChooseWhatStderrSays) {
  const fs::path src = dir_.path() / "src";
  WriteTone(src / "a.wav", 0.2, 0.5);         // -6.02 dBFS
  WriteTone(src / "loud.wav", 0.2, 1.5, true);  // +3.52 dBFS: beyond DSD16's limit
  testing::WriteText(src / "bad.wav", "not audio");
  WriteTone(src / "kept.wav", 0.05, 0.5);
  const std::string bad = (src / "bad.wav").string(), loud = (src / "loud.wav").string();
  const std::string kNotWav = "はwavファイルではありません";
  const std::string count = "2件の処理を実行しました（1件スキップ、1件失敗）";
  const std::regex report(
      "tolvane-cli: (.*): ([0-9.]+) 秒 \\(実時間の ([0-9.]+) 倍\\), 制限 ([0-9]+) サンプル, "
      "最大 ([-+][0-9.]+|-inf) dBFS");
  const std::regex limited("tolvane-cli: 警告: (.*): ([0-9]+) サンプルを制限しました.*");

  for (const char* mode : {"", "-q", "-v"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir_.path() / (std::string("out") + mode);
    fs::create_directories(out);
    testing::WriteText(out / "kept_DSD16.dff", "the user's");
    // The shipped set: its designs name the limit the loud tone goes beyond.
    std::vector<std::string> args = {"-n", "-r", "DSD16", "-p", "low", "-c",
                                     TOLVANE_SHIPPED_COEFFS, "-o", out.string(),
                                     (src / "a.wav").string(), loud, bad,
                                     (src / "kept.wav").string()};
    if (*mode) args.insert(args.begin(), mode);
    const ProcessResult r = RunCli(args, dir_.path());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out,
              (out / "a_DSD16.dff").string() + "\n" + (out / "loud_DSD16.dff").string() + "\n");
    EXPECT_EQ(testing::ReadText(out / "kept_DSD16.dff"), "the user's");
    const std::vector<std::string> err = Lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err.back(), count);
    const std::string failure = "tolvane-cli: 失敗: " + bad + ": " + bad + kNotWav + " — ";
    EXPECT_EQ(err.end()[-2].rfind(failure, 0), 0u) << err.end()[-2];

    if (std::string(mode) == "-q") {
      // The failure when it happened (two lines), once more at the end,
      // and the count: nothing else.
      ASSERT_EQ(err.size(), 4u) << r.err;
      EXPECT_EQ(err[0], "wavファイル読み込み失敗: " + bad + kNotWav);
      EXPECT_EQ(err[1].rfind("  ", 0), 0u) << err[1];
      continue;
    }
    EXPECT_EQ(err.front(), "tolvane-cli: 出力先: " + out.string());
    EXPECT_EQ(Count(r.err, "をDSD変換中"), 2);
    EXPECT_EQ(Count(r.err, "上書き確認: " + (out / "kept_DSD16.dff").string()), 1);
    EXPECT_EQ(Count(r.err, "tolvane-cli: スキップ: "), 1);
    uint64_t warned = 0;
    std::map<std::string, std::smatch> reports;
    std::vector<std::string> reportLines;
    for (const std::string& line : err) {
      std::smatch m;
      if (std::regex_match(line, m, limited) && m[1] == loud) warned = std::stoull(m[2]);
      if (std::regex_match(line, m, report)) {
        reportLines.push_back(line);
        reports[m[1]] = m;
      }
    }
    EXPECT_GT(warned, 0u) << r.err;
    if (std::string(mode) == "") {
      EXPECT_TRUE(reportLines.empty()) << reportLines.front();
      continue;
    }
    // -v: one line per converted file, with the figures the run measured.
    ASSERT_EQ(reportLines.size(), 2u) << r.err;
    ASSERT_EQ(reports.count((src / "a.wav").string()), 1u) << r.err;
    ASSERT_EQ(reports.count(loud), 1u) << r.err;
    for (const auto& [source, m] : reports) {
      EXPECT_GT(std::stod(m[2]), 0.0) << source;
      EXPECT_GT(std::stod(m[3]), 0.0) << source;
    }
    EXPECT_EQ(reports[(src / "a.wav").string()][4], "0");
    EXPECT_NEAR(std::stod(reports[(src / "a.wav").string()][5]), -6.02, 0.3);
    EXPECT_EQ(std::stoull(reports[loud][4]), warned);
    EXPECT_NEAR(std::stod(reports[loud][5]), 3.52, 0.5);
  }
}

// The output root is said before anything else: -o made absolute and
// normal, or the working directory when there is no -o; not with -q.
TEST_F(Console, TheOutputFolderIsSaidBeforeTheFirstFile) {
  WriteTone(dir_.path() / "work/Jazz/song.wav", 0.05, 0.5);
  const fs::path work = Real() / "work";
  fs::create_directories(work / "sub");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the first line of stderr ("" for none)
    fs::path output;
  };
  const Case cases[] = {
      {{}, "tolvane-cli: 出力先: " + work.string() + " (作業ディレクトリ)",
       work / "Jazz/song_DSD16.dff"},
      {{"-o", "./sub/../out"}, "tolvane-cli: 出力先: " + (work / "out").string(),
       "./sub/../out/song_DSD16.dff"},
      {{"-q", "-o", "quiet"}, "", "quiet/song_DSD16.dff"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const std::string& a :
         {std::string("-r"), std::string("DSD16"), std::string("-c"), kCoeffs,
          std::string("Jazz/song.wav")})
      args.push_back(a);
    SCOPED_TRACE(args.front());
    const ProcessResult r = RunCli(args, work);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.output.string() + "\n");
    const std::vector<std::string> err = Lines(r.err);
    if (c.line.empty()) {
      EXPECT_EQ(err, std::vector<std::string>{"1件の処理を実行しました"});
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.front(), c.line);
      EXPECT_EQ(Count(r.err, "出力先"), 1);
    }
  }
}

// Every console text has its Japanese and its English with the same
// placeholders, and the texts of the console's conventions are English
// under TOLVANE_LANG=en.
TEST_F(Console, TextsExistInBothLanguages) {
  std::vector<std::string> faults = CheckTextTable(cli::text::kCliTexts);
  EXPECT_TRUE(faults.empty()) << faults.front();
  for (const TextEntry* t : {&cli::text::kCliQuietAndVerbose, &cli::text::kCliVersionCoefficients,
                             &cli::text::kCliOutputFolder, &cli::text::kCliOutputFolderWorking,
                             &cli::text::kCliFileReport})
    EXPECT_STRNE(t->ja, t->en) << t->id;

  WriteTone(dir_.path() / "src/a.wav", 0.05, 0.5);
  const std::vector<std::string> english = {"TOLVANE_LANG=en"};
  const ProcessResult version = RunCliIn(english, {"-c", kCoeffs, "--version"}, dir_.path());
  const ProcessResult run = RunCliIn(
      english, {"-v", "-r", "DSD16", "-c", kCoeffs, "-o", "out", "src/a.wav"}, dir_.path());
  const ProcessResult both = RunCliIn(english, {"-q", "-v", "src/a.wav"}, dir_.path());
  const ProcessResult help = RunCliIn(english, {"--help"}, dir_.path());
  EXPECT_EQ(version.out, "tolvane-cli " + kVersion + "\ncoefficient folder: " +
                             fs::path(kCoeffs).lexically_normal().string() + "\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "out/a_DSD16.dff\n");
  const std::vector<std::string> err = Lines(run.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.front(), "tolvane-cli: output folder: " + (Real() / "out").string());
  const std::regex report("tolvane-cli: " + (Real() / "src").string() +
                          "/a.wav: [0-9.]+ s \\([0-9.]+ x real time\\), 0 samples limited, "
                          "peak -6\\.[0-9]+ dBFS");
  EXPECT_EQ(std::count_if(err.begin(), err.end(),
                          [&](const std::string& l) { return std::regex_match(l, report); }),
            1)
      << run.err;
  EXPECT_EQ(Lines(both.err).front(), "tolvane-cli: -q and -v cannot be given together");
  for (const char* line : {"  -q, --quiet ", "  -v, --verbose ", "      --version ",
                           "Where outputs go: a file named on the command line goes into"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
}

// The manual pages render without a warning and describe every long option
// the programs' --help names and every kind of source the program reads.
TEST_F(Console, ManualPagesRenderAndNameEveryOption) {
  const std::string man = FindProgram("man");
  if (man.empty() || FindProgram("groff").empty())
    GTEST_SKIP() << "man or groff is not installed (Debian packages man-db, groff-base)";
  setenv("MANWIDTH", "250", 1);  // no option cut by hyphenation
  const std::string cliHelp = RunCli({"--help"}, dir_.path()).out;
  const std::string analyzeHelp = RunProcess({TOLVANE_ANALYZE_BINARY, "--help"}, dir_.path()).out;
  for (const auto& [page, help] : {std::pair<std::string, std::string>{"tolvane-cli", cliHelp},
                                   {"tolvane-analyze", analyzeHelp}}) {
    SCOPED_TRACE(page);
    const fs::path file = fs::path(TOLVANE_BINARY_DIR) / "man" / (page + ".1");
    const ProcessResult r = RunProcess({man, "--warnings=w", "-E", "UTF-8", "-l", file.string()},
                                       dir_.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tolvane " + kVersion), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('@'), std::string::npos) << "a value left unfilled";
    const std::set<std::string> options = LongOptionsIn(help);
    EXPECT_GE(options.size(), page == "tolvane-cli" ? 12u : 5u);
    for (const std::string& o : options) EXPECT_NE(r.out.find(o), std::string::npos) << o;
    // The kinds of source a folder is searched for, as the program has them.
    if (page == "tolvane-cli")
      for (const SourceExtension& e : kSourceExtensions)
        EXPECT_NE(r.out.find(std::string(".") + e.name + " "), std::string::npos) << e.name;
  }
  unsetenv("MANWIDTH");
}

// The bash completions load into a plain bash and complete options, rates
// and the other values, and folders or files where those are wanted.
TEST_F(Console, BashCompletesOptionsRatesAndPaths) {
  const std::string bash = FindProgram("bash");
  if (bash.empty()) GTEST_SKIP() << "no bash";
  const fs::path here = dir_.path() / "here";
  fs::create_directories(here / "albums");
  for (const char* f : {"x.wav", "-odd.wav", "a b.flac", "m.dff", "n.DSF", "p.png"})
    testing::WriteText(here / f, "");
  const std::string cliHelp = RunCli({"--help"}, here).out;
  const std::string analyzeHelp = RunProcess({TOLVANE_ANALYZE_BINARY, "--help"}, here).out;
  auto joined = [](const std::set<std::string>& s) {
    std::string t;
    for (const std::string& w : s) t += (t.empty() ? "" : " ") + w;
    return t;
  };
  struct Case {
    std::vector<std::string> words;  // the command line, the word completed last
    std::string expected;            // the replies, sorted, space-separated
  };
  const Case cases[] = {
      {{"tolvane-cli", "-r", ""}, "DSD1024 DSD128 DSD16 DSD2048 DSD256 DSD32 DSD512 DSD64"},
      {{"tolvane-cli", "--rate", "=", "DSD2"}, "DSD2048 DSD256"},
      {{"tolvane-cli", "--rate", "="}, "DSD1024 DSD128 DSD16 DSD2048 DSD256 DSD32 DSD512 DSD64"},
      {{"tolvane-cli", "--rate=DSD5"}, "DSD512"},
      {{"tolvane-cli", "-q", "-p", ""}, "high low"},
      {{"tolvane-cli", "-f", "d"}, "dff dsf"},
      {{"tolvane-cli", "--ver"}, "--verbose --version"},
      {{"tolvane-cli", "--q"}, "--quiet"},
      {{"tolvane-cli", "-o", ""}, "albums"},
      {{"tolvane-cli", "-c", "alb"}, "albums"},
      {{"tolvane-cli", "x"}, "x.wav"},
      {{"tolvane-cli", "a"}, "a b.flac albums"},
      {{"tolvane-cli", "--", "-"}, "-odd.wav"},
      {{"tolvane-analyze", ""}, "albums m.dff n.DSF"},
      {{"tolvane-analyze", "m.dff", "--plot", ""}, "albums p.png"},
      {{"tolvane-analyze", "--ver"}, "--version"},
  };
  // Every long option of --help is offered after "--" (and nothing else).
  std::set<std::string> cliLong = LongOptionsIn(cliHelp), analyzeLong = LongOptionsIn(analyzeHelp);
  ASSERT_GE(cliLong.size(), 12u);

  std::string script = "source '" + std::string(TOLVANE_SOURCE_DIR) +
                       "/completions/bash/tolvane-cli' || exit 3\n"
                       "source '" + std::string(TOLVANE_SOURCE_DIR) +
                       "/completions/bash/tolvane-analyze' || exit 3\n"
                       "complete -p tolvane-cli tolvane-analyze\n";
  auto addCase = [&](const std::vector<std::string>& words) {
    script += "COMP_WORDS=(";
    for (const std::string& w : words) script += "'" + w + "' ";
    script += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; COMPREPLY=(); " +
              (words[0] == "tolvane-cli" ? "_tolvane_cli" : "_tolvane_analyze") +
              "; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | tr '\\n' '|'; echo\n";
  };
  for (const Case& c : cases) addCase(c.words);
  addCase({"tolvane-cli", "--"});
  addCase({"tolvane-analyze", "--"});
  const ProcessResult r = RunProcess({bash, "--norc", "--noprofile", "-c", script}, here);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2 + std::size(cases) + 2) << r.out;
  EXPECT_EQ(lines[0], "complete -F _tolvane_cli tolvane-cli");
  EXPECT_EQ(lines[1], "complete -F _tolvane_analyze tolvane-analyze");
  auto replies = [](std::string line) {
    std::vector<std::string> words;
    for (std::size_t at; (at = line.find('|')) != std::string::npos; line.erase(0, at + 1))
      if (at > 0) words.push_back(line.substr(0, at));
    return words;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string got;
    for (const std::string& w : replies(lines[2 + i])) got += (got.empty() ? "" : " ") + w;
    std::string shown;
    for (const std::string& w : cases[i].words) shown += "[" + w + "]";
    EXPECT_EQ(got, cases[i].expected) << shown;
  }
  auto offered = [&](const std::string& line) {
    std::set<std::string> s;
    for (const std::string& w : replies(line))
      if (w != "--") s.insert(w);
    return s;
  };
  EXPECT_EQ(joined(offered(lines[2 + std::size(cases)])), joined(cliLong));
  EXPECT_EQ(joined(offered(lines[3 + std::size(cases)])), joined(analyzeLong));
}

// The zsh completions parse and are found by compinit under their
// commands' names.
TEST_F(Console, ZshFindsTheCompletions) {
  const std::string zsh = FindProgram("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  const std::string folder = std::string(TOLVANE_SOURCE_DIR) + "/completions/zsh";
  for (const char* f : {"_tolvane-cli", "_tolvane-analyze"}) {
    const ProcessResult r = RunProcess({zsh, "-n", folder + "/" + f}, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << f << ": " << r.err;
  }
  const ProcessResult r = RunProcess(
      {zsh, "-f", "-c",
       "fpath=('" + folder + "' $fpath); autoload -Uz compinit; compinit -u -d '" +
           (dir_.path() / "dump").string() +
           "'; print -r -- \"$_comps[tolvane-cli] $_comps[tolvane-analyze]\""},
      dir_.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "_tolvane-cli _tolvane-analyze\n") << r.err;
}

}  // namespace
}  // namespace tolvane::clitest
