// tolvane-cli's language follows the locale: the same failures give the
// specified Japanese texts under a C or Japanese locale and English ones
// under an English locale or TOLVANE_LANG=en.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

const std::string kCoeffs = TOLVANE_TEST_COEFFS;

struct Locale {
  const char* what;
  std::vector<std::string> variables;
  bool english;
};

const Locale kLocales[] = {
    {"LANG=C", {"LANG=C"}, false},
    {"LANG=ja_JP.UTF-8", {"LANG=ja_JP.UTF-8"}, false},
    {"LANG=en_US.UTF-8", {"LANG=en_US.UTF-8"}, true},
    {"TOLVANE_LANG=en under LANG=C", {"LANG=C", "TOLVANE_LANG=en"}, true},
    {"unset", {}, false},
};

// One failure: what stderr holds in each language (every part must be
// there), and the count line on stdout.
struct Failure {
  const char* what;
  std::vector<std::string> args;  // the sources and options after -c/-o
  std::vector<std::string> japanese, english;
  const char* countJa;
  const char* countEn;
};

class CliLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WavSpec s;
    testing::WriteSineWav(dir_ / "song.wav", s, 1000.0, 0.5, 4410);
    std::ofstream(dir_ / "notes.txt") << "not sound\n";
    std::ofstream(dir_ / "broken.flac") << "not a flac stream\n";
    fs::create_directories(dir_.path() / "nocoeffs");
  }
  TempDir dir_;
};

TEST_F(CliLanguage, TheSameFailuresInEachLanguage) {
  const std::string missing = dir_ / "missing.wav";
  const std::string notes = dir_ / "notes.txt";
  const std::string broken = dir_ / "broken.flac";
  const std::string out = dir_ / "out";
  const Failure failures[] = {
      {"missing file",
       {"-c", kCoeffs, "-o", out, missing},
       {"wavファイル読み込み失敗: " + missing + "はwavファイルではありません\n  ファイルが存在しません",
        "tolvane-cli: 失敗: " + missing + ": " + missing +
            "はwavファイルではありません — ファイルが存在しません"},
       {"WAV file not read: " + missing + " is not a WAV file\n  The file does not exist",
        "tolvane-cli: failed: " + missing + ": " + missing +
            " is not a WAV file — The file does not exist"},
       "0件の処理を実行しました（1件失敗）\n", "0 file(s) processed (1 failed)\n"},
      {"unsupported kind",
       {"-c", kCoeffs, "-o", out, notes, broken},
       {notes + "はwavファイルではありません\n  拡張子が .wav でも .WAV でもありません",
        "音声ファイル読み込み失敗: " + broken + "は変換できる音声ファイルではありません\n  読み込めませんでした ("},
       {notes + " is not a WAV file\n  The extension is neither .wav nor .WAV",
        "Sound file not read: " + broken +
            " is not a sound file this program converts\n  Could not be read ("},
       "0件の処理を実行しました（2件失敗）\n", "0 file(s) processed (2 failed)\n"},
      {"coefficient file missing",
       {"-c", dir_ / "nocoeffs", "-o", out, dir_ / "song.wav"},
       {"tolvane-cli: 係数ファイルを開けません: " + (dir_ / "nocoeffs") + "/FIRFilter.dat",
        "tolvane-cli: 係数ファイルのフォルダは -c で指定します"},
       {"tolvane-cli: cannot open a coefficient file: " + (dir_ / "nocoeffs") + "/FIRFilter.dat",
        "tolvane-cli: name the coefficient folder with -c"},
       "", ""},
      {"usage error",
       {"--frobnicate"},
       {"tolvane-cli: 不明なオプションです: --frobnicate\n詳しくは tolvane-cli --help\n"},
       {"tolvane-cli: Unknown option: --frobnicate\nSee tolvane-cli --help\n"},
       "", ""},
  };
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE(locale.what);
    for (const Failure& f : failures) {
      SCOPED_TRACE(f.what);
      const ProcessResult r = RunCliIn(locale.variables, f.args, dir_.path());
      EXPECT_NE(r.exitCode, 0);
      for (const std::string& part : locale.english ? f.english : f.japanese)
        EXPECT_NE(r.err.find(part), std::string::npos) << "missing: " << part << "\n" << r.err;
      // stdout holds only output paths (none here); the count ends stderr.
      EXPECT_EQ(r.out, "");
      const std::string count = locale.english ? f.countEn : f.countJa;
      if (!count.empty()) {
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(Lines(r.err).back() + "\n", count) << r.err;
      }
      // No Japanese leaks into English (the paths are ASCII; kana and
      // kanji start with the UTF-8 lead bytes E3 to E9, the dash with E2).
      if (locale.english)
        for (unsigned char c : r.err) ASSERT_FALSE(c >= 0xE3 && c <= 0xE9) << r.err;
    }
  }
}

// A write that fails for want of room (here a file-size limit, the same
// path as a full disk) names the file and the reason in the language.
TEST_F(CliLanguage, AWriteThatDoesNotFitSaysWhyInEachLanguage) {
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE(locale.what);
    const std::string out = dir_ / ("full" + std::to_string(&locale - kLocales));
    Child child;
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 8 * 1024;  // the child inherits it; the test writes nothing meanwhile
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool started =
        child.Start({TOLVANE_CLI_BINARY, "-y", "-r", "DSD64", "-c", kCoeffs, "-o", out,
                     dir_ / "song.wav"},
                    dir_.path(), "", LanguageEnvironment(locale.variables));
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(started);
    const ProcessResult r = child.Wait(60);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string said = locale.english ? "Could not write " : "に書き込めませんでした";
    const std::string why =
        locale.english ? "The file size limit was exceeded" : "ファイルサイズの上限を超えました";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(Lines(r.err).back(), locale.english ? "0 file(s) processed (1 failed)"
                                                  : "0件の処理を実行しました（1件失敗）");
  }
}

TEST_F(CliLanguage, HelpInEachLanguage) {
  for (const Locale& locale : kLocales) {
    SCOPED_TRACE(locale.what);
    const ProcessResult r = RunCliIn(locale.variables, {"--help"}, dir_.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(locale.english ? "usage: tolvane-cli" : "使い方: tolvane-cli", 0), 0u)
        << r.out;
    // The figures are filled in whatever the language.
    EXPECT_EQ(r.out.find("{1}"), std::string::npos);
    EXPECT_EQ(r.out.find("{2}"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane::clitest
