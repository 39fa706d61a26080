// Faults injected into real conversions (the engine's own stages, the small
// test coefficient set), each with an older output of the same name in
// place: a full disk at each stage, no room for another file at each file
// the job makes, a target folder too small for the job, a read-only or
// missing output folder, a source that changes between the probe and the
// job, a coefficient file replaced by garbage or removed between two jobs
// or removed during one, links planted under the work files' names, and an
// abort in each stage. After every one of them: the job fails (or, for an
// abort during the writer, completes), no work file and no temporary output
// remains, the older output is there byte for byte, and a failure the user
// did not ask for comes back as a status that names the file and what went
// wrong, in the message a driver shows.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/batch/batch.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/conversion_job.h"
#include "engine/outputs/dsdiff_writer.h"
#include "engine/outputs/dsf_writer.h"
#include "engine/sources/wav_input.h"
#include "engine/outputs/output_writer.h"
#include "engine/sources/source_input.h"
#include "engine/job/work_files.h"
#include "hardening/hardening_support.h"
#include "support/fake_context.h"
#include "support/job_files.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::DsdiffFilesBelow;
using hardening::FilesBelow;
using hardening::TempDir;
using hardening::WorkFilesBelow;
using testing::FakeContext;
using testing::HasRandomTail;
namespace fs = std::filesystem;

constexpr const char* kWriteFailure = "に書き込めませんでした";
constexpr const char* kWriteFailureCaption = "DSDIFFファイル書き込み失敗";
constexpr const char* kCoefficientCaption = "係数ファイル読み込み失敗";
// 2000 frames at 44.1 kHz, DSD16 (ratio 16) with the 63-tap test filter:
// block length 1024, so each channel work file holds 2048 doubles (16 KiB)
// and each 1-bit work file the output's 32000 samples packed (4000 bytes).
constexpr uint64_t kFrames = 2000;
constexpr uint64_t kChannelFileBytes = 2048 * 8;
constexpr uint64_t kOutputBytes = kDsdiffHeaderBytes + 2 * kFrames * 16 / 8;
// An older output under the final name: it must survive every failure.
const std::string kOldOutput = "FRM8 an older conversion of this source";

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
    const Status s = Batch(stages).ConvertRow(ctx, ctx.Spec(0)).status;
    EXPECT_TRUE(ctx.tells.empty()) << "the engine showed a message itself";
    return s;
  }

  std::string OutputPath() const { return out + "/song_" + DsdRateName(ctx.rate) + ".dff"; }

  // A longer source (or another rate) for the cases whose files must have
  // other sizes; the row follows it.
  void UseSource(uint64_t frames) {
    testing::WavSpec spec;
    testing::WriteSineWav(source, spec, 997.0, 0.5, frames);
    ASSERT_TRUE(ProbeSource(source, info));
    ctx.SetRow(0, info);
  }

  void PlantOldOutput() {
    std::ofstream(OutputPath(), std::ios::binary) << kOldOutput;
  }

  // Nothing of the failed job may be left in the output folder.
  void ExpectNothingLeft() {
    EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(DsdiffFilesBelow(dir.path()), std::vector<std::string>{});
  }

  // Nothing of the failed job is left, and the older output is as it was.
  void ExpectOldOutputAlone() {
    EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{fs::path(OutputPath()).filename()});
    std::ifstream in(OutputPath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kOldOutput);
  }

  // Whether path is the file the job made under this documented name.
  bool IsJobFile(const std::string& path, const std::string& documented) const {
    return fs::path(path).parent_path() == fs::path(out) &&
           HasRandomTail(fs::path(path).filename().string(), documented);
  }

  TempDir dir;
  std::string coeffs = dir / "coeffs";
  std::string out = dir / "out";
  std::string source;
  SourceInfo info;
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
// first failure of the job: in the channels, either side's), and why. An
// older output of the same name survives each.
struct FullDiskCase {
  const char* name;
  Precision precision;
  DsdRate rate;
  uint64_t frames;
  uint64_t limit;             // bytes any one file may hold
  Step step;
  const char* suffix;         // the work file that hits it first (none: the output)
  const char* other = nullptr;  // the other one that may
};
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public JobFaults, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, JobFailsCleansUpAndReports) {
  const FullDiskCase& c = GetParam();
  ctx.precision = c.precision;
  ctx.rate = c.rate;
  if (c.frames != kFrames) UseSource(c.frames);
  PlantOldOutput();
  Status s;
  {
    hardening::FileSizeLimit limit(c.limit);
    ASSERT_TRUE(limit.ok());
    s = Run();
  }
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.step, c.step);
  ExpectOldOutputAlone();
  if (c.suffix == nullptr) {
    EXPECT_EQ(s.path, OutputPath());
  } else {
    EXPECT_TRUE(IsJobFile(s.path, std::string("song") + c.suffix) ||
                (c.other && IsJobFile(s.path, std::string("song") + c.other)))
        << s.path;
  }
  EXPECT_EQ(s.reason, "ファイルサイズの上限を超えました");
  ExpectMessage(s, s.path + kWriteFailure, kWriteFailureCaption);
}

// 100000 frames at DSD128: channel work files of 106496 doubles (852 KB),
// 1-bit work files of 1.6 MB, an output of 3.2 MB.
constexpr uint64_t kLongFrames = 100000;

INSTANTIATE_TEST_SUITE_P(
    EachStage, FullDisk,
    ::testing::Values(
        // The channel work files (16 KiB each) do not fit: the split fails.
        FullDiskCase{"SplitHigh", Precision::kHigh, DsdRate::kDsd16, kFrames,
                     kChannelFileBytes / 2, Step::kSplit, "_tmpL0", "_tmpR0"},
        FullDiskCase{"SplitLow", Precision::kLow, DsdRate::kDsd16, kFrames,
                     kChannelFileBytes / 2, Step::kSplit, "_tmpL0", "_tmpR0"},
        // They fit, the 1-bit work files do not.
        FullDiskCase{"HighPrecisionChannel", Precision::kHigh, DsdRate::kDsd128, kLongFrames,
                     1 << 20, Step::kChannel, "_tmpLDSD", "_tmpRDSD"},
        FullDiskCase{"LowPrecisionChannel", Precision::kLow, DsdRate::kDsd128, kLongFrames,
                     1 << 20, Step::kChannel, "_tmpLDSD", "_tmpRDSD"},
        // Every work file fits, the output does not.
        FullDiskCase{"WriterHigh", Precision::kHigh, DsdRate::kDsd128, kLongFrames, 2 << 20,
                     Step::kWrite, nullptr},
        FullDiskCase{"WriterLow", Precision::kLow, DsdRate::kDsd128, kLongFrames, 2 << 20,
                     Step::kWrite, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The disk fills up while the writer runs: the writer stage is wrapped so
// that the output folder's file system (a tmpfs of its own) is filled to
// its last page just before the real writer starts.
std::string gFillFolder;
Status FillThenWrite(OutputFormat format, const DsdiffLayout& layout, std::FILE* l, std::FILE* r,
                     std::FILE* o, const std::vector<uint8_t>& tag) {
  if (!hardening::FillFileSystem(gFillFolder, "filler", 4096))
    return Failure(StatusCode::kInternal, gFillFolder, "the file system could not be filled");
  return WriteOutput(format, layout, l, r, o, tag);
}

TEST_F(JobFaults, FullDiskDuringTheWriterLeavesTheOldOutputAndReports) {
  hardening::TinyTmpfs tmpfs(out, 8 << 20);
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                 << "); the file-size limit cases cover a failing writer";
  PlantOldOutput();
  gFillFolder = out;
  StageOperations stages;
  stages.write = &FillThenWrite;
  const Status s = Run(stages);
  fs::remove(out + "/filler");
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.step, Step::kWrite);
  ExpectOldOutputAlone();
  EXPECT_EQ(s.path, OutputPath());
  EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
  ExpectMessage(s, OutputPath() + kWriteFailure, kWriteFailureCaption);
}

// No room for another file in the output folder (a tmpfs with its inodes
// used up but for k): the file that cannot be made fails the job in its
// step, named by its documented path with the reason, and the older output
// stays. With two free, the channel files take them and a 1-bit file fails;
// by the output's turn the channel files are gone again.
TEST_F(JobFaults, NoRoomForAnotherFileAtEachFileTheJobMakes) {
  struct Case {
    int free;
    Step step;
    const char* names[2];
  };
  const Case cases[] = {
      {0, Step::kSplit, {"/song_tmpL0", "/song_tmpL0"}},
      {1, Step::kSplit, {"/song_tmpR0", "/song_tmpR0"}},
      {2, Step::kChannel, {"/song_tmpLDSD", "/song_tmpRDSD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    hardening::TinyTmpfs tmpfs(out, 8 << 20, 64);
    if (!tmpfs.mounted())
      GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error() << ")";
    PlantOldOutput();
    // Use up the inodes, then free k of them.
    std::vector<std::string> fillers;
    for (int i = 0;; ++i) {
      const std::string filler = out + "/filler" + std::to_string(i);
      std::FILE* f = std::fopen(filler.c_str(), "wb");
      if (f == nullptr) break;
      std::fclose(f);
      fillers.push_back(filler);
    }
    ASSERT_GE(fillers.size(), 3u);
    for (int k = 0; k < c.free; ++k) {
      fs::remove(fillers.back());
      fillers.pop_back();
    }
    const Status s = Run();
    for (const std::string& f : fillers) fs::remove(f);
    EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
    EXPECT_EQ(s.step, c.step);
    EXPECT_TRUE(s.path == out + c.names[0] || s.path == out + c.names[1]) << s.path;
    EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
    ExpectMessage(s, s.path + kWriteFailure, kWriteFailureCaption);
    ExpectOldOutputAlone();
  }
}

// A target folder that cannot hold what the job needs at its peak (the two
// channel work files with the two packed 1-bit files, or the 1-bit files
// with the output) is refused before any work, naming both figures; with a
// megabyte more than that, the job converts in it.
std::atomic<int> gSplits{0};
Status CountedSplit(JobContext& ctx, const SourceInfo& p, std::FILE* l, std::FILE* r) {
  ++gSplits;
  return SplitSource(ctx, p, l, r);
}

TEST_F(JobFaults, FolderTooSmallForTheJobIsRefusedBeforeAnyWork) {
  // 400000 frames at DSD64: channel files of the 400000 frames' doubles
  // each (6.1 MiB together), packed 1-bit files of 3.2 MB each, an output
  // of 6.4 MB.
  constexpr uint64_t frames = 400000;
  ctx.rate = DsdRate::kDsd64;
  UseSource(frames);
  const uint64_t values = frames;
  const uint64_t packed = frames * 64 / 8;
  const uint64_t needed = std::max(2 * 8 * values + 2 * packed,
                                   2 * packed + kDsdiffHeaderBytes + 2 * ((frames * 64 + 4) / 8));
  auto megabytes = [](uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
  StageOperations stages;
  stages.split = &CountedSplit;
  {
    hardening::TinyTmpfs tmpfs(out, needed - (1 << 20));
    if (!tmpfs.mounted())
      GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                   << "), so no folder of a known small size";
    struct statvfs st {};
    ASSERT_EQ(statvfs(out.c_str(), &st), 0);
    const uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
    gSplits = 0;
    const Status s = Run(stages);
    EXPECT_EQ(s.code, StatusCode::kNoSpace) << s;
    EXPECT_EQ(s.step, Step::kCheck);
    EXPECT_EQ(s.path, out);
    EXPECT_EQ(s.reason, "ディスクの空き容量が足りません (必要 " + megabytes(needed) +
                            " MB, 空き " + megabytes(free) + " MB)");
    ExpectMessage(s, out + kWriteFailure, kWriteFailureCaption);
    EXPECT_EQ(gSplits.load(), 0);
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{});
  }
  {
    hardening::TinyTmpfs tmpfs(out, needed + (1 << 20));
    ASSERT_TRUE(tmpfs.mounted()) << tmpfs.error();
    PlantOldOutput();
    const Status s = Run(stages);
    EXPECT_TRUE(s) << s;
    EXPECT_EQ(gSplits.load(), 1);
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(fs::file_size(OutputPath()), kDsdiffHeaderBytes + 2 * ((frames * 64 + 4) / 8));
  }
}

// A DSF output pads each channel to whole blocks of 4096 bytes, so a short
// source's DSF takes more disk than its DSDIFF would: the check counts the
// kind actually written. 100 frames at DSD16: 1-bit files of 200 bytes each,
// a DSF of 92 + 2 x 4096 bytes (the DSDIFF would be 564), in 8 KiB.
TEST_F(JobFaults, DsfOutputIsCountedWithItsBlocksBeforeAnyWork) {
  constexpr uint64_t frames = 100;
  ctx.rate = DsdRate::kDsd16;
  ctx.format = OutputFormat::kDsf;
  UseSource(frames);
  const uint64_t packed = 2 * ((frames * 16 + 7) / 8);
  const uint64_t channelPhase = 2 * 8 * frames + packed;
  const uint64_t dsfPhase = packed + kDsfHeaderBytes + 2 * kDsfBlockBytes;
  const uint64_t dsdiffPhase = packed + kDsdiffHeaderBytes + 2 * ((frames * 16 + 4) / 8);
  StageOperations stages;
  stages.split = &CountedSplit;
  hardening::TinyTmpfs tmpfs(out, 8192);
  if (!tmpfs.mounted())
    GTEST_SKIP() << "no tmpfs can be mounted here (" << tmpfs.error()
                 << "), so no folder of a known small size";
  struct statvfs st {};
  ASSERT_EQ(statvfs(out.c_str(), &st), 0);
  const uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
  // What the DSDIFF layout would have asked for fits; the DSF does not.
  ASSERT_GE(free, std::max(channelPhase, dsdiffPhase));
  ASSERT_LT(free, dsfPhase);
  gSplits = 0;
  const Status s = Run(stages);
  EXPECT_EQ(s.code, StatusCode::kNoSpace) << s;
  EXPECT_EQ(s.step, Step::kCheck);
  EXPECT_EQ(s.path, out);
  EXPECT_EQ(gSplits.load(), 0);
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{});
}

// The 1-bit work files hold eight samples per byte: each is ceil(n / 8)
// bytes, so the pair is n / 4 bytes where one byte per sample made it 2n;
// and the channel work files are gone before the output is written.
struct PackedSizes {
  std::vector<uint64_t> oneBit;             // after each channel's run
  std::vector<std::string> duringWrite;     // the folder while the writer runs
  std::vector<uint64_t> writerInputs;
};
PackedSizes gPacked;
std::mutex gPackedMutex;  // the two channels report at once
std::string gPackedFolder;
uint64_t SizeOf(std::FILE* f) {
  struct stat st {};
  std::fflush(f);
  return fstat(fileno(f), &st) == 0 ? uint64_t(st.st_size) : 0;
}
Status MeasuredHigh(JobContext& ctx, const ChannelTask& task) {
  const Status s = ConvertChannelHighPrecision(ctx, task);
  const uint64_t size = SizeOf(task.oneBitOut);
  std::lock_guard lock(gPackedMutex);
  gPacked.oneBit.push_back(size);
  return s;
}
Status MeasuredLow(JobContext& ctx, const ChannelTask& task) {
  const Status s = ConvertChannelLowPrecision(ctx, task);
  const uint64_t size = SizeOf(task.oneBitOut);
  std::lock_guard lock(gPackedMutex);
  gPacked.oneBit.push_back(size);
  return s;
}
Status MeasuredWrite(OutputFormat format, const DsdiffLayout& layout, std::FILE* l, std::FILE* r,
                     std::FILE* o, const std::vector<uint8_t>& tag) {
  gPacked.duringWrite = FilesBelow(gPackedFolder);
  gPacked.writerInputs = {SizeOf(l), SizeOf(r)};
  return WriteOutput(format, layout, l, r, o, tag);
}

TEST_F(JobFaults, OneBitWorkFilesHoldEightSamplesPerByte) {
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    for (DsdRate rate : {DsdRate::kDsd16, DsdRate::kDsd256}) {
      SCOPED_TRACE(DsdRateName(rate) + (precision == Precision::kHigh ? " high" : " low"));
      ctx.precision = precision;
      ctx.rate = rate;
      gPacked = {};
      gPackedFolder = out;
      StageOperations stages;
      stages.high = &MeasuredHigh;
      stages.low = &MeasuredLow;
      stages.write = &MeasuredWrite;
      const Status s = Run(stages);
      ASSERT_TRUE(s) << s;
      const uint64_t samples = kFrames * UpsamplingRatio(rate, 44100);
      EXPECT_EQ(gPacked.oneBit, (std::vector<uint64_t>{(samples + 7) / 8, (samples + 7) / 8}));
      EXPECT_EQ(gPacked.writerInputs, (std::vector<uint64_t>{(samples + 7) / 8, (samples + 7) / 8}));
      // While the writer runs: the two 1-bit files and the new output.
      ASSERT_EQ(gPacked.duringWrite.size(), 3u) << ::testing::PrintToString(gPacked.duringWrite);
      int oneBit = 0, output = 0;
      for (const std::string& name : gPacked.duringWrite) {
        oneBit += HasRandomTail(name, "song_tmpLDSD") || HasRandomTail(name, "song_tmpRDSD");
        output += HasRandomTail(name, "song_" + DsdRateName(rate) + ".dff");
      }
      EXPECT_EQ(oneBit, 2);
      EXPECT_EQ(output, 1);
      EXPECT_EQ(FilesBelow(out), std::vector<std::string>{fs::path(OutputPath()).filename()});
      fs::remove(OutputPath());
    }
  }
}

// The longest source name whose output name the file system takes (a base
// name of 245 bytes: "<base>_DSD64.dff" is 255, NAME_MAX) converts: the
// names of the job's own files must not be what makes it fail.
TEST_F(JobFaults, LongestNameWhoseOutputFitsConverts) {
  const std::string base(245, 'n');
  const std::string longSource = dir / ("src/" + base + ".wav");
  fs::copy_file(source, longSource);
  ASSERT_TRUE(ProbeSource(longSource, info));
  ctx.SetRow(0, info);
  ctx.rate = DsdRate::kDsd64;
  const std::string output = out + "/" + base + "_DSD64.dff";
  ASSERT_EQ(fs::path(output).filename().string().size(), 255u);
  const Status s = Run();
  EXPECT_TRUE(s) << s;
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{base + "_DSD64.dff"});
}

// Links planted under the documented work-file names, to a file outside the
// folder and to nothing: the job converts, the link's target is unchanged,
// nothing appears where the dangling link points, the links stay, and the
// job's own files carried random tails beside them.
TEST_F(JobFaults, PlantedLinksAreNeverFollowed) {
  const std::string elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string target = elsewhere + "/file";
  std::ofstream(target, std::ios::binary) << "SOMEONE ELSE'S";
  const std::string nowhere = elsewhere + "/nothing-here";
  fs::create_symlink(target, out + "/song_tmpL0");
  fs::create_symlink(nowhere, out + "/song_tmpR0");
  fs::create_symlink(target, out + "/song_tmpLDSD");
  fs::create_symlink(nowhere, out + "/song_tmpRDSD");
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    SCOPED_TRACE(precision == Precision::kHigh ? "high" : "low");
    ctx.precision = precision;
    KeptFiles kept;
    ConversionJob job(kept);
    const Status s = job.Run(ctx, ctx.Spec(0));
    ASSERT_TRUE(s) << s;
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "SOMEONE ELSE'S");
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_EQ(FilesBelow(elsewhere), std::vector<std::string>{"file"});
    for (const char* suffix : {"_tmpL0", "_tmpR0", "_tmpLDSD", "_tmpRDSD"})
      EXPECT_TRUE(fs::is_symlink(out + "/song" + suffix)) << suffix;
    ASSERT_EQ(job.WorkFilesMade().size(), 5u);
    for (const std::string& made : job.WorkFilesMade()) {
      const std::string name = fs::path(made).filename().string();
      EXPECT_TRUE(HasRandomTail(name, testing::DocumentedPart(name))) << name;
    }
    EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
  }
}

TEST_F(JobFaults, ReadOnlyOutputFolderFailsAndReports) {
  PlantOldOutput();
  ::chmod(OutputPath().c_str(), 0644);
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
  ExpectOldOutputAlone();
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
  PlantOldOutput();
  fs::remove(source);
  const Status s = Run();
  EXPECT_EQ(s.code, StatusCode::kSourceUnreadable) << s;
  EXPECT_EQ(s.step, Step::kSplit);
  ExpectOldOutputAlone();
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

// A source cut inside its samples after it was listed no longer holds the
// row's frames: the split refuses it as changed, it is never padded with
// silence, and the older output stays.
TEST_F(JobFaults, SourceCutInsideItsSamplesAfterTheProbeIsRefusedAsChanged) {
  PlantOldOutput();
  fs::resize_file(source, 44 + 1000);  // 250 of the 2000 frames remain
  const Status s = Run();
  EXPECT_EQ(s.code, StatusCode::kSourceUnreadable) << s;
  EXPECT_EQ(s.step, Step::kSplit);
  EXPECT_EQ(s.path, source);
  EXPECT_EQ(s.reason, "一覧に加えた後でファイルが変わりました");
  ExpectMessage(s, source + "を読み込めませんでした", "wavファイル読み込み失敗");
  ExpectOldOutputAlone();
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
Status SplitThenRemove(JobContext& ctx, const SourceInfo& p, std::FILE* l, std::FILE* r) {
  const Status s = SplitSource(ctx, p, l, r);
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
  PlantOldOutput();
  const Status s = Run(stages);
  EXPECT_EQ(s.code, StatusCode::kCoefficientNotOpened) << s;
  EXPECT_EQ(s.step, Step::kChannel);
  EXPECT_EQ(s.path, gRemoveAfterSplit);
  EXPECT_EQ(MessageFor(s).text, gRemoveAfterSplit + "を開けませんでした");
  EXPECT_EQ(MessageFor(s).caption, kCoefficientCaption);
  ExpectOldOutputAlone();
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

Status MarkedSplit(JobContext& ctx, const SourceInfo& p, std::FILE* l, std::FILE* r) {
  gRunning = Stage::Split;
  const Status s = SplitSource(ctx, p, l, r);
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
FakeContext* gWriterContext = nullptr;  // the context of the job AbortingWrite is in
Status AbortingWrite(OutputFormat format, const DsdiffLayout& layout, std::FILE* l, std::FILE* r,
                     std::FILE* o, const std::vector<uint8_t>& tag) {
  gWriterContext->mayContinue = false;
  return WriteOutput(format, layout, l, r, o, tag);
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
  PlantOldOutput();
  const Status s = Run(stages);
  EXPECT_EQ(s.code, StatusCode::kAborted) << s;
  EXPECT_GE(gLooksInside.load(), 2) << "the abort never reached the stage";
  ExpectOldOutputAlone();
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
  gWriterContext = &ctx;
  const Status s = Run(stages);
  gWriterContext = nullptr;
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(ctx.mayContinue.load());
  EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"song_DSD16.dff"});
  EXPECT_EQ(fs::file_size(OutputPath()), kOutputBytes);
}

}  // namespace
}  // namespace tolvane
