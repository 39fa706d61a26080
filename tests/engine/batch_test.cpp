// The batch layer both drivers run on: which files dropped or named paths
// give, in which order, and the conversion of one row: the output it names,
// the set of kept files, and the outputs the run made itself, which no
// other row of the run may replace.
#include "engine/batch/batch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_context.h"
#include "support/temp_dir_test.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testing::NamesIn;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

// Every test in a fresh temporary folder that is also the working
// directory, so relative paths are short and known.
class BatchTest : public testing::InTempDirTest {
 protected:
  BatchTest() : InTempDirTest("tolvane-batch") {}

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

  const fs::path tmp_ = temp_.path();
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

// WAV by its two exact extensions; the other kinds by theirs in any case.
TEST(SourceFileNames, WavExactlyOtherKindsInAnyCase) {
  for (const char* name : {"a.wav", "a.WAV", ".wav", "a.b.wav", "ä.wav", "a.flac", "a.FLAC",
                           "a.Mp3", "a.aiff", "a.ogg", "a.opus", "a.m4a", "a.MP4", "a.Alac",
                           "a.wv", "a.APE", "a.tta", "a.wma", "a.dsf", "a.DFF"})
    EXPECT_TRUE(IsSourceFileName(name)) << name;
  for (const char* name : {"a.Wav", "a.wAV", "a.wav.bak", "wav", "a.wave", "a.", "", "a.m4v",
                           "a.flac.txt", "flac", "a.dsd", "a.dff.part", "dsf"})
    EXPECT_FALSE(IsSourceFileName(name)) << name;
}

TEST(DoneCount, CountFollowedByTheText) {
  EXPECT_EQ(DoneCountText(0), "0件の処理を実行しました");
  EXPECT_EQ(DoneCountText(1), "1件の処理を実行しました");
  EXPECT_EQ(DoneCountText(125), "125件の処理を実行しました");
}

// Stage doubles: a split that writes two doubles per channel (the first
// one set by the source's name, so outputs of two sources differ),
// channels that write one byte per value and report a limited sample, a
// writer that copies both streams.
Status Split(JobContext&, const SourceInfo& info, std::FILE* l, std::FILE* r) {
  const std::string& source = info.path;
  const double v[2] = {source.find("CD2") != std::string::npos ? -0.5 : 0.5, -0.5};
  std::fwrite(v, sizeof v, 1, l);
  std::fwrite(v, sizeof v, 1, r);
  return OkStatus();
}
Status Channel(JobContext&, const ChannelTask& task) {
  for (double v; std::fread(&v, sizeof v, 1, task.channelIn) == 1;)
    std::fputc(v >= 0 ? 1 : 0, task.oneBitOut);
  if (task.report) task.report->limitedSamples = 1;
  return OkStatus();
}
Status Write(OutputFormat, const DsdiffLayout&, std::FILE* l, std::FILE* r, std::FILE* out,
             const std::vector<uint8_t>&) {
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
  stages.tag = nullptr;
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
    SetRate(44100);
  }
  void SetRate(uint32_t rate) {
    ctx_.SetRow(kRow, testing::TestSource("/Music/song.wav", rate, SampleFormat::kInt16, 2));
  }
  std::string Path(const std::string& suffix) const { return out_.string() + "/song" + suffix; }

  static constexpr int kRow = 2;
  fs::path out_;
  FakeContext ctx_;
};

TEST_F(BatchRowTest, ConvertedRowGivesTheOutputPathAndTheReport) {
  Batch batch(Doubles());
  const RowResult r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  ASSERT_TRUE(r.status) << r.status;
  EXPECT_EQ(r.outputPath, Path("_DSD64.dff"));
  EXPECT_EQ(r.report.limitedSamples, 2u);  // one per channel
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  ctx_.rate = DsdRate::kDsd2048;
  EXPECT_EQ(batch.ConvertRow(ctx_, ctx_.Spec(kRow)).outputPath, Path("_DSD2048.dff"));
}

// The work-file clock is the batch's: a window program that runs for days
// starts a batch per run, and each clears what runs killed before it began
// left behind (here a file last written after this process started), while
// a file written since the batch began may be another run's and stays.
TEST_F(BatchRowTest, EachBatchClearsLeftoversOlderThanItself) {
  fs::create_directories(out_);
  const fs::path killed = out_ / "song_tmpL0.tolvane~killed";
  std::ofstream(killed) << "LEFT BY A KILLED RUN";
  fs::last_write_time(killed, fs::file_time_type::clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Batch batch(Doubles());
  const fs::path another = out_ / "song_tmpR0.tolvane~newer1";
  std::ofstream(another) << "ANOTHER RUN'S";
  fs::last_write_time(another, batch.started() + std::chrono::seconds(1));
  const RowResult r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  ASSERT_TRUE(r.status) << r.status;
  EXPECT_EQ(NamesIn(out_),
            (std::set<std::string>{"song_DSD64.dff", "song_tmpR0.tolvane~newer1"}));

  // A row skipped rather than converted is cleared the same way.
  std::ofstream(killed) << "LEFT BY A KILLED RUN";
  fs::last_write_time(killed, fs::file_time_type::clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Batch next(Doubles());
  EXPECT_EQ(RemoveRowLeftovers(ctx_.Spec(kRow), next.started()), 1);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(another));
}

// A job that fails leaves no file of its own, and the row reports the
// job's failure and no output.
TEST_F(BatchRowTest, FailedRowLeavesNothingAndNoOutputPath) {
  Batch batch(Doubles());
  fs::create_directories(out_);
  SetRate(22050);  // no ratio: fails before any file
  RowResult r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings) << r.status;
  EXPECT_TRUE(r.outputPath.empty());
  EXPECT_TRUE(NamesIn(out_).empty());

  StageOperations failing = Doubles();
  failing.write = [](OutputFormat, const DsdiffLayout&, std::FILE*, std::FILE*, std::FILE*,
                     const std::vector<uint8_t>&) {
    return Failure(StatusCode::kWriteFailed, {}, "writer double");
  };
  Batch second(failing);
  SetRate(44100);
  r = second.ConvertRow(ctx_, ctx_.Spec(kRow));
  EXPECT_EQ(r.status.code, StatusCode::kWriteFailed) << r.status;
  EXPECT_TRUE(r.outputPath.empty());
  EXPECT_TRUE(NamesIn(out_).empty());
  EXPECT_TRUE(ctx_.questions.empty());
}

// An existing output the user keeps is the user's for the rest of the
// batch: a later row that fails before it asks leaves it, and it is
// replaced only once the user accepts.
TEST_F(BatchRowTest, OutputTheUserKeepsSurvivesTheBatchUntilAccepted) {
  fs::create_directories(out_);
  std::ofstream(Path("_DSD64.dff")) << "MINE";
  Batch batch(Doubles());
  ctx_.answers = {false};
  RowResult r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  EXPECT_EQ(r.status.code, StatusCode::kDeclined);
  EXPECT_EQ(r.status.path, Path("_DSD64.dff"));
  EXPECT_TRUE(batch.kept().Contains(Path("_DSD64.dff")));
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});

  // The next row fails before it asks (its rate gives no ratio): the kept
  // file still stays.
  SetRate(22050);
  r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings);
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  std::ifstream kept(Path("_DSD64.dff"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "MINE");

  // Accepted now: converted.
  SetRate(44100);
  ctx_.answers = {true};
  r = batch.ConvertRow(ctx_, ctx_.Spec(kRow));
  EXPECT_TRUE(r.status) << r.status;
  EXPECT_FALSE(batch.kept().Contains(Path("_DSD64.dff")));
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ctx_.questions.size(), 2u);
}

// Two sources of the same base name in one run (album/CD1/01.wav and
// album/CD2/01.wav into one folder): the run never replaces an output it
// made itself; the second is refused with its message, and the first
// source's output stays. The name is the run's only once a row made it: a
// row that failed leaves it free.
TEST_F(BatchRowTest, SecondSourceOfTheSameNameIsRefused) {
  const std::string cd1 = "/album/CD1/01.wav", cd2 = "/album/CD2/01.wav";
  const std::string output = out_.string() + "/01_DSD64.dff";
  ctx_.SetRow(0, testing::TestSource(cd1, 44100, SampleFormat::kInt16, 2));
  ctx_.SetRow(1, testing::TestSource(cd2, 44100, SampleFormat::kInt16, 2));
  Batch batch(Doubles());
  const RowResult first = batch.ConvertRow(ctx_, ctx_.Spec(0));
  ASSERT_TRUE(first.status) << first.status;
  EXPECT_EQ(first.outputPath, output);
  std::ifstream in(output, std::ios::binary);
  const std::string firstBytes(std::istreambuf_iterator<char>(in), {});

  const RowResult second = batch.ConvertRow(ctx_, ctx_.Spec(1));
  EXPECT_EQ(second.status.code, StatusCode::kOutputTaken) << second.status;
  EXPECT_EQ(second.status.step, Step::kCheck);
  EXPECT_EQ(second.status.path, output);
  EXPECT_TRUE(second.outputPath.empty());
  const UserMessage m = MessageFor(second.status);
  EXPECT_EQ(m.text, output +
                        "はこの実行で別のソースからすでに書き出されています "
                        "(同じ名前のソースは別のフォルダに出力してください)\n" +
                        cd2);
  EXPECT_EQ(m.caption, "DSDIFFファイル書き込み失敗");
  EXPECT_TRUE(ctx_.questions.empty()) << "refused before any question";
  std::ifstream again(output, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), firstBytes);
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"01_DSD64.dff"});
  // The same row once more in the same run: refused as well.
  EXPECT_EQ(batch.ConvertRow(ctx_, ctx_.Spec(0)).status.code, StatusCode::kOutputTaken);
  // Another rate is another output.
  ctx_.rate = DsdRate::kDsd128;
  EXPECT_TRUE(batch.ConvertRow(ctx_, ctx_.Spec(1)).status);

  // A row that failed does not take the name.
  StageOperations failing = Doubles();
  failing.write = [](OutputFormat, const DsdiffLayout&, std::FILE*, std::FILE*, std::FILE*,
                     const std::vector<uint8_t>&) {
    return Failure(StatusCode::kWriteFailed, {}, "writer double");
  };
  fs::remove_all(out_);
  ctx_.rate = DsdRate::kDsd64;
  Batch other(failing);
  EXPECT_EQ(other.ConvertRow(ctx_, ctx_.Spec(0)).status.code, StatusCode::kWriteFailed);
  EXPECT_EQ(other.ConvertRow(ctx_, ctx_.Spec(1)).status.code, StatusCode::kWriteFailed)
      << "refused although the first row made nothing";
}

}  // namespace
}  // namespace tolvane
