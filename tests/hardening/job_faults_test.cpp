// Faults injected into real conversions (the engine's own stages, the small
// test coefficient set): a full disk at each stage, a read-only or missing
// output folder, a source that changes between the probe and the job, a
// coefficient file replaced by garbage or removed between two jobs or
// removed during one, and an abort in each stage. After every one of them: the job fails (or, for an abort
// during the writer, completes), no work file remains, no partial output
// remains, and a failure the user did not ask for comes back as a status
// that names the file and what went wrong, in the message a driver shows.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/batch.h"
#include "engine/coefficient_files.h"
#include "engine/conversion_job.h"
#include "engine/dsdiff_writer.h"
#include "engine/wav_input.h"
#include "engine/work_files.h"
#include "hardening/hardening_support.h"
#include "support/fake_context.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::DsdiffFilesBelow;
using hardening::FilesBelow;
using hardening::TempDir;
using hardening::WorkFilesBelow;
using testing::FakeContext;
namespace fs = std::filesystem;

constexpr const char* kWriteFailure = "に書き込めませんでした";
constexpr const char* kWriteFailureCaption = "DSDIFFファイル書き込み失敗";
constexpr const char* kCoefficientCaption = "係数ファイル読み込み失敗";
// 2000 frames at 44.1 kHz, DSD16 (ratio 16) with the 63-tap test filter:
// block length 1024, so each channel work file holds 2048 doubles (16 KiB)
// and each 1-bit work file at least 2048 x 16 bytes (32 KiB).
constexpr uint64_t kFrames = 2000;
constexpr uint64_t kChannelFileBytes = 2048 * 8;
constexpr uint64_t kOutputBytes = kDsdiffHeaderBytes + 2 * kFrames * 16 / 8;

// The failure as a driver shows it: the message's first line and caption,
// and that a reason follows on a second line.
void ExpectMessage(const Status& s, const std::string& firstLine, const std::string& caption) {
  const UserMessage m = MessageFor(s);
  EXPECT_EQ(FirstLine(m.text), firstLine) << s;
  EXPECT_EQ(m.caption, caption);
  EXPECT_FALSE(s.reason.empty()) << "no reason for " << s;
  EXPECT_EQ(AfterFirstLine(m.text), s.reason);
}

// One source, the test coefficients and an output folder in a temp dir.
class JobFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "src");
    fs::create_directories(coeffs);
    for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
      fs::copy_file(std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs/" + name, coeffs + "/" + name);
    source = dir / "src/song.wav";
    testing::WavSpec spec;  // 44100 Hz, 16-bit integer, stereo
    testing::WriteSineWav(source, spec, 997.0, 0.5, kFrames);
    fs::create_directories(out);
    ctx.outputFolder = out;
    ctx.coefficientFolder = coeffs;
    ctx.rate = DsdRate::kDsd16;
    ctx.precision = Precision::kHigh;
    ASSERT_TRUE(ProbeWav(source, info));
    ctx.SetRow(0, info);
  }

  // The row as both programs run it: the real stages, the job and the
  // batch's second clean-up.
  Status Run(const StageOperations& stages = {}) {
    const Status s = Batch(stages).ConvertRow(ctx, 0).status;
    EXPECT_TRUE(ctx.tells.empty()) << "the engine showed a message itself";
    return s;
  }

  std::string OutputPath() const { return out + "/song_DSD16.dff"; }

  // Nothing of the failed job may be left in the output folder.
  void ExpectNothingLeft() {
    EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(DsdiffFilesBelow(dir.path()), std::vector<std::string>{});
  }

  TempDir dir;
  std::string coeffs = dir / "coeffs";
  std::string out = dir / "out";
  std::string source;
  WavInfo info;
  FakeContext ctx;
};

TEST_F(JobFaults, BaselineConvertsAndLeavesOnlyTheOutput) {
  const Status s = Run();
  ASSERT_TRUE(s) << s;
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

// Full disk, as a file-size limit of the process: a write past the limit
// fails (EFBIG). The limit is chosen so that the files of one stage are the
// first to hit it; the user must hear which file could not be written (the
// first failure of the job: in the channels, either side's), and why.
struct FullDiskCase {
  const char* name;
  Precision precision;
  uint64_t limit;             // bytes any one file may hold
  const char* suffix;         // a file that hits it first
  const char* other = nullptr;  // the other one that may
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }


class FullDisk : public JobFaults, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, JobFailsCleansUpAndReports) {
  const FullDiskCase& c = GetParam();
  ctx.precision = c.precision;
  Status s;
  {
    hardening::FileSizeLimit limit(c.limit);
    ASSERT_TRUE(limit.ok());
    s = Run();
  }
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  ExpectNothingLeft();
  const std::string named =
      c.other && s.path == out + "/song" + c.other ? out + "/song" + c.other : out + "/song" + c.suffix;
  EXPECT_EQ(s.path, named);
  EXPECT_EQ(s.reason, "ファイルサイズの上限を超えました");
  ExpectMessage(s, named + kWriteFailure, kWriteFailureCaption);
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, FullDisk,
    ::testing::Values(
        // The channel work files (16 KiB each) do not fit: the split fails.
        FullDiskCase{"SplitHigh", Precision::kHigh, kChannelFileBytes / 2, "_tmpL0"},
        // They fit, the 1-bit work files (32 KiB and more) do not.
        FullDiskCase{"HighPrecisionChannel", Precision::kHigh, kChannelFileBytes + 4096,
                     "_tmpLDSD", "_tmpRDSD"},
        FullDiskCase{"LowPrecisionChannel", Precision::kLow, kChannelFileBytes + 4096,
                     "_tmpLDSD", "_tmpRDSD"}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk fills up while the writer runs: the writer stage is wrapped so
// that the output folder's file system (a tmpfs of its own) is filled to
// its last page just before the real writer starts.
std::string gFillFolder;
Status FillThenWrite(JobContext& ctx, std::FILE* l, std::FILE* r, std::FILE* o, int row) {
  if (!hardening::FillFileSystem(gFillFolder, "filler", 4096))
    return Failure(StatusCode::kInternal, gFillFolder, "the file system could not be filled");
  return WriteDsdiff(ctx, l, r, o, row);
}

TEST_F(JobFaults, FullDiskDuringTheWriterRemovesThePartialOutputAndReports) {
  hardening::TinyTmpfs tmpfs(out, 8 << 20);
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                 << "); the writer's own tests cover a failing output stream";
  gFillFolder = out;
  StageOperations stages;
  stages.write = &FillThenWrite;
  const Status s = Run(stages);
  fs::remove(out + "/filler");
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.step, Step::kWrite);
  ExpectNothingLeft();
  EXPECT_EQ(s.path, OutputPath());
  EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
  ExpectMessage(s, OutputPath() + kWriteFailure, kWriteFailureCaption);
}

TEST_F(JobFaults, ReadOnlyOutputFolderFailsAndReports) {
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
  Status s;
  {
    hardening::ActAsNobody nobody;
    if (!nobody.effective()) GTEST_SKIP() << "cannot drop root privileges here";
    if (::access(source.c_str(), R_OK) != 0 || ::access(coeffs.c_str(), X_OK) != 0)
      GTEST_SKIP() << "the temporary folder is not reachable by an unprivileged user";
    s = Run();
  }
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{});
  EXPECT_EQ(s.path, out + "/song_tmpL0");
  ExpectMessage(s, out + "/song_tmpL0" + kWriteFailure, kWriteFailureCaption);
}

// Reported once, naming the folder, not as failures to write the work files
// that would have been in it.
TEST_F(JobFaults, OutputFolderWhoseParentIsMissingIsNamed) {
  const std::string missing = dir / "no/such/out";
  ctx.outputFolder = missing;
  const Status s = Run();
  EXPECT_EQ(s.code, StatusCode::kFolderNotCreated) << s;
  EXPECT_FALSE(fs::exists(dir / "no"));
  ExpectNothingLeft();
  EXPECT_EQ(s.path, missing);
  ExpectMessage(s, missing + "を作成できませんでした", kWriteFailureCaption);
  EXPECT_EQ(MessageFor(s).text.find("_tmp"), std::string::npos);
}

TEST_F(JobFaults, SourceDeletedAfterTheProbeFailsAndReports) {
  fs::remove(source);
  const Status s = Run();
  EXPECT_EQ(s.code, StatusCode::kSourceUnreadable) << s;
  EXPECT_EQ(s.step, Step::kSplit);
  ExpectNothingLeft();
  EXPECT_EQ(s.path, source);
  ExpectMessage(s, source + "を読み込めませんでした", "wavファイル読み込み失敗");
}

TEST_F(JobFaults, SourceCutBeforeItsChunksIsRefused) {
  fs::resize_file(source, 20);  // inside the fmt chunk
  const Status s = Run();
  EXPECT_EQ(s.code, StatusCode::kSourceRefused) << s;
  EXPECT_EQ(s.step, Step::kSplit);
  ExpectNothingLeft();
  EXPECT_EQ(s.path, source);
  ExpectMessage(s, source + "はwavファイルではありません", "wavファイル読み込み失敗");
}

TEST_F(JobFaults, SourceCutInsideItsSamplesConvertsWithSilenceForTheRest) {
  fs::resize_file(source, 44 + 1000);  // 250 of the 2000 frames remain
  const Status s = Run();
  ASSERT_TRUE(s) << s;
  // The row still says 2000 frames: the output has all of them.
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

// A coefficient file replaced by garbage, or removed, between two jobs: the
// second job fails in its check, before any file is made, without touching
// the first one's output, and its status names the file; once the file is
// good again, the next job converts.
struct CoefficientCase {
  const char* name;
  const char* file;
  Precision precision;
  bool removed;         // removed instead of replaced
  std::string garbage;  // its new content otherwise
  std::string reason;   // the reason the status gives
};
void PrintTo(const CoefficientCase& c, std::ostream* os) { *os << c.name; }

class CoefficientGarbage : public JobFaults,
                           public ::testing::WithParamInterface<CoefficientCase> {};

TEST_P(CoefficientGarbage, SecondJobFailsFirstOutputUntouched) {
  const CoefficientCase& c = GetParam();
  ctx.precision = c.precision;
  Status s = Run();
  ASSERT_TRUE(s) << s;
  const auto firstOutput = fs::file_size(OutputPath());
  const auto firstTime = fs::last_write_time(OutputPath());
  const std::string path = coeffs + "/" + c.file;
  const std::string good = path + ".good";
  fs::rename(path, good);
  if (!c.removed) std::ofstream(path, std::ios::binary) << c.garbage;

  ctx.questions.clear();
  s = Run();
  EXPECT_EQ(s.code, c.removed ? StatusCode::kCoefficientNotOpened
                              : StatusCode::kCoefficientMalformed)
      << s;
  EXPECT_EQ(s.step, Step::kCheck);
  EXPECT_EQ(s.path, path);
  EXPECT_EQ(s.reason, c.reason);
  const UserMessage m = MessageFor(s);
  EXPECT_EQ(FirstLine(m.text), path + (c.removed ? "を開けませんでした" : "の形式が正しくありません"));
  EXPECT_EQ(m.caption, kCoefficientCaption);
  EXPECT_TRUE(ctx.questions.empty()) << "no file was touched, so none was asked about";
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), firstOutput);
  EXPECT_EQ(fs::last_write_time(OutputPath()), firstTime);

  fs::remove(path);
  fs::rename(good, path);
  s = Run();
  EXPECT_TRUE(s) << s;
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
}

// A well-formed noise-shaping file of the given order, every value 0.0:
// fine for the high-precision path, above the low-precision limit of 12.
std::string ZeroShaping(int order) {
  std::string s = std::to_string(order) + "\n";
  for (int section = 0; section < 2; ++section) {
    if (section == 1) s += "0\n";
    for (int i = 0; i < order; ++i) s += "0.0\n";
  }
  return s;
}

const std::string kBinaryGarbage("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n\n\r\x80", 16);

INSTANTIATE_TEST_SUITE_P(
    EachFile, CoefficientGarbage,
    ::testing::Values(
        CoefficientCase{"FirBinary", kFirFileName, Precision::kHigh, false, kBinaryGarbage, ""},
        CoefficientCase{"FirEvenCount", kFirFileName, Precision::kHigh, false, "2\n0.5\n0.5\n", ""},
        CoefficientCase{"FirShort", kFirFileName, Precision::kLow, false, "63\n0.5\n", ""},
        CoefficientCase{"NoiseShapingHigh", kNoiseShapingFileName, Precision::kHigh, false,
                        kBinaryGarbage, ""},
        CoefficientCase{"NoiseShapingLow", kNoiseShapingFileName, Precision::kLow, false,
                        "2\n1\n0\n1\n2\n3\n", ""},
        CoefficientCase{"NoiseShapingOrder13Low", kNoiseShapingFileName, Precision::kLow, false,
                        ZeroShaping(13), "低精度では次数は12までです"},
        CoefficientCase{"IirBinary", kIirFileName, Precision::kLow, false, kBinaryGarbage, ""},
        CoefficientCase{"IirSevenValues", kIirFileName, Precision::kLow, false,
                        "1\n\n1\n0\n0\n1\n0\n0\n0\n", ""},
        CoefficientCase{"FirRemoved", kFirFileName, Precision::kHigh, true, "", ""},
        CoefficientCase{"NoiseShapingRemovedHigh", kNoiseShapingFileName, Precision::kHigh, true,
                        "", ""},
        CoefficientCase{"NoiseShapingRemovedLow", kNoiseShapingFileName, Precision::kLow, true,
                        "", ""},
        CoefficientCase{"IirRemoved", kIirFileName, Precision::kLow, true, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A coefficient file removed during a job, after its check (here once the
// split is done): the channel that reads it fails naming the file, the
// other channel stops, and nothing of the job is left. The process goes on;
// what the user sees, and whether the run ends, is the driver's choice.
struct RemovedCase {
  const char* name;
  const char* file;
  Precision precision;
};
void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.name; }

std::string gRemoveAfterSplit;
Status SplitThenRemove(JobContext& ctx, const std::string& p, std::FILE* l, std::FILE* r,
                       uint32_t k) {
  const Status s = SplitChannels(ctx, p, l, r, k);
  fs::remove(gRemoveAfterSplit);
  return s;
}

class CoefficientRemovedDuringTheJob : public JobFaults,
                                       public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(CoefficientRemovedDuringTheJob, ChannelFailsNamingTheFile) {
  const RemovedCase& c = GetParam();
  ctx.precision = c.precision;
  gRemoveAfterSplit = coeffs + "/" + c.file;
  StageOperations stages;
  stages.split = &SplitThenRemove;
  const Status s = Run(stages);
  EXPECT_EQ(s.code, StatusCode::kCoefficientNotOpened) << s;
  EXPECT_EQ(s.step, Step::kChannel);
  EXPECT_EQ(s.path, gRemoveAfterSplit);
  EXPECT_EQ(MessageFor(s).text, gRemoveAfterSplit + "を開けませんでした");
  EXPECT_EQ(MessageFor(s).caption, kCoefficientCaption);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    EachFileItsChannelsRead, CoefficientRemovedDuringTheJob,
    ::testing::Values(RemovedCase{"FirHigh", kFirFileName, Precision::kHigh},
                      RemovedCase{"NoiseShapingHigh", kNoiseShapingFileName, Precision::kHigh},
                      RemovedCase{"NoiseShapingLow", kNoiseShapingFileName, Precision::kLow},
                      RemovedCase{"IirLow", kIirFileName, Precision::kLow}),
    [](const auto& info) { return std::string(info.param.name); });

// Aborts. The stage wrappers mark which stage runs; the context's continue
// hook answers "stop" at the second look at the flag inside that stage, so
// the stage has really started before the abort arrives.
enum class Stage { None, Split, High, Low };
std::atomic<Stage> gRunning{Stage::None};
std::atomic<int> gLooksInside{0};

Status MarkedSplit(JobContext& ctx, const std::string& p, std::FILE* l, std::FILE* r,
                   uint32_t k) {
  gRunning = Stage::Split;
  const Status s = SplitChannels(ctx, p, l, r, k);
  gRunning = Stage::None;
  return s;
}
Status MarkedHigh(JobContext& ctx, const ChannelTask& task) {
  gRunning = Stage::High;
  return ConvertChannelHighPrecision(ctx, task);
}
Status MarkedLow(JobContext& ctx, const ChannelTask& task) {
  gRunning = Stage::Low;
  return ConvertChannelLowPrecision(ctx, task);
}
Status AbortingWrite(JobContext& ctx, std::FILE* l, std::FILE* r, std::FILE* o, int row) {
  static_cast<FakeContext&>(ctx).mayContinue = false;
  return WriteDsdiff(ctx, l, r, o, row);
}

struct AbortCase {
  const char* name;
  Precision precision;
  Stage stage;
};
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }


class AbortAt : public JobFaults, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortAt, StageStopsAndNothingIsLeft) {
  const AbortCase& c = GetParam();
  ctx.precision = c.precision;
  gRunning = Stage::None;
  gLooksInside = 0;
  ctx.continueHook = [&] { return !(gRunning == c.stage && ++gLooksInside >= 2); };
  StageOperations stages;
  stages.split = &MarkedSplit;
  stages.high = &MarkedHigh;
  stages.low = &MarkedLow;
  const Status s = Run(stages);
  EXPECT_EQ(s.code, StatusCode::kAborted) << s;
  EXPECT_GE(gLooksInside.load(), 2) << "the abort never reached the stage";
  ExpectNothingLeft();
  // The user asked for it: nothing to show.
  EXPECT_TRUE(s.silent());
  EXPECT_TRUE(MessageFor(s).text.empty());
}

INSTANTIATE_TEST_SUITE_P(EachStage, AbortAt,
                         ::testing::Values(
                             AbortCase{"SplitOfAnIntegerSource", Precision::kHigh, Stage::Split},
                             AbortCase{"HighPrecision", Precision::kHigh, Stage::High},
                             AbortCase{"LowPrecision", Precision::kLow, Stage::Low}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobFaults, AbortDuringTheWriterCompletesTheJob) {
  StageOperations stages;
  stages.write = &AbortingWrite;
  const Status s = Run(stages);
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(ctx.mayContinue.load());
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

}  // namespace
}  // namespace tolvane
