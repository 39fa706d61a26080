// The batch layer both drivers run on: which files dropped or named paths
// give, in which order, and the conversion of one row with the batch's
// second clean-up and its set of kept files.
#include "engine/batch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/fake_context.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Every test in a fresh temporary folder that is also the working
// directory, so relative paths are short and known.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-batch-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = fs::canonical(tmpl);
    savedCwd_ = fs::current_path();
    fs::current_path(tmp_);
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // A tree with names whose byte order differs from a natural or
  // case-blind order, a folder named like a source, files the walk passes
  // over, and a link back up the tree.
  void MakeTree() {
    for (const char* f : {"src/b.wav", "src/a.wav", "src/B.WAV", "src/9.wav", "src/10.wav",
                          "src/c.Wav", "src/d.txt", "src/wav", "src/z.wav", "src/ä.wav",
                          "src/sub/e.wav", "src/sub/deeper/f.wav", "src/x.wav/g.wav"})
      Touch(tmp_ / f);
    fs::create_directory_symlink("..", tmp_ / "src/sub/loop");
  }

  fs::path tmp_, savedCwd_;
};

std::vector<std::string> Collected(SourceCollector::Paths form,
                                   const std::vector<std::string>& paths) {
  SourceCollector sources(form);
  for (const std::string& p : paths) sources.Add(p);
  return sources.files();
}

TEST_F(BatchTest, FolderIsWalkedDepthFirstInByteOrderOnce) {
  MakeTree();
  const std::vector<std::string> expected = {
      "src/10.wav",          "src/9.wav", "src/B.WAV",       "src/a.wav", "src/b.wav",
      "src/sub/deeper/f.wav", "src/sub/e.wav", "src/x.wav/g.wav", "src/z.wav", "src/ä.wav",
  };
  EXPECT_EQ(Collected(SourceCollector::Paths::kAsGiven, {"src"}), expected);
  // A trailing slash gives the same paths, not doubled slashes.
  EXPECT_EQ(Collected(SourceCollector::Paths::kAsGiven, {"src/"}), expected);
  // The same folder again, by another spelling or through the link, adds
  // nothing.
  EXPECT_EQ(Collected(SourceCollector::Paths::kAsGiven, {"src", "./src", "src/sub/loop"}),
            expected);
}

TEST_F(BatchTest, ConsolePathsAreAbsoluteAndNormalised) {
  MakeTree();
  const std::string src = tmp_.string() + "/src/";
  const std::vector<std::string> files = Collected(
      SourceCollector::Paths::kAbsolute, {"src/sub/deeper", "./src/../src/a.wav", src + "a.wav",
                                          "src//sub/e.wav", "src/sub/deeper/"});
  const std::vector<std::string> expected = {src + "sub/deeper/f.wav", src + "a.wav",
                                             src + "sub/e.wav"};
  EXPECT_EQ(files, expected);
}

// A path named directly is taken whatever it is, so the probe can say why
// it refuses it; only a folder's entries are chosen by their extension.
TEST_F(BatchTest, NamedFilesAreTakenAsTheyAre) {
  MakeTree();
  const std::vector<std::string> expected = {"src/c.Wav", "src/d.txt", "missing.wav", "src/wav"};
  EXPECT_EQ(Collected(SourceCollector::Paths::kAsGiven,
                      {"src/c.Wav", "src/d.txt", "missing.wav", "src/wav", "src/c.Wav"}),
            expected);
}

TEST(SourceFileNames, OnlyTheTwoExtensionsExactly) {
  for (const char* name : {"a.wav", "a.WAV", ".wav", "a.b.wav", "ä.wav"})
    EXPECT_TRUE(IsSourceFileName(name)) << name;
  for (const char* name : {"a.Wav", "a.wAV", "a.wav.bak", "wav", "a.wave", "a.", "", "a.flac"})
    EXPECT_FALSE(IsSourceFileName(name)) << name;
}

TEST(DoneCount, CountFollowedByTheText) {
  EXPECT_EQ(DoneCountText(0), "0件の処理を実行しました");
  EXPECT_EQ(DoneCountText(1), "1件の処理を実行しました");
  EXPECT_EQ(DoneCountText(125), "125件の処理を実行しました");
}

// Stage doubles: a split that writes two doubles per channel, channels
// that write one byte per value, a writer that copies both streams.
Status Split(JobContext&, const std::string&, std::FILE* l, std::FILE* r, uint32_t) {
  const double v[2] = {0.5, -0.5};
  std::fwrite(v, sizeof v, 1, l);
  std::fwrite(v, sizeof v, 1, r);
  return OkStatus();
}
Status Channel(JobContext&, const ChannelTask& task) {
  for (double v; std::fread(&v, sizeof v, 1, task.channelIn) == 1;)
    std::fputc(v >= 0 ? 1 : 0, task.oneBitOut);
  return OkStatus();
}
Status Write(JobContext&, std::FILE* l, std::FILE* r, std::FILE* out, int) {
  std::fseek(l, 0, SEEK_SET);
  std::fseek(r, 0, SEEK_SET);
  for (int a, b; (a = std::fgetc(l)) != EOF && (b = std::fgetc(r)) != EOF;) {
    std::fputc(a, out);
    std::fputc(b, out);
  }
  return OkStatus();
}
StageOperations Doubles() {
  StageOperations stages;
  stages.split = &Split;
  stages.high = &Channel;
  stages.low = &Channel;
  stages.write = &Write;
  stages.check = nullptr;
  stages.planAhead = nullptr;
  return stages;
}

class BatchRowTest : public BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    out_ = tmp_ / "out";
    ctx_.outputFolder = out_.string();
    ctx_.rate = DsdRate::kDsd64;
    SetRate("44100");
  }
  void SetRate(const std::string& rate) {
    ctx_.SetRow(kRow, WavInfo{"song", rate, "16bitInt", "/Music/song.wav", "8"});
  }
  std::string Path(const std::string& suffix) const { return out_.string() + "/song" + suffix; }

  static constexpr int kRow = 2;
  fs::path out_;
  FakeContext ctx_;
};

TEST_F(BatchRowTest, ConvertedRowGivesTheOutputPath) {
  Batch batch(Doubles());
  const RowResult r = batch.ConvertRow(ctx_, kRow);
  ASSERT_TRUE(r.status) << r.status;
  EXPECT_EQ(r.outputPath, Path("_DSD64.dff"));
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  ctx_.rate = DsdRate::kDsd2048;
  EXPECT_EQ(batch.ConvertRow(ctx_, kRow).outputPath, Path("_DSD2048.dff"));
}

// A job that fails before it makes any file (here the rate cell gives no
// ratio) leaves work files of an earlier run where they are; the row's
// second clean-up removes them, without a question, and the row reports the
// job's failure and no output.
TEST_F(BatchRowTest, SecondCleanUpRemovesWorkFilesTheJobLeft) {
  SetRate("22050");
  fs::create_directories(out_);
  for (const char* s : kWorkFileSuffixes) Touch(Path(s));
  KeptFiles kept;
  EXPECT_EQ(ConversionJob(kept, Doubles()).Run(ctx_, "/Music/song.wav", kRow).code,
            StatusCode::kInvalidSettings);
  EXPECT_EQ(Names(out_).size(), 4u) << "the job alone leaves them";

  Batch batch(Doubles());
  const RowResult r = batch.ConvertRow(ctx_, kRow);
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings) << r.status;
  EXPECT_TRUE(r.outputPath.empty());
  EXPECT_TRUE(Names(out_).empty());
  EXPECT_TRUE(ctx_.questions.empty());
}

// A leftover the user keeps is the user's for the rest of the batch: the
// job's clean-up and the row's second one leave it, for this row and the
// next, until the user accepts overwriting it.
TEST_F(BatchRowTest, FileTheUserKeepsSurvivesEveryCleanUpOfTheBatch) {
  fs::create_directories(out_);
  std::ofstream(Path("_tmpRDSD")) << "MINE";
  Batch batch(Doubles());
  ctx_.answers = {false};
  RowResult r = batch.ConvertRow(ctx_, kRow);
  EXPECT_EQ(r.status.code, StatusCode::kDeclined);
  EXPECT_EQ(r.status.path, Path("_tmpRDSD"));
  EXPECT_TRUE(batch.kept().Contains(Path("_tmpRDSD")));
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_tmpRDSD"});

  // The next row fails before it asks (its rate gives no ratio): the kept
  // file still stays.
  SetRate("22050");
  r = batch.ConvertRow(ctx_, kRow);
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_tmpRDSD"});

  // Accepted now: converted, and the file is the job's to remove.
  SetRate("44100");
  ctx_.answers = {true};
  r = batch.ConvertRow(ctx_, kRow);
  EXPECT_TRUE(r.status) << r.status;
  EXPECT_FALSE(batch.kept().Contains(Path("_tmpRDSD")));
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ctx_.questions.size(), 2u);
}

}  // namespace
}  // namespace tolvane
