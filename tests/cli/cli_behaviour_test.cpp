// tolvane-cli as a user meets it: the command line, the coefficient check
// before the first job and a coefficient file lost during a run, folder
// search and duplicates, refusals with their reasons, the count line and
// the list of failures, overwrite answers, exit codes, Ctrl-C, and the
// progress display on and off a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

const std::string kCoeffs = TOLVANE_TEST_COEFFS;
constexpr const char* kNotWav = "はwavファイルではありません";

// waitpid with a deadline: a child still running then is killed, so a hang
// fails the test instead of blocking it.
int WaitOrKill(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A child on a pseudo-terminal (stdin, stdout and stderr), as in a shell.
class PtyChild {
 public:
  ~PtyChild() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) WaitOrKill(pid_, 0);
  }
  bool Start(const fs::path& cwd, const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(127);
      setenv("TOLVANE_LANG", "ja", 1);  // the specified texts, whatever the locale
      std::vector<char*> argv = {const_cast<char*>(TOLVANE_CLI_BINARY)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TOLVANE_CLI_BINARY, argv.data());
      _exit(127);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  const std::string& text() const { return text_; }

  // Reads until found(text) holds; false at the deadline or the end.
  bool ReadUntil(const std::function<bool(const std::string&)>& found, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!found(text_)) {
      if (std::chrono::steady_clock::now() > deadline || ReadSome(100) == Read::kEnd)
        return found(text_);
    }
    return true;
  }
  // Reads to the end (the terminal is drained, so the child never blocks on
  // it) and returns the wait status; a child still running after `seconds`
  // is killed.
  int Finish(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (ReadSome(50) == Read::kData) {
        }
        return status;
      }
      ReadSome(20);
    }
    status = WaitOrKill(pid_, 0);
    pid_ = -1;
    endedInTime_ = false;
    return status;
  }
  bool endedInTime() const { return endedInTime_; }

 private:
  // kEnd at the end of the terminal's output (EIO once the child has
  // closed it).
  enum class Read { kData, kNothing, kEnd };
  Read ReadSome(int milliseconds) {
    pollfd p{master_, POLLIN, 0};
    const int ready = poll(&p, 1, milliseconds);
    if (ready == 0) return Read::kNothing;
    if (ready < 0) return Read::kEnd;
    char buf[4096];
    const ssize_t got = read(master_, buf, sizeof buf);
    if (got <= 0) return Read::kEnd;
    text_.append(buf, std::size_t(got));
    return Read::kData;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string text_;
  bool endedInTime_ = true;
};

// After a stop, "中止しました" is the last thing on the terminal and stands on
// a line of its own: the progress line was cleared ("\r\033[K") or ended
// ("\n") before it, and no bar is drawn after it.
void ExpectStopNoticeOnALineOfItsOwn(const std::string& text) {
  const std::string notice = "tolvane-cli: 中止しました";
  const std::size_t at = text.rfind(notice);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string after = text.substr(at + notice.size());
  EXPECT_EQ(after.find_first_not_of("\r\n"), std::string::npos)
      << "drawn after the notice: " << after;
  const std::size_t newline = text.rfind('\n', at);
  const std::size_t cleared = text.rfind("\r\033[K", at);
  std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
  if (cleared != std::string::npos && cleared + 4 > lineStart) lineStart = cleared + 4;
  EXPECT_EQ(lineStart, at) << "the notice shares its line with: "
                           << text.substr(lineStart, at - lineStart);
}

// A short stereo tone; mono when channels is 1 (the probe refuses it).
void WriteTone(const std::string& path, double seconds = 0.05,
               uint16_t channels = 2, uint32_t rate = 44100) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WavSpec spec;
  spec.rate = rate;
  spec.channels = channels;
  testing::WriteSineWav(path, spec, 1000, 0.5, uint64_t(seconds * rate));
}

// A well-formed noise-shaping file of order 13 (all zeros).
std::string OrderThirteen() {
  std::string s = "13\n";
  for (int i = 0; i < 13; ++i) s += "0.0\n";
  s += "0\n";
  for (int i = 0; i < 13; ++i) s += "0.0\n";
  return s;
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  TempDir dir_;
};

TEST_F(Cli, UsageErrorsExitWithTwoAndTouchNothing) {
  WriteTone(dir_ / "song.wav");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-r", "DSD8", "song.wav"},
      {"-r", "DSD4096", "song.wav"},
      {"-p", "medium", "song.wav"},
      {"-y", "-n", "song.wav"},
      {"--frobnicate", "song.wav"},
      {"song.wav", "-o"},
      {"-c", "", "song.wav"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ProcessResult r = RunCli(args, dir_.path());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{"song.wav"});
}

TEST_F(Cli, OptionSpellingsAndEndOfOptions) {
  WriteTone(dir_ / "-odd.wav");
  const std::vector<std::vector<std::string>> cases = {
      {"-r", "dsd32", "-p", "LOW", "--", "-odd.wav"},
      {"-rDSD32", "-plow", "-c" + kCoeffs, "--", "-odd.wav"},
      {"--rate=DSD32", "--precision", "low", "--coefficients=" + kCoeffs, "-y",
       "--", "./-odd.wav"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i];
    const std::string out = dir_ / ("out" + std::to_string(i));
    args.insert(args.begin(), {"-c", kCoeffs, "--output", out});
    ProcessResult r = RunCli(args, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{out + "/-odd_DSD32.dff"}) << i;
    EXPECT_EQ(Lines(r.err).back(), "1件の処理を実行しました") << i;
  }
}

TEST_F(Cli, HelpNamesTheOptionsAndTheCoefficientFiles) {
  ProcessResult r = RunCli({"--help"}, dir_.path());
  EXPECT_EQ(r.exitCode, 0);
  for (const char* word : {"-r", "-p", "-o", "-c", "-y", "-n", "DSD2048",
                           "FIRFilter.dat", "IIRFilter.dat",
                           "NoiseShapingCoeff.dat", "NoiseShapingCoeff_DSD"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  EXPECT_EQ(RunCli({"-h"}, dir_.path()).out, r.out);
}

// The files a run needs are checked before the first job: a missing or
// malformed one ends the run with 1 and nothing converted or created.
TEST_F(Cli, CoefficientFilesAreCheckedBeforeTheFirstJob) {
  WriteTone(dir_ / "src/song.wav");
  struct Case {
    const char* what;
    std::vector<std::string> files;  // copied from the test set
    std::string extraFile;           // written with extraText
    std::string extraText;
    const char* precision;
    const char* rate;
    int exitCode;
    const char* named;  // must appear on stderr when refused
  };
  const Case cases[] = {
      {"empty folder", {}, "", "", "high", "DSD16", 1, "FIRFilter.dat"},
      {"high needs no IIR file", {"FIRFilter.dat", "NoiseShapingCoeff.dat"},
       "", "", "high", "DSD16", 0, ""},
      {"low needs the IIR file", {"FIRFilter.dat", "NoiseShapingCoeff.dat"},
       "", "", "low", "DSD16", 1, "IIRFilter.dat"},
      {"no noise shaping file", {"FIRFilter.dat", "IIRFilter.dat"}, "", "",
       "low", "DSD16", 1, "NoiseShapingCoeff.dat"},
      {"per-rate file of the chosen rate", {"FIRFilter.dat", "IIRFilter.dat"},
       "NoiseShapingCoeff_DSD16.dat", "2\n2.0\n-1.0\n0\n0.0\n0.0\n", "low",
       "DSD16", 0, ""},
      {"per-rate file of another rate only", {"FIRFilter.dat", "IIRFilter.dat"},
       "NoiseShapingCoeff_DSD16.dat", "2\n2.0\n-1.0\n0\n0.0\n0.0\n", "low",
       "DSD32", 1, "NoiseShapingCoeff.dat"},
      {"malformed per-rate file is not replaced by the common one",
       {"FIRFilter.dat", "IIRFilter.dat", "NoiseShapingCoeff.dat"},
       "NoiseShapingCoeff_DSD16.dat", "3\n0.5\n0\n0.1\n", "low", "DSD16", 1,
       "NoiseShapingCoeff_DSD16.dat"},
      {"even tap count", {"IIRFilter.dat", "NoiseShapingCoeff.dat"},
       "FIRFilter.dat", "2\n0.5\n0.5\n", "low", "DSD16", 1, "FIRFilter.dat"},
      {"order above 12 in low precision", {"FIRFilter.dat", "IIRFilter.dat"},
       "NoiseShapingCoeff.dat", OrderThirteen(),
       "low", "DSD16", 1, "NoiseShapingCoeff.dat"},
      {"even tap count in a step's FIR file", {"FIRFilter.dat", "NoiseShapingCoeff.dat"},
       "FIRFilter_3.dat", "2\n0.5\n0.5\n", "high", "DSD16", 1, "FIRFilter_3.dat"},
      {"unstable section in a step's IIR file",
       {"FIRFilter.dat", "IIRFilter.dat", "NoiseShapingCoeff.dat"}, "IIRFilter_2.dat",
       "1\nh\n1\n0\n1.5\n1\n0\n0\n", "low", "DSD16", 1, "IIRFilter_2.dat"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path coeffs = dir_.path() / ("coeffs" + std::to_string(index));
    const fs::path out = dir_.path() / ("out" + std::to_string(index++));
    CopyTestCoefficients(coeffs, c.files);
    if (!c.extraFile.empty())
      std::ofstream(coeffs / c.extraFile, std::ios::binary) << c.extraText;
    ProcessResult r = RunCli({"-p", c.precision, "-r", c.rate, "-c", coeffs,
                              "-o", out, dir_ / "src/song.wav"},
                             dir_.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(fs::exists(out / (std::string("song_") + c.rate + ".dff")));
    } else {
      EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");               // not even the count line
      EXPECT_FALSE(fs::exists(out));      // no job opened a file
    }
  }
}

TEST_F(Cli, FoldersDepthFirstWavOnlyDuplicatesOnceRefusalsReported) {
  const std::string src = dir_ / "src";
  WriteTone(src + "/a.wav");
  WriteTone(src + "/b.WAV");
  WriteTone(src + "/c.Wav");  // passed over in a folder, refused when named
  std::ofstream(src + "/d.txt") << "not audio";
  WriteTone(src + "/three.wav", 0.05, 3);
  WriteTone(src + "/sub/e.wav");
  WriteTone(src + "/sub/deeper/f.wav");
  WriteTone(src + "/z.wav");
  const std::string out = dir_ / "out";

  ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", out,
                            "src", "src/a.wav", "./src/../src/a.wav",
                            src + "/c.Wav"},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;  // two files were refused
  // The named folder's tree below -o.
  const std::vector<std::string> expected = {
      out + "/src/a_DSD16.dff", out + "/src/b_DSD16.dff", out + "/src/sub/deeper/f_DSD16.dff",
      out + "/src/sub/e_DSD16.dff", out + "/src/z_DSD16.dff"};
  EXPECT_EQ(Lines(r.out), expected);
  // Each refusal when it happens, the reason indented under it...
  const std::string mono = src + "/three.wav", odd = src + "/c.Wav";
  const std::string monoReason = "3チャンネルです (1か2チャンネルまで)";
  const std::string oddReason = "拡張子が .wav でも .WAV でもありません";
  EXPECT_NE(r.err.find("wavファイル読み込み失敗: " + mono + kNotWav + "\n  " + monoReason + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("wavファイル読み込み失敗: " + odd + kNotWav + "\n  " + oddReason + "\n"),
            std::string::npos)
      << r.err;
  // ... and every failed file once more at the end, on one line each,
  // then the count.
  const std::vector<std::string> errLines = Lines(r.err);
  ASSERT_GE(errLines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(errLines.end() - 3, errLines.end()),
            (std::vector<std::string>{
                "tolvane-cli: 失敗: " + mono + ": " + mono + kNotWav + " — " + monoReason,
                "tolvane-cli: 失敗: " + odd + ": " + odd + kNotWav + " — " + oddReason,
                "5件の処理を実行しました（2件失敗）"}));
  EXPECT_EQ(Count(r.err, kNotWav), 4);
  // stderr is not a terminal: one line per file, nothing redrawn.
  EXPECT_EQ(Count(r.err, "をDSD変換中"), 5);
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

TEST_F(Cli, WithoutOutputFolderFilesGoBelowTheWorkingDirectory) {
  WriteTone(dir_ / "music/Jazz/song.wav");
  fs::create_directories(dir_.path() / "work");
  fs::copy(kCoeffs, dir_.path() / "work");  // -c defaults to the working directory
  ProcessResult r =
      RunCli({"-r", "DSD16", "-p", "low", dir_ / "music/Jazz/song.wav"},
             dir_.path() / "work");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string expected = dir_ / "work/Jazz/song_DSD16.dff";
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{expected});
  EXPECT_EQ(Lines(r.err).back(), "1件の処理を実行しました");
  EXPECT_TRUE(ReadDff(expected).ok);
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

TEST_F(Cli, ExistingOutputIsKeptUnlessTheAnswerIsYes) {
  WriteTone(dir_ / "song.wav");
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const fs::path dff = out / "song_DSD16.dff";
  std::ofstream(dff) << "the user's file";
  fs::path answerFile = dir_.path() / "answers";
  std::ofstream(answerFile) << "y\n";

  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string stdinPath;
  };
  // Off a terminal a question is answered no, whatever stdin holds.
  for (const Case& c : {Case{"-n", {"-n"}, ""}, Case{"no flag", {}, ""},
                        Case{"no flag, stdin a file", {}, answerFile.string()}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.flags;
    for (const char* a : {"-r", "DSD16", "-p", "low", "-c"}) args.push_back(a);
    args.push_back(kCoeffs);
    args.push_back("-o");
    args.push_back(out);
    args.push_back(dir_ / "song.wav");
    ProcessResult r = RunCli(args, dir_.path(), c.stdinPath);
    EXPECT_EQ(r.exitCode, 0) << r.err;  // skipped, not failed
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).back(), "0件の処理を実行しました（1件スキップ）");
    EXPECT_NE(r.err.find("上書き確認: " + dff.string() + "は既に存在します。"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadText(dff), "the user's file");
    EXPECT_EQ(FileNames(out), std::vector<std::string>{"song_DSD16.dff"});
  }

  ProcessResult r = RunCli({"-y", "-r", "DSD16", "-p", "low", "-c", kCoeffs,
                            "-o", out, dir_ / "song.wav"},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadDff(dff).ok);
  EXPECT_EQ(FileNames(out), std::vector<std::string>{"song_DSD16.dff"});
}

// An output folder that cannot be made is reported once per file, naming
// the folder, not as failures to write the work files inside it.
TEST_F(Cli, MissingOutputFolderIsNamedOnceAndExitsWithOne) {
  WriteTone(dir_ / "song.wav");
  const std::string out = dir_ / "missing/parent";  // only the last level is made
  ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", out,
                            dir_ / "song.wav"},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 1);
  const std::string told = "DSDIFFファイル書き込み失敗: " + out + "を作成できませんでした\n  ";
  EXPECT_EQ(Count(r.err, told), 1) << r.err;
  // Checked once before any work: the one message, no job, no count.
  EXPECT_EQ(Count(r.err, "を作成できませんでした"), 1) << r.err;
  EXPECT_EQ(r.err.find("_tmp"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("DSD変換中"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

// A coefficient file removed while a run is under way (after the first of
// three files has been converted): the console names the missing file,
// converts nothing more, leaves no work file, still prints its count line
// with the failure, and exits with 1.
TEST_F(Cli, CoefficientFileRemovedDuringARunIsNamedAndEndsTheRun) {
  struct Case {
    const char* what;
    const char* precision;
    const char* file;
  };
  const Case cases[] = {
      {"noise shaping, high", "high", "NoiseShapingCoeff.dat"},
      {"noise shaping, low", "low", "NoiseShapingCoeff.dat"},
      {"IIR filter, low", "low", "IIRFilter.dat"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run = dir_.path() / ("run" + std::to_string(n++));
    const fs::path coeffs = run / "coeffs", out = run / "out";
    CopyTestCoefficients(coeffs, kCommonCoefficientFiles);
    // Long enough that the first job's writer is still busy when the file
    // goes, so the second job is the one that misses it.
    for (const char* name : {"a", "b", "c"}) WriteTone((run / "src" / name).string() + ".wav", 2.0);
    Child cli;
    // One file after another, named themselves (their outputs straight in
    // -o, no mirrored folder).
    ASSERT_TRUE(cli.Start({TOLVANE_CLI_BINARY, "-j", "1", "-r", "DSD64", "-p", c.precision, "-c",
                           coeffs.string(), "-o", out.string(), (run / "src/a.wav").string(),
                           (run / "src/b.wav").string(), (run / "src/c.wav").string()},
                          run));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool firstOutput = false;
    while (std::chrono::steady_clock::now() < deadline && !cli.Ended()) {
      if (fs::exists(out / "a_DSD64.dff")) {
        firstOutput = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(firstOutput) << "the run ended before its first output appeared";
    const fs::path missing = coeffs / c.file;
    fs::remove(missing);
    const ProcessResult r = cli.Wait();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(WorkFilesBelow(run).empty());

    // Which job missed the file depends on the moment it went; in any case
    // exactly one failed, and none was started after it.
    std::vector<std::string> outputs;
    for (const std::string& f : FileNames(out)) outputs.push_back(f);
    ASSERT_GE(outputs.size(), 1u);
    ASSERT_LE(outputs.size(), 2u);
    EXPECT_TRUE(ReadDff(out / "a_DSD64.dff").ok);
    const std::string failed = (run / "src").string() + (outputs.size() == 1 ? "/b.wav" : "/c.wav");
    std::vector<std::string> expected;
    for (const std::string& f : outputs) expected.push_back((out / f).string());
    EXPECT_EQ(Lines(r.out), expected);
    EXPECT_EQ(Count(r.err, "をDSD変換中"), int(outputs.size()) + 1) << r.err;
    const std::string named = missing.string() + "を開けませんでした";
    EXPECT_NE(r.err.find("係数ファイル読み込み失敗: " + named + "\n"), std::string::npos) << r.err;
    const std::vector<std::string> errLines = Lines(r.err);
    ASSERT_GE(errLines.size(), 2u);
    EXPECT_EQ(errLines.end()[-2], "tolvane-cli: 失敗: " + failed + ": " + named);
    EXPECT_EQ(errLines.back(),
              std::to_string(outputs.size()) + "件の処理を実行しました（1件失敗）");
  }
}

// Ctrl-C (or a kill, or the terminal closing) during a conversion: the job
// stops and cleans up, the next file is skipped, the status is 128 + the
// signal, and no work file or partial output remains.
class CliStopSignal : public Cli, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST_P(CliStopSignal, StopsCleansUpAndSkipsTheRest) {
  WriteTone(dir_ / "src/a_long.wav", 3.0);
  WriteTone(dir_ / "src/b_next.wav", 0.05);
  const fs::path out = dir_.path() / "out";
  // An older output of the file being stopped stays as it was.
  fs::create_directories(out);
  std::ofstream(out / "a_long_DSD64.dff", std::ios::binary) << "older";
  Child cli;
  // One file after another, named themselves (their outputs straight in -o).
  ASSERT_TRUE(cli.Start({TOLVANE_CLI_BINARY, "-j", "1", "-y", "-r", "DSD64", "-p", "high", "-c",
                         kCoeffs, "-o", out.string(), dir_ / "src/a_long.wav",
                         dir_ / "src/b_next.wav"},
                        dir_.path()));
  // Wait until the channels are being converted (a 1-bit work file grows).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool converting = false;
  while (std::chrono::steady_clock::now() < deadline && !cli.Ended() && !converting) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      std::error_code sizeError;
      if (testing::HasRandomTail(e.path().filename().string(), "a_long_tmpLDSD") &&
          fs::file_size(e.path(), sizeError) > 0 && !sizeError)
        converting = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(converting) << "the conversion ended before it could be interrupted";
  ASSERT_EQ(kill(cli.pid(), GetParam()), 0);
  ProcessResult r = cli.Wait();
  EXPECT_EQ(r.exitCode, 128 + GetParam()) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> errLines = Lines(r.err);
  ASSERT_GE(errLines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(errLines.end() - 2, errLines.end()),
            (std::vector<std::string>{"0件の処理を実行しました", "tolvane-cli: 中止しました"}));
  EXPECT_EQ(Count(r.err, "をDSD変換中"), 1) << r.err;  // b_next never started
  EXPECT_EQ(FileNames(out), std::vector<std::string>{"a_long_DSD64.dff"});
  EXPECT_EQ(ReadText(out / "a_long_DSD64.dff"), "older");
}

// On a terminal the progress line is redrawn in place, not one line per
// block; the output path still ends on its own line.
TEST_F(Cli, ProgressOnATerminalIsRedrawnInPlace) {
  WriteTone(dir_ / "song.wav", 1.0);
  const std::string out = dir_ / "out";
  PtyChild cli;
  ASSERT_TRUE(cli.Start(dir_.path(), {"-r", "DSD16", "-p", "high", "-c", kCoeffs, "-o", out,
                                      "song.wav"}));
  const int status = cli.Finish(60);
  const std::string& text = cli.text();
  ASSERT_TRUE(cli.endedInTime()) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_GE(Count(text, "\r\033[K["), 5) << "progress was not redrawn";
  EXPECT_NE(text.find("100%"), std::string::npos);
  EXPECT_NE(text.find("DSD変換中"), std::string::npos);
  EXPECT_LE(Count(text, "\n"), 3) << text;  // the output path and the count
  EXPECT_NE(text.find(out + "/song_DSD16.dff"), std::string::npos);
  EXPECT_NE(text.find("1件の処理を実行しました"), std::string::npos);
}

// -q on a terminal: no bar and no output folder line, only the output
// path and the count.
TEST_F(Cli, QuietOnATerminalDrawsNoProgress) {
  WriteTone(dir_ / "song.wav", 1.0);
  const std::string out = dir_ / "out";
  PtyChild cli;
  ASSERT_TRUE(cli.Start(dir_.path(), {"-q", "-r", "DSD16", "-p", "high", "-c", kCoeffs, "-o", out,
                                      "song.wav"}));
  const int status = cli.Finish(60);
  ASSERT_TRUE(cli.endedInTime()) << cli.text();
  ASSERT_TRUE(WIFEXITED(status)) << cli.text();
  EXPECT_EQ(WEXITSTATUS(status), 0) << cli.text();
  std::string text = cli.text();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, out + "/song_DSD16.dff\n1件の処理を実行しました\n");
}

// Ctrl-C while the progress line is drawn: the line is cleared or ended
// before "中止しました", so the shell's prompt does not land on a dead bar.
TEST_F(Cli, InterruptOnATerminalEndsTheProgressLineFirst) {
  WriteTone(dir_ / "song.wav", 5.0);
  const std::string out = dir_ / "out";
  PtyChild cli;
  ASSERT_TRUE(cli.Start(dir_.path(), {"-r", "DSD256", "-p", "high", "-c", kCoeffs, "-o", out,
                                      "song.wav"}));
  // A bar of the conversion itself is on the terminal.
  ASSERT_TRUE(cli.ReadUntil(
      [](const std::string& t) {
        const std::size_t stage = t.rfind("DSD変換中");
        return stage != std::string::npos && t.find('%', stage) != std::string::npos;
      },
      60))
      << cli.text();
  ASSERT_EQ(kill(cli.pid(), SIGINT), 0);
  const int status = cli.Finish(30);
  ASSERT_TRUE(cli.endedInTime()) << cli.text();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_GE(Count(cli.text(), "\r\033[K["), 1) << "no bar was drawn";
  ExpectStopNoticeOnALineOfItsOwn(cli.text());
  EXPECT_NE(cli.text().find("0件の処理を実行しました"), std::string::npos);
  EXPECT_TRUE(FileNames(out).empty());
}

// The overwrite question on the terminal, asked once the new output is
// ready to be written: Ctrl-C must end the run promptly (the signal may
// reach another thread than the one reading the answer), the question's
// line is ended before "中止しました", the older output stays as it was and
// nothing of the job is left. The work files of the job are never asked
// about, whatever lies under their documented names.
TEST_F(Cli, InterruptEndsTheOverwriteQuestion) {
  WriteTone(dir_ / "song.wav", 0.05);
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  std::ofstream(out + "/song_DSD16.dff", std::ios::binary) << "older";
  std::ofstream(out + "/song_tmpLDSD", std::ios::binary) << "left by an older version";
  PtyChild cli;
  ASSERT_TRUE(cli.Start(dir_.path(), {"-r", "DSD16", "-c", kCoeffs, "-o", out, "song.wav"}));
  ASSERT_TRUE(cli.ReadUntil(
      [](const std::string& t) { return t.find("[y/N]") != std::string::npos; }, 60))
      << cli.text();
  EXPECT_NE(cli.text().find(out + "/song_DSD16.dffは既に存在します。"), std::string::npos)
      << cli.text();
  EXPECT_EQ(cli.text().find("_tmpLDSD"), std::string::npos) << cli.text();
  ASSERT_EQ(kill(cli.pid(), SIGINT), 0);
  const int status = cli.Finish(10);
  ASSERT_TRUE(cli.endedInTime()) << "still waiting for the answer 10 s after Ctrl-C";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  ExpectStopNoticeOnALineOfItsOwn(cli.text());
  EXPECT_EQ(FileNames(out), (std::vector<std::string>{"song_DSD16.dff", "song_tmpLDSD"}));
  EXPECT_EQ(ReadText(fs::path(out) / "song_DSD16.dff"), "older");
  EXPECT_EQ(ReadText(fs::path(out) / "song_tmpLDSD"), "left by an older version");
}

}  // namespace
}  // namespace tolvane::clitest
