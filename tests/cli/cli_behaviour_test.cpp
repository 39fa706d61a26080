// tolvane-cli as a user meets it: the command line, the coefficient check
// before the first job, folder search and duplicates, overwrite answers,
// exit codes, Ctrl-C, and the progress display on and off a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <chrono>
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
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
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                out + "/-odd_DSD32.dff", "1件の処理を実行しました"}))
        << i;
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
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path coeffs = dir_.path() / ("coeffs" + std::to_string(index));
    const fs::path out = dir_.path() / ("out" + std::to_string(index++));
    fs::create_directories(coeffs);
    for (const std::string& f : c.files) fs::copy_file(kCoeffs + "/" + f, coeffs / f);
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
  WriteTone(src + "/mono.wav", 0.05, 1);
  WriteTone(src + "/sub/e.wav");
  WriteTone(src + "/sub/deeper/f.wav");
  WriteTone(src + "/z.wav");
  const std::string out = dir_ / "out";

  ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", out,
                            "src", "src/a.wav", "./src/../src/a.wav",
                            src + "/c.Wav"},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;  // two files were refused
  const std::vector<std::string> expected = {
      out + "/a_DSD16.dff", out + "/b_DSD16.dff", out + "/f_DSD16.dff",
      out + "/e_DSD16.dff", out + "/z_DSD16.dff", "5件の処理を実行しました"};
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_NE(r.err.find("wavファイル読み込み失敗: " + src + "/mono.wav" + kNotWav),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(src + "/c.Wav" + kNotWav), std::string::npos) << r.err;
  EXPECT_EQ(Count(r.err, kNotWav), 2);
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
  EXPECT_EQ(Lines(r.out),
            (std::vector<std::string>{expected, "1件の処理を実行しました"}));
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
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"0件の処理を実行しました"});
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

TEST_F(Cli, FailedOpenIsToldOnStderrAndExitsWithOne) {
  WriteTone(dir_ / "song.wav");
  const std::string out = dir_ / "missing/parent";  // only the last level is made
  ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", out,
                            dir_ / "song.wav"},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("DSDIFFファイル書き込み失敗: " + out + "/song_tmpL0" +
                       "に書き込めませんでした"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"0件の処理を実行しました"});
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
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
  Child cli;
  ASSERT_TRUE(cli.Start({TOLVANE_CLI_BINARY, "-r", "DSD64", "-p", "high", "-c",
                         kCoeffs, "-o", out.string(), dir_ / "src"},
                        dir_.path()));
  // Wait until the channels are being converted (a 1-bit work file grows).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool converting = false;
  while (std::chrono::steady_clock::now() < deadline && !cli.Ended()) {
    std::error_code ec;
    if (fs::file_size(out / "a_long_tmpLDSD", ec) > 0 && !ec) {
      converting = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(converting) << "the conversion ended before it could be interrupted";
  ASSERT_EQ(kill(cli.pid(), GetParam()), 0);
  ProcessResult r = cli.Wait();
  EXPECT_EQ(r.exitCode, 128 + GetParam()) << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{"0件の処理を実行しました"});
  EXPECT_EQ(Count(r.err, "をDSD変換中"), 1) << r.err;  // b_next never started
  EXPECT_TRUE(FileNames(out).empty());
}

// On a terminal the progress line is redrawn in place, not one line per
// block; the output path still ends on its own line.
TEST_F(Cli, ProgressOnATerminalIsRedrawnInPlace) {
  WriteTone(dir_ / "song.wav", 1.0);
  const std::string out = dir_ / "out";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execl(TOLVANE_CLI_BINARY, TOLVANE_CLI_BINARY, "-r", "DSD16", "-p", "high",
          "-c", kCoeffs.c_str(), "-o", out.c_str(), "song.wav",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    text.append(buf, std::size_t(got));
  }
  close(master);
  const int status = WaitOrKill(pid, 60);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_GE(Count(text, "\r\033[K["), 5) << "progress was not redrawn";
  EXPECT_NE(text.find("100%"), std::string::npos);
  EXPECT_NE(text.find("DSD変換中"), std::string::npos);
  EXPECT_LE(Count(text, "\n"), 3) << text;  // the output path and the count
  EXPECT_NE(text.find(out + "/song_DSD16.dff"), std::string::npos);
  EXPECT_NE(text.find("1件の処理を実行しました"), std::string::npos);
}

// A question asked on the terminal by a channel thread, which holds the
// job's lock while it waits: Ctrl-C must still end the run promptly (the
// signal reaches another thread than the one reading the answer).
TEST_F(Cli, InterruptEndsAQuestionAskedByAChannelThread) {
  WriteTone(dir_ / "song.wav", 0.05);
  const std::string out = dir_ / "out";
  fs::create_directories(out);
  {
    std::ofstream leftover(out + "/song_tmpLDSD");
    leftover << "left by an earlier run";
  }
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execl(TOLVANE_CLI_BINARY, TOLVANE_CLI_BINARY, "-r", "DSD16", "-c",
          kCoeffs.c_str(), "-o", out.c_str(), "song.wav",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("[y/N]") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t got = read(master, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, std::size_t(got));
  }
  ASSERT_NE(text.find("song_tmpLDSD"), std::string::npos) << text;
  ASSERT_NE(text.find("[y/N]"), std::string::npos) << text;
  ASSERT_EQ(kill(pid, SIGINT), 0);
  // Drain the terminal so the child never blocks on writing to it.
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < stopBy) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0 && read(master, buf, sizeof buf) <= 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(master);
  if (!ended) status = WaitOrKill(pid, 0);
  ASSERT_TRUE(ended) << "still waiting for the answer 10 s after Ctrl-C";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // The kept leftover (the question was not answered yes) is still there;
  // nothing else is.
  EXPECT_EQ(FileNames(out), std::vector<std::string>{"song_tmpLDSD"});
}

}  // namespace
}  // namespace tolvane::clitest
