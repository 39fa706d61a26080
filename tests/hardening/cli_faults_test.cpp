// tolvane-cli against a crashing machine and a careless user: a SIGKILL in
// each stage of a job with an older output in place (the older output
// survives, no truncated file takes the final name, and an unattended
// rerun succeeds and removes what the killed run left), two runs on one
// source into one folder at the same time, two sources of the same name in
// one run, links planted under the work files' names, and a folder too
// small for the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "hardening/hardening_support.h"
#include "support/job_files.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::FilesBelow;
using hardening::Process;
using hardening::ProcessResult;
using hardening::ReadFile;
using hardening::RunProcess;
using hardening::TempDir;
using hardening::WorkFilesBelow;
using testing::HasRandomTail;
namespace fs = std::filesystem;

const std::string kOld = "FRM8 an older conversion the user keeps";

class CliFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(coeffs);
    for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
      fs::copy_file(std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs/" + name, coeffs + "/" + name);
  }

  std::string Source(const std::string& relative, double seconds, double freq = 997.0) {
    const std::string path = dir / relative;
    fs::create_directories(fs::path(path).parent_path());
    testing::WavSpec spec;
    testing::WriteSineWav(path, spec, freq, 0.5, uint64_t(seconds * 44100), 0.25);
    return path;
  }

  std::vector<std::string> Args(const std::string& out, const std::vector<std::string>& sources,
                                const char* precision = "high") const {
    std::vector<std::string> args = {TOLVANE_CLI_PATH, "-r", "DSD64", "-p", precision, "-c",
                                     coeffs, "-o", out, "-y"};
    args.insert(args.end(), sources.begin(), sources.end());
    return args;
  }

  // The bytes of a conversion of the source alone, into a folder of its own.
  std::string Alone(const std::string& source, const char* precision = "high") {
    const std::string out = dir / ("alone" + std::to_string(alone_++));
    const ProcessResult r = RunProcess(Args(out, {source}, precision), dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string base = fs::path(source).stem().string();
    return ReadFile(out + "/" + base + "_DSD64.dff");
  }

  TempDir dir;
  std::string coeffs = dir / "coeffs";
  int alone_ = 0;
};

enum class Stage { kSplit, kChannels, kWriter, kNone };

const char* StageName(Stage s) {
  switch (s) {
    case Stage::kSplit: return "split";
    case Stage::kChannels: return "channels";
    case Stage::kWriter: return "writer";
    case Stage::kNone: return "none";
  }
  return "?";
}

// The stage a job is in, from the files in its folder: the output under a
// temporary name means the writer, the 1-bit work files the channels, the
// channel work files alone the split.
Stage StageOf(const std::string& folder, const std::string& base) {
  bool channel = false, oneBit = false, output = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    channel = channel || HasRandomTail(name, base + "_tmpL0") || HasRandomTail(name, base + "_tmpR0");
    oneBit = oneBit || HasRandomTail(name, base + "_tmpLDSD") ||
             HasRandomTail(name, base + "_tmpRDSD");
    output = output || HasRandomTail(name, base + "_DSD64.dff");
  }
  if (output) return Stage::kWriter;
  if (oneBit) return Stage::kChannels;
  if (channel) return Stage::kSplit;
  return Stage::kNone;
}

// A SIGKILL in each stage, with an older output under the final name: the
// older output is there byte for byte and nothing else holds the final
// name; the killed run's files stay (nothing ran to remove them) until an
// unattended rerun, which converts, removes them (they are older than it
// and no running job holds them) and leaves only the new output, the bytes
// of a run alone.
TEST_F(CliFaults, KilledInEachStageTheOldOutputSurvivesAndARerunCleansUp) {
  // 6 s: a split of 4 MB of doubles, channels of a third of a second, a
  // writer of 4 MB and its fsync.
  const std::string source = Source("src/song.wav", 6.0);
  const std::string reference = Alone(source);
  ASSERT_FALSE(reference.empty());
  for (Stage stage : {Stage::kSplit, Stage::kChannels, Stage::kWriter}) {
    SCOPED_TRACE(StageName(stage));
    const std::string out = dir / (std::string("out-") + StageName(stage));
    const std::string final = out + "/song_DSD64.dff";
    Stage killedIn = Stage::kNone;
    // The kill lands in the stage seen a moment before; a few tries where
    // the job moved on in between.
    for (int attempt = 0; attempt < 5 && killedIn != stage; ++attempt) {
      fs::remove_all(out);
      fs::create_directories(out);
      std::ofstream(final, std::ios::binary) << kOld;
      Process cli;
      ASSERT_TRUE(cli.Start(Args(out, {source}), dir.path()));
      while (cli.Running() && StageOf(out, "song") != stage)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      kill(cli.pid(), SIGKILL);
      const ProcessResult r = cli.Wait();
      if (r.signal != SIGKILL) continue;  // it ended before the kill
      killedIn = StageOf(out, "song");
    }
    ASSERT_EQ(killedIn, stage) << "no kill landed in the stage";
    EXPECT_EQ(ReadFile(final), kOld);
    std::vector<std::string> leftovers;
    for (const std::string& name : FilesBelow(out))
      if (name != "song_DSD64.dff") leftovers.push_back(name);
    EXPECT_FALSE(leftovers.empty());
    for (const std::string& name : leftovers)
      EXPECT_TRUE(testing::IsJobFileName(name)) << "not a file of the job: " << name;

    const ProcessResult rerun = RunProcess(Args(out, {source}), dir.path());
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    // Asked about the older output only (answered by -y), never about a
    // work file.
    EXPECT_NE(rerun.err.find("上書き確認: " + final + "は既に存在します。上書きしますか？ はい (-y)"),
              std::string::npos)
        << rerun.err;
    EXPECT_EQ(rerun.err.find("_tmp"), std::string::npos) << rerun.err;
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD64.dff"});
    EXPECT_TRUE(ReadFile(final) == reference) << "the rerun's output is not the bytes of a run alone";
  }
}

// Two runs converting the same source into the same folder at the same
// time, both answering yes: each either writes exactly the bytes of a run
// alone or fails with a message; the final file is always a whole output,
// never a mixture, and no file of either run is left.
TEST_F(CliFaults, TwoRunsOnOneSourceAtOnceNeverMixTheirOutputs) {
  const std::string source = Source("src/song.wav", 3.0);
  for (const char* precision : {"high", "low"}) {
    SCOPED_TRACE(precision);
    const std::string reference = Alone(source, precision);
    ASSERT_FALSE(reference.empty());
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(trial);
      const std::string out = dir / (std::string("both-") + precision + std::to_string(trial));
      fs::create_directories(out);
      if (trial % 2 == 1) std::ofstream(out + "/song_DSD64.dff", std::ios::binary) << kOld;
      Process first, second;
      ASSERT_TRUE(first.Start(Args(out, {source}, precision), dir.path()));
      ASSERT_TRUE(second.Start(Args(out, {source}, precision), dir.path()));
      const ProcessResult a = first.Wait(), b = second.Wait();
      for (const ProcessResult* r : {&a, &b}) {
        EXPECT_EQ(r->signal, 0);
        EXPECT_TRUE(r->exitCode == 0 || r->exitCode == 1) << r->exitCode;
        if (r->exitCode == 1) {
          EXPECT_NE(r->err.find("tolvane-cli: 失敗: " + source), std::string::npos) << r->err;
        }
      }
      EXPECT_TRUE(a.exitCode == 0 || b.exitCode == 0) << a.err << b.err;
      EXPECT_TRUE(ReadFile(out + "/song_DSD64.dff") == reference)
          << "the final file is not the bytes of a run alone (exits " << a.exitCode << ", "
          << b.exitCode << ")";
      EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD64.dff"});
    }
  }
}

// Two sources of the same base name named in one run with one output
// folder (album/CD1/01.wav, album/CD2/01.wav) and -y: the second is
// refused with its message, the output is the first source's, and the
// count line counts one conversion and one failure.
TEST_F(CliFaults, SecondSourceOfTheSameNameIsRefusedNotWrittenOverTheFirst) {
  const std::string cd1 = Source("album/CD1/01.wav", 0.2, 997.0);
  const std::string cd2 = Source("album/CD2/01.wav", 0.2, 1503.0);
  const std::string first = Alone(cd1);
  ASSERT_NE(first, Alone(cd2)) << "the two sources must convert differently";
  const std::string out = dir / "out";
  const ProcessResult r = RunProcess(Args(out, {cd1, cd2}), dir.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string output = out + "/01_DSD64.dff";
  EXPECT_EQ(r.out, output + "\n");
  EXPECT_NE(r.err.find("\n1件の処理を実行しました（1件失敗）\n"), std::string::npos) << r.err;
  const std::string message = output +
                              "はこの実行で別のソースからすでに書き出されています "
                              "(同じ名前のソースは別のフォルダに出力してください)";
  EXPECT_NE(r.err.find("DSDIFFファイル書き込み失敗: " + message + "\n  " + cd2 + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tolvane-cli: 失敗: " + cd2 + ": " + message + " — " + cd2),
            std::string::npos)
      << r.err;
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"01_DSD64.dff"});
  EXPECT_TRUE(ReadFile(output) == first) << "the output is not the first source's";
}

// Links planted under the documented work-file names, one to a file
// outside the folder and one to nothing, and a run with -y: the run
// converts, the target is unchanged, nothing appears where the dangling
// link points, and the links stay.
TEST_F(CliFaults, PlantedLinksAreNeverFollowed) {
  const std::string source = Source("src/song.wav", 0.2);
  const std::string reference = Alone(source);
  const std::string out = dir / "out", elsewhere = dir / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/file", std::ios::binary) << "SOMEONE ELSE'S";
  fs::create_symlink(elsewhere + "/file", out + "/song_tmpL0");
  fs::create_symlink(elsewhere + "/nothing-here", out + "/song_tmpR0");
  const ProcessResult r = RunProcess(Args(out, {source}), dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(elsewhere + "/file"), "SOMEONE ELSE'S");
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere + "/nothing-here")));
  EXPECT_EQ(FilesBelow(elsewhere), std::vector<std::string>{"file"});
  EXPECT_TRUE(fs::is_symlink(out + "/song_tmpL0"));
  EXPECT_TRUE(fs::is_symlink(out + "/song_tmpR0"));
  EXPECT_TRUE(ReadFile(out + "/song_DSD64.dff") == reference);
  EXPECT_EQ(r.err.find("上書き確認"), std::string::npos) << "asked about a link: " << r.err;
}

// A folder that cannot hold the job (a small tmpfs) is refused before any
// work, the message naming both figures; nothing is made in it.
TEST_F(CliFaults, FolderTooSmallIsRefusedWithBothFigures) {
  const std::string source = Source("src/song.wav", 10.0);
  const std::string out = dir / "small";
  hardening::TinyTmpfs tmpfs(out, 2 << 20);
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                 << "), so no folder of a known small size";
  const ProcessResult r = RunProcess(Args(out, {source}), dir.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("\n0件の処理を実行しました（1件失敗）\n"), std::string::npos) << r.err;
  // 10 s at DSD64: channel files of 6.7 MiB, 1-bit files of 6.7 MiB.
  const std::regex figures("tolvane-cli: 失敗: " + source + ": " + out +
                           "に書き込めませんでした — ディスクの空き容量が足りません "
                           "\\(必要 14 MB, 空き 2 MB\\)");
  EXPECT_TRUE(std::regex_search(r.err, figures)) << r.err;
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Files of the user's beside the outputs, named like what a killed run of
// an older version left, or like backups of an output: none is ever
// removed or changed, on any path a run can take.
const char* const kUserNames[] = {
    "song_DSD64.dff.backup", "song_DSD64.dsf.orig01",  "song_DSD64.dff.bak001",
    "song_tmpL0.abc123",     "song_tmpRDSD.Zz9900",    "song_DSD64.dff.tolvane-abc123",
    "song_DSD64.dff.tolvane~", "song_DSD64.dff.Xtolvane~abc123",
};

void PlantUserFiles(const std::string& out) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : kUserNames) {
    std::ofstream(out + "/" + name, std::ios::binary) << "USER'S " << name;
    fs::last_write_time(out + "/" + name, old);
  }
}

void ExpectUserFilesKept(const std::string& out) {
  for (const char* name : kUserNames)
    EXPECT_EQ(ReadFile(out + "/" + name), std::string("USER'S ") + name) << name;
}

// -y over an existing output, -n converting, -n skipping, a kill and a
// resume with -n: the user's files stay byte for byte, and the resume
// removes the killed run's own files although it skips their source.
TEST_F(CliFaults, UserFilesNamedLikeLeftoversSurviveEveryPath) {
  const std::string source = Source("lib/A/song.wav", 4.0);
  const std::string out = dir / "out";
  const std::string mirrored = out + "/A";
  fs::create_directories(mirrored);
  PlantUserFiles(mirrored);
  auto args = [&](const char* answer) {
    return std::vector<std::string>{TOLVANE_CLI_PATH, "-r", "DSD64", "-c", coeffs,
                                    "-o", out, answer, dir / "lib/A"};
  };
  struct Step {
    const char* what;
    const char* answer;
  };
  for (const Step& step : {Step{"-n, converting", "-n"}, Step{"-y, replacing", "-y"},
                           Step{"-n, skipping", "-n"}}) {
    SCOPED_TRACE(step.what);
    const ProcessResult r = RunProcess(args(step.answer), dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectUserFilesKept(mirrored);
    EXPECT_TRUE(fs::exists(mirrored + "/song_DSD64.dff"));
  }

  // Killed while converting over the existing output, then resumed with -n.
  Process cli;
  ASSERT_TRUE(cli.Start(args("-y"), dir.path()));
  while (cli.Running() && StageOf(mirrored, "song") == Stage::kNone)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  kill(cli.pid(), SIGKILL);
  const ProcessResult killed = cli.Wait();
  ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before the kill";
  ASSERT_FALSE(WorkFilesBelow(mirrored).empty());
  ExpectUserFilesKept(mirrored);
  // The killed run's files are older than the resume, which only then can
  // tell them from another running job's.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const ProcessResult resumed = RunProcess(args("-n"), dir.path());
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  ExpectUserFilesKept(mirrored);
  std::vector<std::string> expected = {"song_DSD64.dff"};
  for (const char* name : kUserNames) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> left = FilesBelow(mirrored);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

// A program started with a standard stream closed: nothing it opens may take
// that descriptor, so every output is the bytes of a normal run and nothing
// the program prints lands in a file.
TEST_F(CliFaults, ClosedStandardStreamsNeverReceiveAWorkFile) {
  const std::string a = Source("src/a1.wav", 1.5), b = Source("src/a2.wav", 1.5, 440.0);
  const std::string refA = Alone(a), refB = Alone(b);
  ASSERT_FALSE(refA.empty());
  ASSERT_FALSE(refB.empty());
  for (const char* closing : {"2>&-", "2>&- >&-", "<&- 2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    const std::string out = dir / ("closed" + std::to_string(alone_++));
    std::vector<std::string> cli = Args(out, {a, b});
    cli.insert(cli.begin() + 1, {"-j", "2"});
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      std::string("exec \"$0\" \"$@\" ") + closing};
    shell.insert(shell.end(), cli.begin(), cli.end());
    const ProcessResult r = RunProcess(shell, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(ReadFile(out + "/a1_DSD64.dff") == refA);
    EXPECT_TRUE(ReadFile(out + "/a2_DSD64.dff") == refB);
    EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"a1_DSD64.dff", "a2_DSD64.dff"}));
  }
}

}  // namespace
}  // namespace tolvane
