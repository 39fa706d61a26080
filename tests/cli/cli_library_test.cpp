// tolvane-cli on a music library: named folders mirrored below the output
// root, existing outputs decided before any work (a resumed run), files in
// parallel with the bytes of a one-at-a-time run, Ctrl-C with several files
// running, and the installed program.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_test_support.h"
#include "engine/batch/batch.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

const std::string kCoeffs = TOLVANE_TEST_COEFFS;

// A stereo 44.1 kHz 16-bit tone of `frames` frames (its length tells the
// outputs apart).
void WriteTone(const fs::path& path, uint64_t frames, double freq = 997, uint32_t rate = 44100) {
  fs::create_directories(path.parent_path());
  testing::WavSpec spec;
  spec.rate = rate;
  testing::WriteSineWav(path.string(), spec, freq, 0.5, frames);
}

// Every regular file below a folder, relative to it.
std::set<std::string> FilesBelow(const fs::path& dir) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) found.insert(fs::relative(e.path(), dir).string());
  return found;
}

// Files whose name marks them as a job's own (a documented name, a dot and
// six characters): work files and outputs being written.
std::vector<std::string> JobFilesBelow(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    const std::size_t dot = name.rfind('.');
    if (name.find("_tmp") != std::string::npos ||
        (dot != std::string::npos && name.size() - dot == 7 &&
         (name.find(".dff.") != std::string::npos || name.find(".dsf.") != std::string::npos)))
      found.push_back(e.path());
  }
  return found;
}

// The DSDIFF bytes per channel a conversion of `frames` 44.1 kHz frames
// gives at DSD16 (16 samples per frame, 8 to a byte).
uint64_t Dsd16BytesPerChannel(uint64_t frames) { return frames * 16 / 8; }

// Records every file made or moved into a set of folders while it lives.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Add(root);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_directory()) Add(e.path());
  }
  ~FolderWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !watches_.empty(); }
  // The names created, moved in or opened for writing since the start.
  std::vector<std::string> Events() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (char* p = buffer; p < buffer + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        names.push_back(watches_[e->wd] + "/" + (e->len ? e->name : ""));
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  void Add(const fs::path& dir) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY);
    if (wd >= 0) watches_[wd] = dir.string();
  }
  int fd_;
  std::map<int, std::string> watches_;
};

class CliLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  fs::path Path(const std::string& relative) const { return dir_.path() / relative; }
  TempDir dir_;
};

// Two albums with the same inner names, several levels deep, and a file
// named itself: the albums' trees are kept apart below the output root,
// the single file goes where the engine's rule puts it.
TEST_F(CliLibrary, NamedFoldersAreMirroredBelowTheOutputRoot) {
  const struct {
    const char* relative;
    uint64_t frames;
  } sources[] = {
      {"Music/AlbumA/Disc 1/01.wav", 1000}, {"Music/AlbumA/Disc 1/02.wav", 1100},
      {"Music/AlbumA/Disc 2/01.wav", 1200}, {"Music/AlbumA/Disc 2/Bonus/Live/01.wav", 1300},
      {"Music/AlbumB/Disc 1/01.wav", 1400}, {"loose/single.wav", 1500},
  };
  for (const auto& s : sources) WriteTone(Path(s.relative), s.frames);
  std::ofstream(Path("Music/AlbumA/cover.txt")) << "not audio";  // passed over

  struct Case {
    const char* what;
    bool withOutputFolder;
  };
  for (const Case& c : {Case{"-o out", true}, Case{"working directory", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path cwd = Path(c.withOutputFolder ? "cwd1" : "cwd2");
    fs::create_directories(cwd);
    const fs::path root = c.withOutputFolder ? Path("out") : cwd;
    std::vector<std::string> args = {"-r", "DSD16", "-p", "low", "-c", kCoeffs};
    if (c.withOutputFolder) args.insert(args.end(), {"-o", root.string()});
    args.insert(args.end(), {Path("Music/AlbumA").string() + "/", Path("Music/AlbumB"),
                             Path("loose/single.wav")});
    const ProcessResult r = RunCli(args, cwd);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The single file: -o as it is, or <cwd>/<its folder's name>.
    const std::string single = c.withOutputFolder ? "single_DSD16.dff" : "loose/single_DSD16.dff";
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"AlbumA/Disc 1/01_DSD16.dff", 1000}, {"AlbumA/Disc 1/02_DSD16.dff", 1100},
        {"AlbumA/Disc 2/01_DSD16.dff", 1200}, {"AlbumA/Disc 2/Bonus/Live/01_DSD16.dff", 1300},
        {"AlbumB/Disc 1/01_DSD16.dff", 1400}, {single, 1500},
    };
    std::set<std::string> names;
    std::vector<std::string> outLines;
    for (const auto& [name, frames] : expected) {
      names.insert(name);
      outLines.push_back((root / name).string());
      const Dff d = ReadDff(root / name);
      ASSERT_TRUE(d.ok) << name << ": " << d.error;
      EXPECT_EQ(d.bytesPerChannel, Dsd16BytesPerChannel(frames)) << name << " holds another source";
    }
    EXPECT_EQ(FilesBelow(root), names);
    EXPECT_EQ(Lines(r.out), outLines);
    EXPECT_EQ(Lines(r.err).back(), "6件の処理を実行しました");
  }
}

// A mirror level that cannot be made (a file stands in its place) fails
// that album's files with the level named; the other album converts.
TEST_F(CliLibrary, MirrorLevelThatCannotBeMadeIsNamed) {
  WriteTone(Path("Music/AlbumA/Disc 1/01.wav"), 1000);
  WriteTone(Path("Music/AlbumB/Disc 1/01.wav"), 1000);
  fs::create_directories(Path("out"));
  std::ofstream(Path("out/AlbumA")) << "a file, not a folder";
  const ProcessResult r = RunCli({"-r", "DSD16", "-p", "low", "-c", kCoeffs, "-o", Path("out"),
                                  Path("Music/AlbumA"), Path("Music/AlbumB")},
                                 dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(Path("out/AlbumA/Disc 1").string() + "を作成できませんでした"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Lines(r.out), std::vector<std::string>{Path("out/AlbumB/Disc 1/01_DSD16.dff")});
  // The list at the end names the source and the level, the reason after
  // the dash; the count follows.
  const std::vector<std::string> errLines = Lines(r.err);
  ASSERT_GE(errLines.size(), 2u);
  EXPECT_EQ(errLines.back(), "1件の処理を実行しました（1件失敗）");
  EXPECT_EQ(errLines.end()[-2].rfind("tolvane-cli: 失敗: " +
                                          Path("Music/AlbumA/Disc 1/01.wav").string() + ": " +
                                          Path("out/AlbumA/Disc 1").string() +
                                          "を作成できませんでした — ",
                                      0),
            0u)
      << r.err;
}

// The second run of the same command: every output exists, every file is
// skipped before any work (no file is made, opened for writing or moved
// in anywhere below the outputs), and the run ends with 0. With one output
// removed, only that one is converted again.
TEST_F(CliLibrary, ExistingOutputsAreSkippedBeforeAnyWork) {
  for (const char* album : {"AlbumA", "AlbumB"})
    for (const char* track : {"01", "02"})
      WriteTone(Path(std::string("Music/") + album + "/Disc 1/" + track + ".wav"), 4410);
  const std::vector<std::string> command = {"-r", "DSD16", "-p", "high", "-c", kCoeffs,
                                            "-o", Path("out"), Path("Music/AlbumA"),
                                            Path("Music/AlbumB")};
  ProcessResult first = RunCli(command, dir_.path());
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::set<std::string> outputs = FilesBelow(Path("out"));
  ASSERT_EQ(outputs.size(), 4u);
  std::map<std::string, std::string> bytes;
  for (const std::string& o : outputs) bytes[o] = ReadText(Path("out") / o);

  struct Case {
    const char* what;
    std::vector<std::string> flags;
    const char* answered;
  };
  // -n, and no flag off a terminal (the answer is then No).
  for (const Case& c : {Case{"-n", {"-n"}, "いいえ (-n)"}, Case{"no flag", {}, "いいえ"}}) {
    SCOPED_TRACE(c.what);
    FolderWatch watch(Path("out"));
    ASSERT_TRUE(watch.ok());
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), command.begin(), command.end());
    const ProcessResult r = RunCli(args, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).back(), "0件の処理を実行しました（4件スキップ）");
    const std::vector<std::string> events = watch.Events();
    EXPECT_TRUE(events.empty()) << "made or written: " << events.front();
    EXPECT_EQ(Count(r.err, "をDSD変換中"), 0) << r.err;
    EXPECT_EQ(Count(r.err, std::string("上書きしますか？ ") + c.answered), 4) << r.err;
    for (const std::string& o : outputs) {
      EXPECT_EQ(ReadText(Path("out") / o), bytes[o]) << o;
      const std::string src = Path("Music/" + o.substr(0, o.size() - 10) + ".wav").string();
      EXPECT_NE(r.err.find("tolvane-cli: スキップ: " + src + ": " + (Path("out") / o).string() +
                           "は既に存在します"),
                std::string::npos)
          << r.err;
    }
  }

  // A resumed run: the one output missing is made, the rest skipped.
  fs::remove(Path("out/AlbumB/Disc 1/01_DSD16.dff"));
  const ProcessResult resumed = RunCli([&] {
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }(), dir_.path());
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(Lines(resumed.out),
            std::vector<std::string>{Path("out/AlbumB/Disc 1/01_DSD16.dff")});
  EXPECT_EQ(Lines(resumed.err).back(), "1件の処理を実行しました（3件スキップ）");
  EXPECT_EQ(Count(resumed.err, "をDSD変換中"), 1) << resumed.err;
  EXPECT_EQ(ReadText(Path("out/AlbumB/Disc 1/01_DSD16.dff")), bytes["AlbumB/Disc 1/01_DSD16.dff"]);

  // -y converts them all again.
  std::vector<std::string> args = {"-y"};
  args.insert(args.end(), command.begin(), command.end());
  const ProcessResult again = RunCli(args, dir_.path());
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Lines(again.out).size(), 4u);
  EXPECT_EQ(Lines(again.err).back(), "4件の処理を実行しました");
  EXPECT_TRUE(JobFilesBelow(dir_.path()).empty());
}

// On a terminal every question comes before any file starts: while the
// second question waits, nothing has been made and nothing drawn; a No
// skips its file, a Yes replaces its output.
TEST_F(CliLibrary, QuestionsOnATerminalComeBeforeTheFiles) {
  for (const char* name : {"a", "b", "c"}) WriteTone(Path(std::string("src/") + name + ".wav"), 4410);
  fs::create_directories(Path("out/src"));
  std::ofstream(Path("out/src/a_DSD16.dff")) << "keep me";
  std::ofstream(Path("out/src/b_DSD16.dff")) << "replace me";

  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execl(TOLVANE_CLI_BINARY, TOLVANE_CLI_BINARY, "-r", "DSD16", "-c", kCoeffs.c_str(), "-o",
          "out", "src", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string text;
  auto readUntil = [&](const std::function<bool()>& found, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!found() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t got = read(master, buf, sizeof buf);
      if (got <= 0) break;
      text.append(buf, std::size_t(got));
    }
    return found();
  };
  auto questions = [&] { return Count(text, "[y/N]"); };
  ASSERT_TRUE(readUntil([&] { return questions() == 1; }, 30)) << text;
  ASSERT_EQ(write(master, "n\n", 2), 2);
  ASSERT_TRUE(readUntil([&] { return questions() == 2; }, 30)) << text;
  // Waiting for the second answer: no job has started.
  EXPECT_EQ(FilesBelow(Path("out")), (std::set<std::string>{"src/a_DSD16.dff", "src/b_DSD16.dff"}));
  EXPECT_EQ(text.find("\033[K["), std::string::npos) << "progress drawn before the answers";
  ASSERT_EQ(write(master, "y\n", 2), 2);
  readUntil([&] { return text.find("件の処理を実行しました") != std::string::npos; }, 60);
  int status = 0;
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("2件の処理を実行しました（1件スキップ）"), std::string::npos) << text;
  EXPECT_EQ(ReadText(Path("out/src/a_DSD16.dff")), "keep me");
  EXPECT_TRUE(ReadDff(Path("out/src/b_DSD16.dff")).ok);
  EXPECT_TRUE(ReadDff(Path("out/src/c_DSD16.dff")).ok);
}

// Several files at once give the bytes of one file after another, for both
// precisions and both formats, with sources of both rate families.
TEST_F(CliLibrary, ParallelOutputsEqualOneAtATime) {
  for (int i = 0; i < 6; ++i)
    WriteTone(Path("src/n" + std::to_string(i) + ".wav"), 22050 + 100 * uint64_t(i),
              500.0 + 100 * i, i % 2 ? 48000 : 44100);
  const struct {
    const char* precision;
    const char* format;
  } cases[] = {{"high", "dff"}, {"low", "dsf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.precision) + " " + c.format);
    std::map<std::string, std::string> serial;
    for (const char* jobs : {"1", "6"}) {
      const fs::path out = Path(std::string("out_") + c.precision + "_" + jobs);
      const ProcessResult r = RunCli({"-r", "DSD64", "-p", c.precision, "-f", c.format, "-c",
                                      kCoeffs, "-j", jobs, "-o", out, Path("src")},
                                     dir_.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const std::set<std::string> files = FilesBelow(out);
      ASSERT_EQ(files.size(), 6u);
      for (const std::string& f : files) {
        const std::string bytes = ReadText(out / f);
        if (std::string(jobs) == "1") {
          serial[f] = bytes;
        } else {
          ASSERT_TRUE(serial.count(f)) << f;
          EXPECT_TRUE(bytes == serial[f]) << f << " differs from the -j 1 output";
        }
      }
    }
  }
}

// Ctrl-C with several files converting: each stops at its next block and
// is cleaned up; nothing of any of them is left, and no further file
// starts.
TEST_F(CliLibrary, InterruptStopsEveryRunningFile) {
  for (int i = 0; i < 5; ++i) WriteTone(Path("src/long" + std::to_string(i) + ".wav"), 3 * 44100);
  const fs::path out = Path("out");
  Child cli;
  ASSERT_TRUE(cli.Start({TOLVANE_CLI_BINARY, "-r", "DSD256", "-p", "high", "-c", kCoeffs, "-j",
                         "4", "-o", out.string(), Path("src").string()},
                        dir_.path()));
  // Wait until at least three files are in their channel runs (1-bit work
  // files of three sources exist).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::set<std::string> converting;
  while (std::chrono::steady_clock::now() < deadline && !cli.Ended() && converting.size() < 3) {
    converting.clear();
    for (const std::string& f : JobFilesBelow(out)) {
      const std::string name = fs::path(f).filename();
      if (name.find("_tmpLDSD.") != std::string::npos) converting.insert(name.substr(0, 5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(converting.size(), 3u) << "the files ended before they could be interrupted";
  ASSERT_EQ(kill(cli.pid(), SIGINT), 0);
  const ProcessResult r = cli.Wait();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_TRUE(JobFilesBelow(out).empty());
  EXPECT_TRUE(FilesBelow(out).empty()) << *FilesBelow(out).begin();
  EXPECT_EQ(r.out, "");
  EXPECT_LE(Count(r.err, "をDSD変換中"), 4) << "a file started after the stop";
  const std::vector<std::string> errLines = Lines(r.err);
  ASSERT_GE(errLines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(errLines.end() - 2, errLines.end()),
            (std::vector<std::string>{"0件の処理を実行しました", "tolvane-cli: 中止しました"}));
}

// The default number of files at once: half the processors, fewer when
// memory is short, never none.
TEST(DefaultParallelJobs, HalfTheProcessorsBoundedByMemory) {
  const int half = std::max(1, (UsableProcessors() + 1) / 2);
  constexpr uint64_t GiB = uint64_t(1) << 30;
  EXPECT_EQ(DefaultParallelJobs(DsdRate::kDsd64, Precision::kHigh, 1024 * GiB), half);
  EXPECT_EQ(DefaultParallelJobs(DsdRate::kDsd64, Precision::kHigh, 1), 1);
  // Half of what is available, at the rate's own figure per file.
  const uint64_t perFile = PerFileMemoryBytes(DsdRate::kDsd2048, Precision::kHigh);
  EXPECT_EQ(DefaultParallelJobs(DsdRate::kDsd2048, Precision::kHigh, 4 * perFile),
            std::min(half, 2));
  EXPECT_GT(PerFileMemoryBytes(DsdRate::kDsd2048, Precision::kHigh),
            PerFileMemoryBytes(DsdRate::kDsd64, Precision::kHigh));
  EXPECT_GE(DefaultParallelJobs(DsdRate::kDsd64, Precision::kHigh), 1);  // MemAvailable read
}

// The installed tree -------------------------------------------------------

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    // Every rule is in the default component; naming it makes cmake write
    // install_manifest_Unspecified.txt, so the build tree's
    // install_manifest.txt, a user's list for uninstalling, stays theirs.
    const ProcessResult r = RunProcess({TOLVANE_CMAKE, "--install", TOLVANE_BINARY_DIR,
                                        "--component", "Unspecified", "--prefix",
                                        (prefix_->path() / "pre fix").string()},
                                       prefix_->path());
    installed_ = r.exitCode == 0;
    installLog_ = r.out + r.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }
  static fs::path Prefix() { return prefix_->path() / "pre fix"; }

  static TempDir* prefix_;
  static bool installed_;
  static std::string installLog_;
};
TempDir* Installed::prefix_ = nullptr;
bool Installed::installed_ = false;
std::string Installed::installLog_;

TEST_F(Installed, HoldsTheProgramsTheSetTheEntryAndTheIcon) {
  for (const char* program : {"tolvane-cli", "tolvane-analyze"})
    EXPECT_EQ(access((Prefix() / "bin" / program).c_str(), X_OK), 0) << program;
#ifdef TOLVANE_WITH_UI
  EXPECT_EQ(access((Prefix() / "bin/tolvane").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_regular_file(Prefix() / "share/applications/tolvane.desktop"));
  EXPECT_TRUE(fs::is_regular_file(Prefix() / "share/icons/hicolor/64x64/apps/tolvane.png"));
#endif
  int shipped = 0;
  for (const auto& e : fs::directory_iterator(fs::path(TOLVANE_SOURCE_DIR) / "coefficients")) {
    if (e.path().extension() != ".dat") continue;
    ++shipped;
    const fs::path copy = Prefix() / "share/tolvane/coefficients" / e.path().filename();
    EXPECT_EQ(ReadText(copy), ReadText(e.path())) << copy;
  }
  EXPECT_GE(shipped, 3);
}

// Without -c, from a folder holding no coefficient file, the installed
// program reads the installed set (and says so in --help); a folder that
// holds coefficient files is read instead.
TEST_F(Installed, CliWithoutCoefficientFolderReadsTheInstalledSet) {
  const std::string cli = (Prefix() / "bin/tolvane-cli").string();
  const fs::path set = Prefix() / "share/tolvane/coefficients";
  TempDir empty;
  const ProcessResult help = RunProcess({cli, "--help"}, empty.path());
  EXPECT_NE(help.out.find("読まれます: " + set.string() + ")"), std::string::npos) << help.out;

  WriteTone(empty.path() / "src/tone.wav", 4410);
  const ProcessResult r = RunProcess({cli, "src/tone.wav"}, empty.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Dff d = ReadDff(empty.path() / "src/tone_DSD64.dff");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.sampleRate, 2822400u);

  // The working directory's own files come first: a broken FIR there is
  // what the run reads (and refuses), not the installed one.
  std::ofstream(empty.path() / "FIRFilter.dat") << "2\n0.5\n0.5\n";
  const ProcessResult own = RunProcess({cli, "-y", "src/tone.wav"}, empty.path());
  EXPECT_EQ(own.exitCode, 1);
  EXPECT_NE(own.err.find("./FIRFilter.dat"), std::string::npos) << own.err;
}

// The manual pages where man finds them by name under the prefix, the
// completions where bash-completion and zsh look, and --version naming the
// installed set.
TEST_F(Installed, HoldsTheManualPagesAndTheCompletions) {
  const std::string man = FindProgram("man");
  for (const std::string page : {"tolvane-cli", "tolvane-analyze"}) {
    SCOPED_TRACE(page);
    const fs::path installed = Prefix() / "share/man/man1" / (page + ".1");
    EXPECT_EQ(ReadText(installed), ReadText(fs::path(TOLVANE_BINARY_DIR) / "man" / (page + ".1")));
    EXPECT_EQ(ReadText(Prefix() / "share/bash-completion/completions" / page),
              ReadText(fs::path(TOLVANE_SOURCE_DIR) / "completions/bash" / page));
    EXPECT_EQ(ReadText(Prefix() / "share/zsh/site-functions" / ("_" + page)),
              ReadText(fs::path(TOLVANE_SOURCE_DIR) / "completions/zsh" / ("_" + page)));
    if (man.empty()) continue;
    const ProcessResult r = RunProcess(
        {man, "--warnings=w", "-E", "UTF-8", "-M", (Prefix() / "share/man").string(), page},
        Prefix());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string title = page + "(1)";
    std::transform(title.begin(), title.end(), title.begin(), ::toupper);
    EXPECT_EQ(r.out.rfind(title, 0), 0u) << r.out;
  }
  // bash-completion's own loader finds the installed file under the
  // prefix's data folder, as it does under /usr/local/share.
  const fs::path loader = "/usr/share/bash-completion/bash_completion";
  if (fs::exists(loader)) {
    const ProcessResult r = RunProcess(
        {"/usr/bin/env", "XDG_DATA_DIRS=" + (Prefix() / "share").string(),
         "BASH_COMPLETION_USER_DIR=" + (Prefix() / "no such folder").string(), "bash", "--norc",
         "--noprofile", "-c",
         "source " + loader.string() + " && __load_completion tolvane-cli && "
         "COMP_WORDS=(tolvane-cli -r DSD2) COMP_CWORD=2 && _tolvane_cli && echo \"${COMPREPLY[*]}\""},
        Prefix());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "DSD256 DSD2048\n") << r.err;
  }
  // The list a user uninstalls by is not this test's.
  EXPECT_EQ(ReadText(fs::path(TOLVANE_BINARY_DIR) / "install_manifest.txt").find("/pre fix/"),
            std::string::npos);
  const ProcessResult version = RunProcess({(Prefix() / "bin/tolvane-cli").string(), "--version"},
                                           Prefix());
  EXPECT_EQ(version.exitCode, 0) << version.err;
  ASSERT_EQ(Lines(version.out).size(), 2u) << version.out;
  EXPECT_EQ(Lines(version.out)[1],
            "係数ファイルのフォルダ: " + (Prefix() / "share/tolvane/coefficients").string());
}

#ifdef TOLVANE_WITH_UI
TEST_F(Installed, DesktopEntryValidates) {
  const std::string validate = FindProgram("desktop-file-validate");
  if (validate.empty())
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
  const ProcessResult r =
      RunProcess({validate, (Prefix() / "share/applications/tolvane.desktop").string()}, Prefix());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// What the desktop entry's Exec line starts: the installed window, which
// makes its per-user folder, seeds it with the installed set and runs
// there (offscreen: it stays up until it is ended).
TEST_F(Installed, DesktopEntryStartsTheWindowInItsSeededFolder) {
  const std::string entry = ReadText(Prefix() / "share/applications/tolvane.desktop");
  const std::size_t at = entry.find("\nExec=");
  ASSERT_NE(at, std::string::npos);
  std::string exec = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
  // The program is the first word, quoted because the prefix has a space.
  ASSERT_EQ(exec.front(), '"') << exec;
  const std::string program = exec.substr(1, exec.find('"', 1) - 1);
  EXPECT_EQ(program, (Prefix() / "bin/tolvane").string());
  EXPECT_NE(exec.find(" --user-folder %F"), std::string::npos) << exec;

  TempDir home;
  const fs::path work = home.path() / "data/tolvane";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TOLVANE_WORK_DIR", work.c_str(), 1);
  Child window;
  ASSERT_TRUE(window.Start({program, "--user-folder"}, home.path()));
  unsetenv("TOLVANE_WORK_DIR");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline && !window.Ended() &&
         !fs::exists(work / "NoiseShapingCoeff_DSD64.dat"))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& e : fs::directory_iterator(Prefix() / "share/tolvane/coefficients"))
    EXPECT_TRUE(fs::exists(work / e.path().filename())) << e.path().filename();
  // It works in the folder, and its window stays up there.
  const std::string cwd = "/proc/" + std::to_string(window.pid()) + "/cwd";
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline && !window.Ended() &&
         fs::read_symlink(cwd, ec) != work)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fs::read_symlink(cwd, ec), work);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(window.Ended()) << "the window did not stay up";
}
#endif

}  // namespace
}  // namespace tolvane::clitest
