// The conversion job's flow, run for real on files in a temporary folder.
// The stages are test doubles that do real work on the files they are
// handed: the split writes doubles, each channel reads them back and writes
// ratio bytes of 0/1 per sample, the writer interleaves the two bit streams.
// One case runs the engine's own channel beside a channel that fails.
#include "engine/conversion_job.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <stdio_ext.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/coefficient_files.h"
#include "engine/fftw_setup.h"
#include "engine/high_precision_upsampler.h"
#include "engine/low_precision_upsampler.h"
#include "engine/work_files.h"
#include "support/fake_context.h"
#include "support/fftw_wisdom.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;

constexpr const char* kSource = "/Music/Jazz/song.wav";
constexpr const char* kAsk = "は既に存在します。上書きしますか？";
constexpr const char* kFail = "に書き込めませんでした";
constexpr const char* kFailCaption = "DSDIFFファイル書き込み失敗";
constexpr const char* kWriterTag = "TDSD";
constexpr int kLeft = 0;
constexpr int kRight = 1;

// Left samples: negative at every third frame, else positive; right is the
// mirror, so a swap of the channels shows in the output.
double Sample(int side, std::size_t frame) {
  const double v = frame % 3 == 0 ? -0.5 : 0.5;
  return side == kLeft ? v : -v;
}
char Bit(int side, std::size_t frame) { return Sample(side, frame) >= 0 ? 1 : 0; }

// What the doubles do and what they saw. Reset for every test.
struct Doubles {
  std::size_t frames = 12;
  bool splitFails = false;
  std::function<void(JobContext&)> afterSplit;
  // A failing channel returns this status, or throws it as bad_alloc.
  bool channelFails[2] = {false, false};
  Status channelFailure = Failure(StatusCode::kOutOfMemory, {}, "メモリが足りません");
  bool channelThrows = false;
  // The failing channel first waits (bounded) until the other has written
  // this many blocks.
  std::size_t failAfterOtherWrote = 0;
  // Called after each block (one sample) a channel wrote.
  std::function<void(int side, std::size_t block, JobContext&)> onBlock;
  // Called when a channel has written everything, before it returns.
  std::function<void(int side, JobContext&)> afterChannel;
  bool meetAtStart = false;  // both channels wait for each other at start
  bool writerFails = false;
  std::function<void(JobContext&)> duringWrite;

  std::mutex mutex;
  std::vector<std::string> events;
  int splitCalls = 0, highCalls = 0, lowCalls = 0, writeCalls = 0;
  uint32_t splitRatio = 0;
  std::vector<uint32_t> channelRatios;
  Status channelResult[2];
  bool channelRan[2] = {false, false};
  std::size_t blocksWritten[2] = {0, 0};
  std::atomic<const std::atomic<bool>*> jobGoesOn[2] = {nullptr, nullptr};
  bool lockHeldOnEntry = false;
  bool met = false;
  std::atomic<int> arrived{0};
  std::vector<std::size_t> bufferSizes;
  int writeRow = -1;

  void Event(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  void Buffer(std::FILE* f) {
    std::lock_guard lock(mutex);
    bufferSizes.push_back(__fbufsize(f));
  }
};
Doubles* g = nullptr;

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const Status kSplitFailure = Failure(StatusCode::kSourceUnreadable, kSource, "split double");

Status SplitDouble(JobContext& ctx, const std::string&, std::FILE* left, std::FILE* right,
                   uint32_t ratio) {
  {
    std::lock_guard lock(g->mutex);
    ++g->splitCalls;
    g->splitRatio = ratio;
  }
  for (std::size_t i = 0; i < g->frames; ++i) {
    const double l = Sample(kLeft, i), r = Sample(kRight, i);
    std::fwrite(&l, sizeof l, 1, left);
    std::fwrite(&r, sizeof r, 1, right);
  }
  g->Buffer(left);
  g->Buffer(right);
  if (g->afterSplit) g->afterSplit(ctx);
  return g->splitFails ? kSplitFailure : OkStatus();
}

// The side a channel task is for, from the first value of its work file
// (left starts negative); the file is left at its start.
int SideOf(std::FILE* in) {
  double first = 0;
  const bool read = std::fread(&first, sizeof first, 1, in) == 1;
  std::fseek(in, 0, SEEK_SET);
  return read && first < 0 ? kLeft : kRight;
}

// Writes ratio bytes of 0/1 per sample; like the real paths, stops at a
// cleared continue flag after a block, and before the next block when the
// job has cleared its flag because the other channel failed.
Status ChannelDouble(JobContext& ctx, const ChannelTask& task) {
  if (task.oneBitOut == nullptr || task.channelIn == nullptr || task.jobGoesOn == nullptr) {
    ADD_FAILURE() << "a channel was handed a file that is not open, or no job flag";
    return Failure(StatusCode::kInternal);
  }
  std::vector<double> samples;
  for (double v; std::fread(&v, sizeof v, 1, task.channelIn) == 1;) samples.push_back(v);
  g->Buffer(task.channelIn);
  if (samples.empty()) return Failure(StatusCode::kReadFailed);
  const int side = samples[0] < 0 ? kLeft : kRight;
  const char* name = side == kLeft ? "L" : "R";
  g->Event(std::string("start ") + name);
  {
    std::lock_guard lock(g->mutex);
    g->channelRan[side] = true;
    g->channelRatios.push_back(task.ratio);
  }
  g->jobGoesOn[side] = task.jobGoesOn;
  if (g->meetAtStart) {
    ++g->arrived;
    if (WaitFor([] { return g->arrived.load() == 2; })) {
      std::lock_guard lock(g->mutex);
      g->met = true;
    }
  }
  Status result;
  if (g->channelFails[side]) {
    WaitFor([side] {
      std::lock_guard lock(g->mutex);
      return g->blocksWritten[1 - side] >= g->failAfterOtherWrote;
    });
    if (g->channelThrows) {
      g->Event(std::string("throw ") + name);
      throw std::bad_alloc();
    }
    result = g->channelFailure;
  }
  for (std::size_t b = 0; result.ok() && b < samples.size(); ++b) {
    if (!task.jobGoesOn->load()) {
      result = Failure(StatusCode::kAborted);
      break;
    }
    const std::string bits(task.ratio, samples[b] >= 0 ? 1 : 0);
    std::fwrite(bits.data(), 1, bits.size(), task.oneBitOut);
    if (b == 0) g->Buffer(task.oneBitOut);
    {
      std::lock_guard lock(g->mutex);
      ++g->blocksWritten[side];
    }
    if (g->onBlock) g->onBlock(side, b, ctx);
    if (!ctx.MayContinue()) {
      result = Failure(StatusCode::kAborted);
      break;
    }
  }
  if (result.ok() && g->afterChannel) g->afterChannel(side, ctx);
  {
    std::lock_guard lock(g->mutex);
    g->channelResult[side] = result;
  }
  g->Event(std::string("end ") + name);
  return result;
}

Status HighDouble(JobContext& ctx, const ChannelTask& task) {
  {
    std::lock_guard lock(g->mutex);
    ++g->highCalls;
  }
  // Set-up under the job's lock, as the real path does. The other channel
  // may hold the lock for a moment; one that never comes free was kept by
  // the job (a real path would dead-lock there).
  omp_lock_t* jobLock = task.jobLock;
  if (jobLock == nullptr || !WaitFor([jobLock] { return omp_test_lock(jobLock) != 0; })) {
    std::lock_guard lock(g->mutex);
    g->lockHeldOnEntry = true;
    return Failure(StatusCode::kInternal);
  }
  omp_unset_lock(jobLock);
  return ChannelDouble(ctx, task);
}

Status LowDouble(JobContext& ctx, const ChannelTask& task) {
  {
    std::lock_guard lock(g->mutex);
    ++g->lowCalls;
  }
  return ChannelDouble(ctx, task);
}

Status WriterDouble(JobContext& ctx, std::FILE* left, std::FILE* right, std::FILE* output,
                    int row) {
  {
    std::lock_guard lock(g->mutex);
    ++g->writeCalls;
    g->writeRow = row;
  }
  if (left == nullptr || right == nullptr || output == nullptr) {
    ADD_FAILURE() << "the writer was handed a file that is not open";
    return Failure(StatusCode::kInternal);
  }
  std::string l, r;
  std::fseek(left, 0, SEEK_SET);
  std::fseek(right, 0, SEEK_SET);
  for (int c; (c = std::fgetc(left)) != EOF;) l.push_back(static_cast<char>(c));
  for (int c; (c = std::fgetc(right)) != EOF;) r.push_back(static_cast<char>(c));
  g->Buffer(left);
  g->Buffer(right);
  if (l.size() != r.size()) return Failure(StatusCode::kReadFailed);
  std::fputs(kWriterTag, output);
  for (std::size_t i = 0; i < l.size(); ++i) {
    std::fputc(l[i], output);
    std::fputc(r[i], output);
    if (i == l.size() / 2) {
      if (g->duringWrite) g->duringWrite(ctx);
      // As the real writer reports a short write: no path, the reason.
      if (g->writerFails) return Failure(StatusCode::kWriteFailed, {}, "writer double");
    }
  }
  g->Buffer(output);
  return OkStatus();
}

// The doubles for every stage; no coefficient check and no planning ahead,
// which the real stages would need files for.
StageOperations Doubled() {
  StageOperations stages;
  stages.split = &SplitDouble;
  stages.high = &HighDouble;
  stages.low = &LowDouble;
  stages.write = &WriterDouble;
  stages.check = nullptr;
  stages.planAhead = nullptr;
  return stages;
}

std::string Expected(std::size_t frames, uint32_t ratio) {
  std::string s = kWriterTag;
  for (std::size_t i = 0; i < frames; ++i) {
    for (uint32_t k = 0; k < ratio; ++k) {
      s.push_back(Bit(kLeft, i));
      s.push_back(Bit(kRight, i));
    }
  }
  return s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// A sub-folder name per case of a table.
std::string Numbered(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

const char* const kWorkSuffixes[] = {"_tmpL0", "_tmpR0", "_tmpLDSD", "_tmpRDSD"};

class ConversionJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-job-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    out_ = tmp_ / "out";
    ctx_.outputFolder = out_.string();
    ctx_.rate = DsdRate::kDsd64;
    SetRate("44100");
    g = &doubles_;
  }
  void TearDown() override {
    g = nullptr;
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  void SetRate(const std::string& rate) {
    WavInfo info{"song", rate, "16bitInt", kSource, "48"};
    ctx_.SetRow(kRow, info);
  }

  Status RunJob(StageOperations stages = Doubled()) {
    return ConversionJob(kept_, stages).Run(ctx_, kSource, kRow);
  }

  std::string Path(const std::string& suffix) const { return out_.string() + "/song" + suffix; }

  // The batch's second clean-up after a failed job.
  void SecondCleanUp() {
    for (const char* s : kWorkSuffixes) DeleteWorkFile(ctx_, kept_, kSource, s);
  }

  static constexpr int kRow = 3;
  fs::path tmp_, out_;
  FakeContext ctx_;
  KeptFiles kept_;
  Doubles doubles_;
};

TEST_F(ConversionJobTest, SuccessLeavesOnlyTheOutputFile) {
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    const bool high = precision == Precision::kHigh;
    SCOPED_TRACE(high ? "high precision" : "low precision");
    FakeContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("p", high ? 0 : 1)).string();
    ctx.rate = DsdRate::kDsd64;
    ctx.precision = precision;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    Doubles d;
    g = &d;
    const Status s = ConversionJob(kept_, Doubled()).Run(ctx, kSource, kRow);
    ASSERT_TRUE(s) << s;

    EXPECT_EQ(Names(ctx.outputFolder), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadAll(ctx.outputFolder + "/song_DSD64.dff"), Expected(d.frames, 64));
    EXPECT_EQ(d.splitRatio, 64u);
    EXPECT_EQ(d.channelRatios, (std::vector<uint32_t>{64, 64}));
    EXPECT_EQ(d.highCalls, high ? 2 : 0);
    EXPECT_EQ(d.lowCalls, high ? 0 : 2);
    EXPECT_FALSE(d.lockHeldOnEntry);
    EXPECT_EQ(d.writeRow, kRow);
    // Every stream a stage was handed carries the big buffer.
    ASSERT_EQ(d.bufferSizes.size(), 9u);
    for (std::size_t size : d.bufferSizes) EXPECT_EQ(size, kStreamBufferBytes);

    ASSERT_FALSE(ctx.upperLines.empty());
    EXPECT_EQ(ctx.upperLines[0], std::string(kSource) + "をDSD変換中");
    EXPECT_EQ(ctx.ranges, std::vector<int32_t>{100});
    EXPECT_EQ(ctx.positions, std::vector<int32_t>{0});
    EXPECT_EQ(ctx.stageTexts, std::vector<std::string>{"アップサンプリングの準備中"});
    EXPECT_TRUE(ctx.questions.empty());
    EXPECT_TRUE(ctx.tells.empty());
  }
}

TEST_F(ConversionJobTest, RatioReachesTheStagesAndNamesTheOutput) {
  struct Case {
    DsdRate rate;
    const char* sourceRate;
    uint32_t ratio;
    const char* output;
  };
  const Case cases[] = {
      {DsdRate::kDsd16, "705600", 1, "song_DSD16.dff"},
      {DsdRate::kDsd64, "88200", 32, "song_DSD64.dff"},
      {DsdRate::kDsd64, "96000", 32, "song_DSD64.dff"},
      {DsdRate::kDsd2048, "48000", 2048, "song_DSD2048.dff"},
      {DsdRate::kDsd64, "44100 Hz", 64, "song_DSD64.dff"},  // digits up to the first other character
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sourceRate) + " to " + c.output);
    ctx_.outputFolder = (tmp_ / Numbered("r", n++)).string();
    ctx_.rate = c.rate;
    SetRate(c.sourceRate);
    doubles_.channelRatios.clear();
    const Status s = RunJob();
    ASSERT_TRUE(s) << s;
    EXPECT_EQ(doubles_.splitRatio, c.ratio);
    EXPECT_EQ(doubles_.channelRatios, (std::vector<uint32_t>{c.ratio, c.ratio}));
    EXPECT_EQ(Names(ctx_.outputFolder), std::set<std::string>{c.output});
    EXPECT_EQ(ReadAll(ctx_.outputFolder + "/" + c.output), Expected(doubles_.frames, c.ratio));
  }
}

// A rate cell the stages cannot raise by doublings fails in the check step,
// naming the source and the rate, before any file is made.
TEST_F(ConversionJobTest, RateThatGivesNoRatioFailsBeforeAnyFile) {
  for (const char* rate : {"", "abc", "22050", "132300", "99999999999"}) {
    SCOPED_TRACE(rate);
    SetRate(rate);
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kInvalidSettings) << s;
    EXPECT_EQ(s.step, Step::kCheck);
    EXPECT_EQ(s.path, kSource);
    EXPECT_EQ(s.reason, std::string(rate) + " Hzは対応していないサンプリングレートです");
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(doubles_.splitCalls, 0);
  }
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

// The default stages check the coefficient files before any file is made:
// a missing noise-shaping file is the job's status, with its path, and the
// split never runs.
TEST_F(ConversionJobTest, CoefficientCheckComesBeforeAnyFile) {
  const fs::path coeffs = tmp_ / "coeffs";
  fs::create_directories(coeffs);
  fs::copy_file(TOLVANE_TEST_DATA_DIR "/coeffs/FIRFilter.dat", coeffs / "FIRFilter.dat");
  ctx_.coefficientFolder = coeffs.string();
  StageOperations stages = Doubled();
  stages.check = &CheckCoefficientFiles;
  const Status s = RunJob(stages);
  EXPECT_EQ(s.code, StatusCode::kCoefficientNotOpened) << s;
  EXPECT_EQ(s.step, Step::kCheck);
  EXPECT_EQ(s.path, (coeffs / "NoiseShapingCoeff.dat").string());
  EXPECT_EQ(doubles_.splitCalls, 0);
  EXPECT_FALSE(fs::exists(out_));
}

// The target folder cannot be made (its parent is missing): one failure
// naming the folder, not one per work file inside it.
TEST_F(ConversionJobTest, MissingOutputFolderIsReportedOnceWithItsName) {
  ctx_.outputFolder = (tmp_ / "missing" / "out").string();
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kFolderNotCreated) << s;
  EXPECT_EQ(s.path, ctx_.outputFolder);
  const UserMessage m = MessageFor(s);
  EXPECT_EQ(FirstLine(m.text), ctx_.outputFolder + "を作成できませんでした");
  EXPECT_EQ(m.text.find("_tmp"), std::string::npos) << m.text;
  EXPECT_EQ(m.caption, kFailCaption);
  EXPECT_EQ(doubles_.splitCalls, 0);
  EXPECT_FALSE(doubles_.channelRan[kLeft] || doubles_.channelRan[kRight]);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
  EXPECT_TRUE(ctx_.tells.empty());
}

// A work file from before the job that the user keeps survives the job's
// clean-up and the batch's second one, whichever of the four it is.
TEST_F(ConversionJobTest, DeclinedWorkFileIsKept) {
  int n = 0;
  for (const char* suffix : kWorkSuffixes) {
    SCOPED_TRACE(suffix);
    FakeContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("k", n++)).string();
    ctx.rate = DsdRate::kDsd64;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directory(ctx.outputFolder);
    const std::string kept = ctx.outputFolder + "/song" + suffix;
    WriteText(kept, "KEEP");
    ctx.answers = {false};
    Doubles d;
    g = &d;
    KeptFiles batchKept;
    const Status s = ConversionJob(batchKept, Doubled()).Run(ctx, kSource, kRow);
    EXPECT_EQ(s.code, StatusCode::kDeclined) << s;
    EXPECT_EQ(s.path, kept);
    EXPECT_TRUE(s.silent());
    EXPECT_TRUE(batchKept.Contains(kept));
    ASSERT_EQ(ctx.questions.size(), 1u);
    EXPECT_EQ(ctx.questions[0].text, kept + kAsk);
    EXPECT_TRUE(ctx.tells.empty());
    EXPECT_EQ(d.writeCalls, 0);
    for (const char* other : kWorkSuffixes) DeleteWorkFile(ctx, batchKept, kSource, other);
    EXPECT_EQ(Names(ctx.outputFolder), std::set<std::string>{"song" + std::string(suffix)});
    EXPECT_EQ(ReadAll(kept), "KEEP");
  }
}

TEST_F(ConversionJobTest, KeptFileIsOverwrittenWhenTheUserLaterAccepts) {
  fs::create_directory(out_);
  WriteText(Path("_tmpL0"), "KEEP");
  ctx_.answers = {false};
  EXPECT_EQ(RunJob().code, StatusCode::kDeclined);
  EXPECT_EQ(doubles_.splitCalls, 0);
  EXPECT_EQ(ReadAll(Path("_tmpL0")), "KEEP");
  EXPECT_TRUE(kept_.Contains(Path("_tmpL0")));

  ctx_.answers = {true};
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(kept_.Contains(Path("_tmpL0")));
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  ASSERT_EQ(ctx_.questions.size(), 2u);
  EXPECT_EQ(ctx_.questions[1].text, Path("_tmpL0") + kAsk);
}

TEST_F(ConversionJobTest, SplitFailureIsTheJobsStatus) {
  doubles_.splitFails = true;
  const Status s = RunJob();
  EXPECT_EQ(s.code, kSplitFailure.code) << s;
  EXPECT_EQ(s.path, kSplitFailure.path);
  EXPECT_EQ(s.reason, kSplitFailure.reason);
  EXPECT_EQ(s.step, Step::kSplit);
  EXPECT_EQ(doubles_.splitCalls, 1);
  EXPECT_FALSE(doubles_.channelRan[kLeft] || doubles_.channelRan[kRight]);
  EXPECT_EQ(doubles_.highCalls + doubles_.lowCalls, 0);
  EXPECT_TRUE(Names(out_).empty());
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

std::atomic<int> planAheadCalls{0};
std::unique_ptr<PlanningAhead> CountedPlanAhead(JobContext& ctx, uint32_t ratio) {
  ++planAheadCalls;
  return PlanHighPrecisionAhead(ctx, ratio);
}

// Planning ahead runs for high precision only, beside the split, and is
// over before a channel starts: the channels find the last stage's plans in
// the wisdom. A job that fails at its split, or finds no taps to plan for,
// ends as it would without it.
TEST_F(ConversionJobTest, PlanningAheadIsOverBeforeTheChannels) {
  InitFftw();
  struct Case {
    Precision precision;
    bool splitFails;
    bool taps;
    int calls;
    bool ok;
  };
  const Case cases[] = {
      {Precision::kHigh, false, true, 1, true},
      {Precision::kLow, false, true, 0, true},
      {Precision::kHigh, true, true, 1, false},
      {Precision::kHigh, false, false, 1, true},
  };
  // DSD64 from 44.1 kHz with the test set's 63 taps: the last stage has
  // 64 * (63 + 1) points.
  constexpr int kLastLength = 64 * 64;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    out_ = tmp_ / Numbered("case", n++);
    ctx_.outputFolder = out_.string();
    ctx_.precision = c.precision;
    ctx_.coefficientFolder = c.taps ? TOLVANE_TEST_DATA_DIR "/coeffs" : tmp_.string();
    doubles_.splitFails = c.splitFails;
    std::atomic<int> heldAtStart{0};
    doubles_.onBlock = [&](int, std::size_t block, JobContext&) {
      if (block == 0 && testing::WisdomHolds(kLastLength, ConversionFftThreads())) ++heldAtStart;
    };
    fftw_forget_wisdom();
    planAheadCalls = 0;
    StageOperations stages = Doubled();
    stages.planAhead = &CountedPlanAhead;
    EXPECT_EQ(RunJob(stages).ok(), c.ok);
    EXPECT_EQ(planAheadCalls.load(), c.calls);
    const bool planned = c.precision == Precision::kHigh && c.taps && !c.splitFails;
    EXPECT_EQ(heldAtStart.load(), planned ? 2 : 0);
    if (c.ok)
      EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
    else
      EXPECT_TRUE(Names(out_).empty());
  }
}

TEST_F(ConversionJobTest, ChannelWorkFileCannotBeReopened) {
  // The right channel file vanishes between the split and its channel task.
  doubles_.afterSplit = [](JobContext& ctx) { fs::remove(WorkFilePath(ctx, kSource, "_tmpR0")); };
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(s.path, Path("_tmpR0"));
  EXPECT_FALSE(s.reason.empty());
  const UserMessage m = MessageFor(s);
  EXPECT_EQ(FirstLine(m.text), Path("_tmpR0") + kFail);
  EXPECT_EQ(m.caption, kFailCaption);
  EXPECT_FALSE(doubles_.channelRan[kRight]);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_TRUE(Names(out_).empty());
}

TEST_F(ConversionJobTest, OneBitWorkFileCannotBeCreated) {
  fs::create_directories(Path("_tmpLDSD"));  // a folder holds the name
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(s.path, Path("_tmpLDSD"));
  EXPECT_EQ(FirstLine(MessageFor(s).text), Path("_tmpLDSD") + kFail);
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_tmpLDSD") + kAsk);
  EXPECT_FALSE(doubles_.channelRan[kLeft]);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_tmpLDSD"});
  EXPECT_TRUE(fs::is_directory(Path("_tmpLDSD")));
}

// Both channels are past their decision (they meet at the start of the
// conversion) when one of them fails, by a status or by running out of
// memory in an allocation: the other stops at its next block instead of
// running to its end, and the job reports the failure, not the stop.
TEST_F(ConversionJobTest, ChannelFailureStopsTheOtherChannelAtOnce) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    for (bool throws : {false, true}) {
      for (int failing : {kLeft, kRight}) {
        SCOPED_TRACE(std::string(precision == Precision::kHigh ? "high" : "low") +
                     (throws ? " bad_alloc" : " status") + (failing == kLeft ? " left" : " right"));
        Doubles d;
        d.frames = 400;
        d.meetAtStart = true;
        d.channelFails[failing] = true;
        d.channelThrows = throws;
        d.failAfterOtherWrote = 2;
        // The other channel has written two blocks when the failure comes,
        // and waits there (bounded) until the job has cleared its flag.
        d.onBlock = [&d, failing](int side, std::size_t block, JobContext&) {
          if (side != failing && block == 1)
            WaitFor([&d, side] { return !d.jobGoesOn[side].load()->load(); });
        };
        g = &d;
        ctx_.precision = precision;
        const Status s = RunJob();
        EXPECT_EQ(s.code, StatusCode::kOutOfMemory) << s;
        EXPECT_EQ(s.step, Step::kChannel);
        EXPECT_EQ(s.path, kSource);
        EXPECT_EQ(s.reason, "メモリが足りません");
        const UserMessage m = MessageFor(s);
        EXPECT_EQ(m.text, std::string(kSource) + "を変換できませんでした\nメモリが足りません");
        EXPECT_EQ(m.caption, "DSD変換失敗");
        EXPECT_TRUE(d.met);
        const int other = 1 - failing;
        EXPECT_EQ(d.channelResult[other].code, StatusCode::kAborted) << "the other channel stopped";
        EXPECT_EQ(d.blocksWritten[other], 2u) << "of " << d.frames;
        EXPECT_EQ(d.blocksWritten[failing], 0u);
        EXPECT_EQ(d.writeCalls, 0);
        EXPECT_TRUE(Names(out_).empty()) << "no output file, no work file";
      }
    }
  }
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

// The same with the engine's own channel run on one side: its modulator
// loop sees the job's flag and stops at the next block, with thousands of
// blocks still to go.
std::atomic<const std::atomic<bool>*> gRealChannelFlag{nullptr};
std::atomic<int> gRealChannelSide{-1};
std::atomic<int> gRealChannelLooks{0};  // at the continue flag
constexpr int kLooksBeforeFailure = 20;
Status gRealChannelResult;

Status RealOrFailing(JobContext& ctx, const ChannelTask& task, bool high) {
  const int side = SideOf(task.channelIn);
  if (side == gRealChannelSide.load()) {
    gRealChannelFlag = task.jobGoesOn;
    Status s = high ? ConvertChannelHighPrecision(ctx, task) : ConvertChannelLowPrecision(ctx, task);
    gRealChannelResult = s;
    return s;
  }
  // An allocation that fails once the other channel is well under way.
  if (!WaitFor([] { return gRealChannelLooks.load() >= kLooksBeforeFailure; }))
    ADD_FAILURE() << "the real channel never got going";
  throw std::bad_alloc();
}
Status RealOrFailingHigh(JobContext& ctx, const ChannelTask& task) {
  return RealOrFailing(ctx, task, true);
}
Status RealOrFailingLow(JobContext& ctx, const ChannelTask& task) {
  return RealOrFailing(ctx, task, false);
}

TEST_F(ConversionJobTest, OutOfMemoryInOneChannelStopsTheEnginesOtherChannel) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  InitFftw();
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    for (int real : {kLeft, kRight}) {
      SCOPED_TRACE(std::string(precision == Precision::kHigh ? "high" : "low") +
                   (real == kLeft ? ", real left" : ", real right"));
      FakeContext ctx;
      ctx.outputFolder = out_.string();
      ctx.rate = DsdRate::kDsd64;
      ctx.precision = precision;
      ctx.coefficientFolder = TOLVANE_TEST_DATA_DIR "/coeffs";
      ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
      // The real channel's 20th look at the continue flag lets the other
      // channel fail and waits until the job has cleared its own flag: what
      // follows is the run's reaction to it, not a race.
      gRealChannelLooks = 0;
      ctx.continueHook = [] {
        if (++gRealChannelLooks == kLooksBeforeFailure) {
          WaitFor([] {
            const std::atomic<bool>* flag = gRealChannelFlag.load();
            return flag != nullptr && !flag->load();
          });
        }
        return true;
      };
      Doubles d;
      d.frames = 4096 * 8;  // 4096 low-precision steps, hundreds of high-precision blocks
      g = &d;
      gRealChannelFlag = nullptr;
      gRealChannelSide = real;
      gRealChannelResult = OkStatus();
      StageOperations stages = Doubled();
      stages.high = &RealOrFailingHigh;
      stages.low = &RealOrFailingLow;
      const Status s = ConversionJob(kept_, stages).Run(ctx, kSource, kRow);
      EXPECT_EQ(s.code, StatusCode::kOutOfMemory) << s;
      EXPECT_EQ(s.step, Step::kChannel);
      EXPECT_EQ(s.path, kSource);
      EXPECT_EQ(s.reason, "メモリが足りません");
      EXPECT_EQ(gRealChannelResult.code, StatusCode::kAborted) << gRealChannelResult;
      // It stopped before the block after the look that waited, not at its
      // end (4096 steps for low precision, 65536 blocks for high).
      EXPECT_EQ(gRealChannelLooks.load(), kLooksBeforeFailure);
      EXPECT_LE(ctx.positions.size(), std::size_t(kLooksBeforeFailure) + 2);
      EXPECT_EQ(d.writeCalls, 0);
      EXPECT_TRUE(Names(out_).empty()) << "no output file, no work file";
      EXPECT_TRUE(ctx.tells.empty());
    }
  }
}

// A bit stream that cannot be read back: the output file is not opened, so
// an existing one is neither asked about nor truncated.
TEST_F(ConversionJobTest, OneBitWorkFileCannotBeReopened) {
  for (int lost : {kLeft, kRight}) {
    const char* suffix = lost == kLeft ? "_tmpLDSD" : "_tmpRDSD";
    SCOPED_TRACE(suffix);
    FakeContext ctx;
    ctx.outputFolder = out_.string();
    ctx.rate = DsdRate::kDsd64;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directories(out_);
    WriteText(Path("_DSD64.dff"), "GOOD");
    Doubles d;
    d.afterChannel = [lost, suffix](int side, JobContext& c) {
      if (side == lost) fs::remove(WorkFilePath(c, kSource, suffix));
    };
    g = &d;
    const Status s = ConversionJob(kept_, Doubled()).Run(ctx, kSource, kRow);
    EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
    EXPECT_EQ(s.path, Path(suffix));
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(FirstLine(m.text), Path(suffix) + kFail);
    EXPECT_EQ(m.caption, kFailCaption);
    EXPECT_TRUE(ctx.questions.empty());
    EXPECT_EQ(d.writeCalls, 0);
    EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadAll(Path("_DSD64.dff")), "GOOD");
  }
}

TEST_F(ConversionJobTest, UserDeclinesToOverwriteTheOutput) {
  fs::create_directories(out_);
  WriteText(Path("_DSD64.dff"), "GOOD");
  ctx_.answers = {false};
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kDeclined) << s;
  EXPECT_EQ(s.path, Path("_DSD64.dff"));
  EXPECT_TRUE(MessageFor(s).text.empty());
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(ctx_.questions[0].caption, "上書き確認");
  EXPECT_TRUE(ctx_.tells.empty());
  EXPECT_EQ(doubles_.writeCalls, 0);
  SecondCleanUp();
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), "GOOD");
}

TEST_F(ConversionJobTest, OutputFileCannotBeCreated) {
  fs::create_directories(Path("_DSD64.dff"));  // a folder holds the name
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(s.path, Path("_DSD64.dff"));
  EXPECT_EQ(FirstLine(MessageFor(s).text), Path("_DSD64.dff") + kFail);
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_TRUE(fs::is_directory(Path("_DSD64.dff")));
}

// A writer that fails leaves no partial output behind, new or overwritten;
// its failure names the output file.
TEST_F(ConversionJobTest, WriterFailsRemovesTheIncompleteOutput) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "overwritten output" : "new output");
    fs::create_directories(out_);
    if (existed) WriteText(Path("_DSD64.dff"), "OLD");
    doubles_.writerFails = true;
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.step, Step::kWrite);
    EXPECT_EQ(s.path, Path("_DSD64.dff"));
    EXPECT_EQ(s.reason, "writer double");
    EXPECT_GE(doubles_.writeCalls, 1);
    EXPECT_TRUE(Names(out_).empty());
  }
  EXPECT_EQ(ctx_.questions.size(), 1u);  // the overwrite, answered Yes
  EXPECT_TRUE(ctx_.tells.empty());
}

// Data that only reaches the disk when the stream is closed counts: a full
// disk at that moment fails the job in the step that wrote the file, names
// the file and says why, and the output does not stay.
TEST_F(ConversionJobTest, FailedFinalFlushFailsTheJob) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* suffix;
    Step step;
  };
  for (const Case& c : {Case{"_tmpR0", Step::kSplit}, Case{"_tmpLDSD", Step::kChannel},
                        Case{"_DSD64.dff", Step::kWrite}}) {
    SCOPED_TRACE(c.suffix);
    fs::create_directories(out_);
    fs::create_symlink("/dev/full", Path(c.suffix));  // every write fails: disk full
    Doubles d;
    g = &d;
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.path, Path(c.suffix));
    EXPECT_EQ(MessageFor(s).text, Path(c.suffix) + kFail + "\nディスクの空き容量が足りません");
    EXPECT_EQ(d.writeCalls, std::string(c.suffix) == "_DSD64.dff" ? 1 : 0);
    if (std::string(c.suffix) == "_tmpR0") {
      EXPECT_FALSE(d.channelRan[kLeft] || d.channelRan[kRight]);
    }
    EXPECT_TRUE(Names(out_).empty());
  }
  EXPECT_TRUE(ctx_.tells.empty());
}

TEST_F(ConversionJobTest, LeftoverWorkFilesAreAskedAboutAndReplaced) {
  fs::create_directories(out_);
  for (const char* s : kWorkSuffixes) WriteText(Path(s), "STALE");
  WriteText(Path("_DSD64.dff"), "OLD");
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  ASSERT_EQ(ctx_.questions.size(), 5u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_tmpL0") + kAsk);
  EXPECT_EQ(ctx_.questions[1].text, Path("_tmpR0") + kAsk);
  // The channel tasks ask in whichever order they take the lock.
  EXPECT_EQ((std::set<std::string>{ctx_.questions[2].text, ctx_.questions[3].text}),
            (std::set<std::string>{Path("_tmpLDSD") + kAsk, Path("_tmpRDSD") + kAsk}));
  EXPECT_EQ(ctx_.questions[4].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

// An exception in a channel task's opens (here from the context's question,
// asked while the task holds the job's lock) or in the split must fail the
// job like any other failure: the lock is released, so the other channel
// does not wait for ever, the job's files are closed and removed, and the
// status tells an unexpected failure from a shortage of memory.
TEST_F(ConversionJobTest, ExceptionsFailTheJobWithoutHangingOrLeavingFiles) {
  struct ThrowingContext : FakeContext {
    bool Ask(const std::string& text, const std::string& caption) override {
      if (text.find("_tmpLDSD") != std::string::npos)
        throw std::runtime_error("question failed");
      return FakeContext::Ask(text, caption);
    }
  };
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    SCOPED_TRACE(int(precision));
    ThrowingContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("throw", int(precision))).string();
    ctx.rate = DsdRate::kDsd64;
    ctx.precision = precision;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directories(ctx.outputFolder);
    WriteText(ctx.outputFolder + "/song_tmpLDSD", "STALE");
    Doubles d;
    g = &d;
    const Status s = ConversionJob(kept_, Doubled()).Run(ctx, kSource, kRow);
    EXPECT_EQ(s.code, StatusCode::kInternal) << s;
    EXPECT_EQ(s.path, kSource);
    EXPECT_FALSE(d.lockHeldOnEntry);
    EXPECT_EQ(d.writeCalls, 0);
    std::set<std::string> left = Names(ctx.outputFolder);
    left.erase("song_tmpLDSD");  // the unanswered leftover may stay
    EXPECT_TRUE(left.empty());
  }
  {
    StageOperations stages = Doubled();
    stages.split = [](JobContext&, const std::string&, std::FILE*, std::FILE*,
                      uint32_t) -> Status { throw std::bad_alloc(); };
    const Status s = RunJob(stages);
    EXPECT_EQ(s.code, StatusCode::kOutOfMemory) << s;
    EXPECT_EQ(s.step, Step::kSplit);
    EXPECT_EQ(s.path, kSource);
    EXPECT_EQ(s.reason, "メモリが足りません");
    EXPECT_TRUE(Names(out_).empty());
  }
}

TEST_F(ConversionJobTest, AbortDuringAChannelStopsBoth) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    SCOPED_TRACE(int(precision));
    Doubles d;
    d.frames = 40;
    d.meetAtStart = true;  // both past their decision when the user aborts
    ctx_.precision = precision;
    ctx_.mayContinue = true;
    d.onBlock = [this](int side, std::size_t block, JobContext&) {
      if (side == kLeft && block == 3) ctx_.mayContinue = false;
      // Keep the right channel mid-way until the abort (bounded wait).
      if (side == kRight && block == 3) WaitFor([this] { return !ctx_.mayContinue.load(); });
    };
    g = &d;
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kAborted) << s;
    EXPECT_TRUE(s.silent());
    EXPECT_TRUE(MessageFor(s).text.empty());
    EXPECT_TRUE(d.met);
    EXPECT_EQ(d.channelResult[kLeft].code, StatusCode::kAborted);
    EXPECT_EQ(d.channelResult[kRight].code, StatusCode::kAborted);
    EXPECT_EQ(d.writeCalls, 0);
    EXPECT_TRUE(Names(out_).empty());
  }
}

TEST_F(ConversionJobTest, AbortDuringTheWriterStillCompletes) {
  doubles_.duringWrite = [this](JobContext&) { ctx_.mayContinue = false; };
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(ctx_.mayContinue.load());
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, TeamOfOneRunsLeftThenRight) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Status s = RunJob();
  omp_set_num_threads(saved);
  EXPECT_TRUE(s) << s;
  EXPECT_EQ(doubles_.events, (std::vector<std::string>{"start L", "end L", "start R", "end R"}));
  EXPECT_FALSE(doubles_.lockHeldOnEntry);
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, ChannelsRunAtTheSameTime) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  doubles_.meetAtStart = true;
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_TRUE(doubles_.met) << "each channel waited in vain for the other";
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
}

}  // namespace
}  // namespace tolvane
