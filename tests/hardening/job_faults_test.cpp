// Faults injected into real conversions (the engine's own stages, the small
// test coefficient set): a full disk at each stage, a read-only or missing
// output folder, a source that changes between the probe and the job, a
// coefficient file replaced by garbage between two jobs, and an abort in
// each stage. After every one of them: the job fails (or, for an abort
// during the writer, completes), no work file remains, no partial output
// remains, and a failure the user did not ask for is told to the user.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
// 2000 frames at 44.1 kHz, DSD16 (ratio 16) with the 63-tap test filter:
// block length 1024, so each channel work file holds 2048 doubles (16 KiB)
// and each 1-bit work file at least 2048 x 16 bytes (32 KiB).
constexpr uint64_t kFrames = 2000;
constexpr uint64_t kChannelFileBytes = 2048 * 8;
constexpr uint64_t kOutputBytes = kDsdiffHeaderBytes + 2 * kFrames * 16 / 8;

bool AnyTellContains(const FakeContext& ctx, const std::string& part,
                     const std::string& caption = "") {
  for (const auto& m : ctx.tells)
    if (m.text.find(part) != std::string::npos && (caption.empty() || m.caption == caption))
      return true;
  return false;
}

std::string TellsText(const FakeContext& ctx) {
  std::string s;
  for (const auto& m : ctx.tells) s += "[" + m.caption + "] " + m.text + "\n";
  return s.empty() ? "(no message)" : s;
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
    ctx.rateIndex = 0;  // DSD16
    ctx.precision = 0;
    ASSERT_TRUE(ProbeWav(source, info));
    ctx.SetRow(0, info);
  }

  // The job as the programs run it.
  bool Run() { return ConversionJob().Run(ctx, source, 0); }
  // With some stages wrapped.
  bool Run(const StageOperations& stages) { return ConversionJob(stages).Run(ctx, source, 0); }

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
  ASSERT_TRUE(Run()) << TellsText(ctx);
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
  EXPECT_TRUE(ctx.tells.empty()) << TellsText(ctx);
}

// Full disk, as a file-size limit of the process: a write past the limit
// fails (EFBIG). The limit is chosen so that the first file to hit it is
// the one named; the user must hear which file could not be written.
struct FullDiskCase {
  const char* name;
  int precision;
  uint64_t limit;       // bytes any one file may hold
  const char* suffix;   // the file that hits it first
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }


class FullDisk : public JobFaults, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, JobFailsCleansUpAndTells) {
  const FullDiskCase& c = GetParam();
  ctx.precision = c.precision;
  bool ok;
  {
    hardening::FileSizeLimit limit(c.limit);
    ASSERT_TRUE(limit.ok());
    ok = Run();
  }
  EXPECT_FALSE(ok);
  ExpectNothingLeft();
  EXPECT_TRUE(AnyTellContains(ctx, out + "/song" + c.suffix + kWriteFailure, kWriteFailureCaption))
      << "the user was not told which file could not be written; messages:\n"
      << TellsText(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, FullDisk,
    ::testing::Values(
        // The channel work files (16 KiB each) do not fit: the split fails.
        FullDiskCase{"SplitHigh", 0, kChannelFileBytes / 2, "_tmpL0"},
        // They fit, the 1-bit work files (32 KiB and more) do not.
        FullDiskCase{"HighPrecisionChannel", 0, kChannelFileBytes + 4096, "_tmpLDSD"},
        FullDiskCase{"LowPrecisionChannel", 1, kChannelFileBytes + 4096, "_tmpLDSD"}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk fills up while the writer runs: the writer stage is wrapped so
// that the output folder's file system (a tmpfs of its own) is filled to
// its last page just before the real writer starts.
std::string gFillFolder;
bool FillThenWrite(JobContext& ctx, std::FILE* l, std::FILE* r, std::FILE* o, int row) {
  if (!hardening::FillFileSystem(gFillFolder, "filler", 4096)) return false;
  return WriteDsdiff(ctx, l, r, o, row);
}

TEST_F(JobFaults, FullDiskDuringTheWriterRemovesThePartialOutputAndTells) {
  hardening::TinyTmpfs tmpfs(out, 8 << 20);
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                 << "); the writer's own tests cover a failing output stream";
  gFillFolder = out;
  StageOperations stages;
  stages.write = &FillThenWrite;
  const bool ok = Run(stages);
  fs::remove(out + "/filler");
  EXPECT_FALSE(ok);
  ExpectNothingLeft();
  EXPECT_TRUE(AnyTellContains(ctx, OutputPath() + kWriteFailure, kWriteFailureCaption))
      << "the user was not told; messages:\n" << TellsText(ctx);
}

TEST_F(JobFaults, ReadOnlyOutputFolderFailsAndTells) {
  ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
  bool ok;
  {
    hardening::ActAsNobody nobody;
    if (!nobody.effective()) GTEST_SKIP() << "cannot drop root privileges here";
    if (::access(source.c_str(), R_OK) != 0 || ::access(coeffs.c_str(), X_OK) != 0)
      GTEST_SKIP() << "the temporary folder is not reachable by an unprivileged user";
    ok = Run();
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{});
  EXPECT_TRUE(AnyTellContains(ctx, out + "/song_tmpL0" + kWriteFailure, kWriteFailureCaption))
      << TellsText(ctx);
}

TEST_F(JobFaults, OutputFolderWhoseParentIsMissingFailsAndTells) {
  const std::string missing = dir / "no/such/out";
  ctx.outputFolder = missing;
  EXPECT_FALSE(Run());
  EXPECT_FALSE(fs::exists(dir / "no"));
  ExpectNothingLeft();
  EXPECT_TRUE(AnyTellContains(ctx, missing + "/song_tmpL0" + kWriteFailure, kWriteFailureCaption))
      << TellsText(ctx);
}

TEST_F(JobFaults, SourceDeletedAfterTheProbeFailsAndTells) {
  fs::remove(source);
  EXPECT_FALSE(Run());
  ExpectNothingLeft();
  EXPECT_TRUE(AnyTellContains(ctx, source)) << "the user was not told; messages:\n"
                                            << TellsText(ctx);
}

TEST_F(JobFaults, SourceCutBeforeItsChunksFailsAndTells) {
  fs::resize_file(source, 20);  // inside the fmt chunk
  EXPECT_FALSE(Run());
  ExpectNothingLeft();
  EXPECT_TRUE(AnyTellContains(ctx, source)) << "the user was not told; messages:\n"
                                            << TellsText(ctx);
}

TEST_F(JobFaults, SourceCutInsideItsSamplesConvertsWithSilenceForTheRest) {
  fs::resize_file(source, 44 + 1000);  // 250 of the 2000 frames remain
  ASSERT_TRUE(Run()) << TellsText(ctx);
  // The row still says 2000 frames: the output has all of them.
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

// A coefficient file replaced by garbage between two jobs: the second job
// fails without touching the first one's output, and tells the user; once
// the file is good again, the next job converts.
struct GarbageCase {
  const char* name;
  const char* file;
  int precision;
  std::string garbage;
};
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }


class CoefficientGarbage : public JobFaults, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(CoefficientGarbage, SecondJobFailsFirstOutputUntouched) {
  const GarbageCase& c = GetParam();
  ctx.precision = c.precision;
  ASSERT_TRUE(Run()) << TellsText(ctx);
  const auto firstOutput = fs::file_size(OutputPath());
  const auto firstTime = fs::last_write_time(OutputPath());
  const std::string path = coeffs + "/" + c.file;
  const std::string good = path + ".good";
  fs::rename(path, good);
  { std::ofstream(path, std::ios::binary) << c.garbage; }

  ctx.tells.clear();
  ctx.questions.clear();
  EXPECT_FALSE(Run());
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), firstOutput);
  EXPECT_EQ(fs::last_write_time(OutputPath()), firstTime);
  EXPECT_TRUE(AnyTellContains(ctx, c.file)) << "the user was not told; messages:\n"
                                            << TellsText(ctx);

  fs::remove(path);
  fs::rename(good, path);
  EXPECT_TRUE(Run());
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
        GarbageCase{"FirBinary", kFirFileName, 0, kBinaryGarbage},
        GarbageCase{"FirEvenCount", kFirFileName, 0, "2\n0.5\n0.5\n"},
        GarbageCase{"FirShort", kFirFileName, 1, "63\n0.5\n"},
        GarbageCase{"NoiseShapingHigh", kNoiseShapingFileName, 0, kBinaryGarbage},
        GarbageCase{"NoiseShapingLow", kNoiseShapingFileName, 1, "2\n1\n0\n1\n2\n3\n"},
        GarbageCase{"NoiseShapingOrder13Low", kNoiseShapingFileName, 1, ZeroShaping(13)},
        GarbageCase{"IirBinary", kIirFileName, 1, kBinaryGarbage},
        GarbageCase{"IirSevenValues", kIirFileName, 1, "1\n\n1\n0\n0\n1\n0\n0\n0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Aborts. The stage wrappers mark which stage runs; the context's continue
// hook answers "stop" at the second look at the flag inside that stage, so
// the stage has really started before the abort arrives.
enum class Stage { None, Split, High, Low };
std::atomic<Stage> gRunning{Stage::None};
std::atomic<int> gLooksInside{0};

bool MarkedSplit(JobContext& ctx, const std::string& p, std::FILE* l, std::FILE* r, uint32_t k) {
  gRunning = Stage::Split;
  const bool ok = SplitChannels(ctx, p, l, r, k);
  gRunning = Stage::None;
  return ok;
}
bool MarkedHigh(JobContext& ctx, std::FILE* o, std::FILE* i, uint32_t k, omp_lock_t* lock) {
  gRunning = Stage::High;
  return ConvertChannelHighPrecision(ctx, o, i, k, lock);
}
bool MarkedLow(JobContext& ctx, std::FILE* o, std::FILE* i, uint32_t k) {
  gRunning = Stage::Low;
  return ConvertChannelLowPrecision(ctx, o, i, k);
}
bool AbortingWrite(JobContext& ctx, std::FILE* l, std::FILE* r, std::FILE* o, int row) {
  static_cast<FakeContext&>(ctx).mayContinue = false;
  return WriteDsdiff(ctx, l, r, o, row);
}

struct AbortCase {
  const char* name;
  int precision;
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
  EXPECT_FALSE(Run(stages));
  EXPECT_GE(gLooksInside.load(), 2) << "the abort never reached the stage";
  ExpectNothingLeft();
  // The user asked for it: no error message.
  EXPECT_TRUE(ctx.tells.empty()) << TellsText(ctx);
}

INSTANTIATE_TEST_SUITE_P(EachStage, AbortAt,
                         ::testing::Values(AbortCase{"SplitOfAnIntegerSource", 0, Stage::Split},
                                           AbortCase{"HighPrecision", 0, Stage::High},
                                           AbortCase{"LowPrecision", 1, Stage::Low}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobFaults, AbortDuringTheWriterCompletesTheJob) {
  StageOperations stages;
  stages.write = &AbortingWrite;
  EXPECT_TRUE(Run(stages));
  EXPECT_FALSE(ctx.mayContinue.load());
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

}  // namespace
}  // namespace tolvane
