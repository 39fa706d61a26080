// The conversion job's flow, run for real on files in a temporary folder.
// The stages are test doubles that do real work on the files they are
// handed: the split writes doubles, each channel reads them back and writes
// ratio bytes of 0/1 per sample, the writer interleaves the two bit streams.
#include "engine/conversion_job.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <stdio_ext.h>
#include <stdlib.h>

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

#include "engine/high_precision_upsampler.h"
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
  bool channelFails[2] = {false, false};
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
  bool channelResult[2] = {false, false};
  bool channelRan[2] = {false, false};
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

bool SplitDouble(JobContext& ctx, const std::string&, std::FILE* left, std::FILE* right,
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
  return !g->splitFails;
}

bool ChannelDouble(JobContext& ctx, std::FILE* out, std::FILE* in, uint32_t ratio) {
  if (out == nullptr || in == nullptr) {
    ADD_FAILURE() << "a channel was handed a file that is not open";
    return false;
  }
  std::vector<double> samples;
  for (double v; std::fread(&v, sizeof v, 1, in) == 1;) samples.push_back(v);
  g->Buffer(in);
  if (samples.empty()) return false;
  const int side = samples[0] < 0 ? kLeft : kRight;
  const char* name = side == kLeft ? "L" : "R";
  g->Event(std::string("start ") + name);
  {
    std::lock_guard lock(g->mutex);
    g->channelRan[side] = true;
    g->channelRatios.push_back(ratio);
  }
  if (g->meetAtStart) {
    ++g->arrived;
    if (WaitFor([] { return g->arrived.load() == 2; })) {
      std::lock_guard lock(g->mutex);
      g->met = true;
    }
  }
  bool ok = !g->channelFails[side];
  for (std::size_t b = 0; ok && b < samples.size(); ++b) {
    if (!ctx.MayContinue()) {
      ok = false;
      break;
    }
    const std::string bits(ratio, samples[b] >= 0 ? 1 : 0);
    std::fwrite(bits.data(), 1, bits.size(), out);
    if (b == 0) g->Buffer(out);
    if (g->onBlock) g->onBlock(side, b, ctx);
  }
  if (ok && g->afterChannel) g->afterChannel(side, ctx);
  {
    std::lock_guard lock(g->mutex);
    g->channelResult[side] = ok;
  }
  g->Event(std::string("end ") + name);
  return ok;
}

bool HighDouble(JobContext& ctx, std::FILE* out, std::FILE* in, uint32_t ratio,
                omp_lock_t* jobLock) {
  {
    std::lock_guard lock(g->mutex);
    ++g->highCalls;
  }
  // Set-up under the job's lock, as the real path does. The other channel
  // may hold the lock for a moment; one that never comes free was kept by
  // the job (a real path would dead-lock there).
  if (!WaitFor([jobLock] { return omp_test_lock(jobLock) != 0; })) {
    std::lock_guard lock(g->mutex);
    g->lockHeldOnEntry = true;
    return false;
  }
  omp_unset_lock(jobLock);
  return ChannelDouble(ctx, out, in, ratio);
}

bool LowDouble(JobContext& ctx, std::FILE* out, std::FILE* in, uint32_t ratio) {
  {
    std::lock_guard lock(g->mutex);
    ++g->lowCalls;
  }
  return ChannelDouble(ctx, out, in, ratio);
}

bool WriterDouble(JobContext& ctx, std::FILE* left, std::FILE* right, std::FILE* output,
                  int row) {
  {
    std::lock_guard lock(g->mutex);
    ++g->writeCalls;
    g->writeRow = row;
  }
  if (left == nullptr || right == nullptr || output == nullptr) {
    ADD_FAILURE() << "the writer was handed a file that is not open";
    return false;
  }
  std::string l, r;
  std::fseek(left, 0, SEEK_SET);
  std::fseek(right, 0, SEEK_SET);
  for (int c; (c = std::fgetc(left)) != EOF;) l.push_back(static_cast<char>(c));
  for (int c; (c = std::fgetc(right)) != EOF;) r.push_back(static_cast<char>(c));
  g->Buffer(left);
  g->Buffer(right);
  if (l.size() != r.size()) return false;
  std::fputs(kWriterTag, output);
  for (std::size_t i = 0; i < l.size(); ++i) {
    std::fputc(l[i], output);
    std::fputc(r[i], output);
    if (i == l.size() / 2) {
      if (g->duringWrite) g->duringWrite(ctx);
      if (g->writerFails) return false;
    }
  }
  g->Buffer(output);
  return true;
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
    ctx_.rateIndex = 2;  // DSD64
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

  bool RunJob() {
    StageOperations stages;
    stages.split = &SplitDouble;
    stages.high = &HighDouble;
    stages.low = &LowDouble;
    stages.write = &WriterDouble;
    return ConversionJob(stages).Run(ctx_, kSource, kRow);
  }

  std::string Path(const std::string& suffix) const { return out_.string() + "/song" + suffix; }

  // The batch worker's second clean-up after a failed job.
  void WorkerCleanUp() {
    for (const char* s : kWorkSuffixes) DeleteWorkFile(ctx_, kSource, s);
  }

  static constexpr int kRow = 3;
  fs::path tmp_, out_;
  FakeContext ctx_;
  Doubles doubles_;
};

TEST_F(ConversionJobTest, SuccessLeavesOnlyTheOutputFile) {
  for (int precision : {0, 1}) {
    SCOPED_TRACE(precision == 0 ? "high precision" : "low precision");
    FakeContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("p", precision)).string();
    ctx.rateIndex = 2;
    ctx.precision = precision;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    Doubles d;
    g = &d;
    StageOperations stages{&SplitDouble, &HighDouble, &LowDouble, &WriterDouble};
    ASSERT_TRUE(ConversionJob(stages).Run(ctx, kSource, kRow));

    EXPECT_EQ(Names(ctx.outputFolder), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadAll(ctx.outputFolder + "/song_DSD64.dff"), Expected(d.frames, 64));
    EXPECT_EQ(d.splitRatio, 64u);
    EXPECT_EQ(d.channelRatios, (std::vector<uint32_t>{64, 64}));
    EXPECT_EQ(d.highCalls, precision == 0 ? 2 : 0);
    EXPECT_EQ(d.lowCalls, precision == 0 ? 0 : 2);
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

TEST(UpsamplingRatio, FamilyFactorAndRatio) {
  struct Case {
    int rateIndex;
    uint32_t rate;
    uint32_t factor;
    uint32_t ratio;
  };
  const Case cases[] = {
      {0, 705600, 16, 1},   {0, 768000, 16, 1},  {2, 44100, 1, 64},    {2, 48000, 1, 64},
      {2, 88200, 2, 32},    {2, 96000, 2, 32},   {3, 176400, 4, 32},   {4, 192000, 4, 64},
      {1, 352800, 8, 4},    {5, 384000, 8, 64},  {7, 44100, 1, 2048},  {7, 48000, 1, 2048},
      {-1, 44100, 1, 0},    {8, 44100, 1, 0},    {2, 0, 0, 0},         {2, 22050, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rateIndex) + " from " + std::to_string(c.rate));
    EXPECT_EQ(FamilyFactor(c.rate), c.factor);
    EXPECT_EQ(UpsamplingRatio(c.rateIndex, c.rate), c.ratio);
  }
}

TEST_F(ConversionJobTest, RatioReachesTheStagesAndNamesTheOutput) {
  struct Case {
    int rateIndex;
    const char* rate;
    uint32_t ratio;
    const char* output;
  };
  const Case cases[] = {
      {0, "705600", 1, "song_DSD16.dff"},
      {2, "88200", 32, "song_DSD64.dff"},
      {2, "96000", 32, "song_DSD64.dff"},
      {7, "48000", 2048, "song_DSD2048.dff"},
      {2, "44100 Hz", 64, "song_DSD64.dff"},  // digits up to the first other character
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " to " + c.output);
    ctx_.outputFolder = (tmp_ / Numbered("r", n++)).string();
    ctx_.rateIndex = c.rateIndex;
    SetRate(c.rate);
    doubles_.channelRatios.clear();
    ASSERT_TRUE(RunJob());
    EXPECT_EQ(doubles_.splitRatio, c.ratio);
    EXPECT_EQ(doubles_.channelRatios, (std::vector<uint32_t>{c.ratio, c.ratio}));
    EXPECT_EQ(Names(ctx_.outputFolder), std::set<std::string>{c.output});
    EXPECT_EQ(ReadAll(ctx_.outputFolder + "/" + c.output), Expected(doubles_.frames, c.ratio));
  }
}

TEST_F(ConversionJobTest, RateThatGivesNoRatioFailsBeforeAnyFile) {
  for (const char* rate : {"", "abc", "22050", "132300", "99999999999"}) {
    SCOPED_TRACE(rate);
    SetRate(rate);
    EXPECT_FALSE(RunJob());
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(doubles_.splitCalls, 0);
  }
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

TEST_F(ConversionJobTest, ChannelWorkFilesCannotBeCreated) {
  ctx_.outputFolder = (tmp_ / "missing" / "out").string();
  EXPECT_FALSE(RunJob());
  ASSERT_EQ(ctx_.tells.size(), 2u);
  EXPECT_EQ(ctx_.tells[0].text, ctx_.outputFolder + "/song_tmpL0" + kFail);
  EXPECT_EQ(ctx_.tells[1].text, ctx_.outputFolder + "/song_tmpR0" + kFail);
  EXPECT_EQ(ctx_.tells[1].caption, kFailCaption);
  EXPECT_EQ(doubles_.splitCalls, 0);
  EXPECT_FALSE(doubles_.channelRan[kLeft] || doubles_.channelRan[kRight]);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

// A work file from before the job that the user keeps survives the job's
// clean-up and the batch worker's second one, whichever of the four it is.
TEST_F(ConversionJobTest, DeclinedWorkFileIsKept) {
  int n = 0;
  for (const char* suffix : kWorkSuffixes) {
    SCOPED_TRACE(suffix);
    FakeContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("k", n++)).string();
    ctx.rateIndex = 2;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directory(ctx.outputFolder);
    const std::string kept = ctx.outputFolder + "/song" + suffix;
    WriteText(kept, "KEEP");
    ctx.answers = {false};
    Doubles d;
    g = &d;
    StageOperations stages{&SplitDouble, &HighDouble, &LowDouble, &WriterDouble};
    EXPECT_FALSE(ConversionJob(stages).Run(ctx, kSource, kRow));
    ASSERT_EQ(ctx.questions.size(), 1u);
    EXPECT_EQ(ctx.questions[0].text, kept + kAsk);
    EXPECT_TRUE(ctx.tells.empty());
    EXPECT_EQ(d.writeCalls, 0);
    for (const char* s : kWorkSuffixes) DeleteWorkFile(ctx, kSource, s);
    EXPECT_EQ(Names(ctx.outputFolder), std::set<std::string>{"song" + std::string(suffix)});
    EXPECT_EQ(ReadAll(kept), "KEEP");
  }
}

TEST_F(ConversionJobTest, KeptFileIsOverwrittenWhenTheUserLaterAccepts) {
  fs::create_directory(out_);
  WriteText(Path("_tmpL0"), "KEEP");
  ctx_.answers = {false};
  EXPECT_FALSE(RunJob());
  EXPECT_EQ(doubles_.splitCalls, 0);
  EXPECT_EQ(ReadAll(Path("_tmpL0")), "KEEP");

  ctx_.answers = {true};
  EXPECT_TRUE(RunJob());
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  ASSERT_EQ(ctx_.questions.size(), 2u);
  EXPECT_EQ(ctx_.questions[1].text, Path("_tmpL0") + kAsk);
}

TEST_F(ConversionJobTest, SplitFails) {
  doubles_.splitFails = true;
  EXPECT_FALSE(RunJob());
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
// over before a channel starts (the planner is not thread-safe): the
// channels find the last stage's plans in the wisdom. A job that fails at
// its split, or finds no taps to plan for, ends as it would without it.
TEST_F(ConversionJobTest, PlanningAheadIsOverBeforeTheChannels) {
  static bool initialised = (fftw_init_threads(), true);
  (void)initialised;
  struct Case {
    int precision;
    bool splitFails;
    bool taps;
    int calls;
    bool ok;
  };
  const Case cases[] = {
      {0, false, true, 1, true},
      {1, false, true, 0, true},
      {0, true, true, 1, false},
      {0, false, false, 1, true},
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
    StageOperations stages;
    stages.split = &SplitDouble;
    stages.high = &HighDouble;
    stages.low = &LowDouble;
    stages.write = &WriterDouble;
    stages.planAhead = &CountedPlanAhead;
    EXPECT_EQ(ConversionJob(stages).Run(ctx_, kSource, kRow), c.ok);
    EXPECT_EQ(planAheadCalls.load(), c.calls);
    const bool planned = c.precision == 0 && c.taps && !c.splitFails;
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
  EXPECT_FALSE(RunJob());
  ASSERT_EQ(ctx_.tells.size(), 1u);
  EXPECT_EQ(ctx_.tells[0].text, Path("_tmpR0") + kFail);
  EXPECT_EQ(ctx_.tells[0].caption, kFailCaption);
  EXPECT_FALSE(doubles_.channelRan[kRight]);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_TRUE(Names(out_).empty());
}

TEST_F(ConversionJobTest, OneBitWorkFileCannotBeCreated) {
  fs::create_directories(Path("_tmpLDSD"));  // a folder holds the name
  EXPECT_FALSE(RunJob());
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_tmpLDSD") + kAsk);
  ASSERT_EQ(ctx_.tells.size(), 1u);
  EXPECT_EQ(ctx_.tells[0].text, Path("_tmpLDSD") + kFail);
  EXPECT_FALSE(doubles_.channelRan[kLeft]);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_tmpLDSD"});
  EXPECT_TRUE(fs::is_directory(Path("_tmpLDSD")));
}

// Both channels are past their decision (they meet at the start of the
// conversion) when one of them fails.
TEST_F(ConversionJobTest, UpsamplingFailsTheOtherChannelRunsToItsEnd) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  for (int precision : {0, 1}) {
    for (int failing : {kLeft, kRight}) {
      SCOPED_TRACE(std::to_string(precision) + (failing == kLeft ? " left" : " right"));
      Doubles d;
      d.meetAtStart = true;
      d.channelFails[failing] = true;
      g = &d;
      ctx_.precision = precision;
      EXPECT_FALSE(RunJob());
      EXPECT_TRUE(d.met);
      EXPECT_TRUE(d.channelResult[1 - failing]) << "the other channel completes";
      EXPECT_FALSE(d.channelResult[failing]);
      EXPECT_EQ(d.writeCalls, 0);
      EXPECT_TRUE(Names(out_).empty()) << "no output file, no work file";
    }
  }
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

// A bit stream that cannot be read back: the output file is not opened, so
// an existing one is neither asked about nor truncated.
TEST_F(ConversionJobTest, OneBitWorkFileCannotBeReopened) {
  for (int lost : {kLeft, kRight}) {
    const char* suffix = lost == kLeft ? "_tmpLDSD" : "_tmpRDSD";
    SCOPED_TRACE(suffix);
    FakeContext ctx;
    ctx.outputFolder = out_.string();
    ctx.rateIndex = 2;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directories(out_);
    WriteText(Path("_DSD64.dff"), "GOOD");
    Doubles d;
    d.afterChannel = [lost, suffix](int side, JobContext& c) {
      if (side == lost) fs::remove(WorkFilePath(c, kSource, suffix));
    };
    g = &d;
    StageOperations stages{&SplitDouble, &HighDouble, &LowDouble, &WriterDouble};
    EXPECT_FALSE(ConversionJob(stages).Run(ctx, kSource, kRow));
    ASSERT_EQ(ctx.tells.size(), 1u);
    EXPECT_EQ(ctx.tells[0].text, Path(suffix) + kFail);
    EXPECT_EQ(ctx.tells[0].caption, kFailCaption);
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
  EXPECT_FALSE(RunJob());
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(ctx_.questions[0].caption, "上書き確認");
  EXPECT_TRUE(ctx_.tells.empty());
  EXPECT_EQ(doubles_.writeCalls, 0);
  WorkerCleanUp();
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), "GOOD");
}

TEST_F(ConversionJobTest, OutputFileCannotBeCreated) {
  fs::create_directories(Path("_DSD64.dff"));  // a folder holds the name
  EXPECT_FALSE(RunJob());
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  ASSERT_EQ(ctx_.tells.size(), 1u);
  EXPECT_EQ(ctx_.tells[0].text, Path("_DSD64.dff") + kFail);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_TRUE(fs::is_directory(Path("_DSD64.dff")));
}

// A writer that fails leaves no partial output behind, new or overwritten.
TEST_F(ConversionJobTest, WriterFailsRemovesTheIncompleteOutput) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "overwritten output" : "new output");
    fs::create_directories(out_);
    if (existed) WriteText(Path("_DSD64.dff"), "OLD");
    doubles_.writerFails = true;
    EXPECT_FALSE(RunJob());
    EXPECT_GE(doubles_.writeCalls, 1);
    EXPECT_TRUE(Names(out_).empty());
  }
  EXPECT_EQ(ctx_.questions.size(), 1u);  // the overwrite, answered Yes
  EXPECT_TRUE(ctx_.tells.empty());
}

// Data that only reaches the disk when the stream is closed counts: a full
// disk at that moment fails the job, and the output does not stay.
TEST_F(ConversionJobTest, FailedFinalFlushFailsTheJob) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* suffix : {"_tmpR0", "_tmpLDSD", "_DSD64.dff"}) {
    SCOPED_TRACE(suffix);
    fs::create_directories(out_);
    fs::create_symlink("/dev/full", Path(suffix));  // every write fails: disk full
    Doubles d;
    g = &d;
    EXPECT_FALSE(RunJob());
    EXPECT_EQ(d.writeCalls, std::string(suffix) == "_DSD64.dff" ? 1 : 0);
    if (std::string(suffix) == "_tmpR0") {
      EXPECT_FALSE(d.channelRan[kLeft] || d.channelRan[kRight]);
    }
    EXPECT_TRUE(Names(out_).empty());
    // The user hears which file could not be written, once.
    ASSERT_EQ(ctx_.tells.size(), 1u);
    EXPECT_EQ(ctx_.tells[0].text, Path(suffix) + kFail);
    EXPECT_EQ(ctx_.tells[0].caption, kFailCaption);
    ctx_.tells.clear();
  }
}

TEST_F(ConversionJobTest, LeftoverWorkFilesAreAskedAboutAndReplaced) {
  fs::create_directories(out_);
  for (const char* s : kWorkSuffixes) WriteText(Path(s), "STALE");
  WriteText(Path("_DSD64.dff"), "OLD");
  EXPECT_TRUE(RunJob());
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
// does not wait for ever, and the job's files are closed and removed.
TEST_F(ConversionJobTest, ExceptionsFailTheJobWithoutHangingOrLeavingFiles) {
  struct ThrowingContext : FakeContext {
    bool Ask(const std::string& text, const std::string& caption) override {
      if (text.find("_tmpLDSD") != std::string::npos)
        throw std::runtime_error("question failed");
      return FakeContext::Ask(text, caption);
    }
  };
  for (int precision : {0, 1}) {
    SCOPED_TRACE(precision);
    ThrowingContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("throw", precision)).string();
    ctx.rateIndex = 2;
    ctx.precision = precision;
    ctx.SetRow(kRow, WavInfo{"song", "44100", "16bitInt", kSource, "48"});
    fs::create_directories(ctx.outputFolder);
    WriteText(ctx.outputFolder + "/song_tmpLDSD", "STALE");
    Doubles d;
    g = &d;
    StageOperations stages{&SplitDouble, &HighDouble, &LowDouble, &WriterDouble};
    EXPECT_FALSE(ConversionJob(stages).Run(ctx, kSource, kRow));
    EXPECT_FALSE(d.lockHeldOnEntry);
    EXPECT_EQ(d.writeCalls, 0);
    std::set<std::string> left = Names(ctx.outputFolder);
    left.erase("song_tmpLDSD");  // the unanswered leftover may stay
    EXPECT_TRUE(left.empty());
  }
  {
    StageOperations stages{
        [](JobContext&, const std::string&, std::FILE*, std::FILE*, uint32_t) -> bool {
          throw std::bad_alloc();
        },
        &HighDouble, &LowDouble, &WriterDouble};
    EXPECT_FALSE(ConversionJob(stages).Run(ctx_, kSource, kRow));
    EXPECT_TRUE(Names(out_).empty());
  }
}

TEST_F(ConversionJobTest, AbortDuringAChannelStopsBoth) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  for (int precision : {0, 1}) {
    SCOPED_TRACE(precision);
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
    EXPECT_FALSE(RunJob());
    EXPECT_TRUE(d.met);
    EXPECT_FALSE(d.channelResult[kLeft]);
    EXPECT_FALSE(d.channelResult[kRight]);
    EXPECT_EQ(d.writeCalls, 0);
    EXPECT_TRUE(Names(out_).empty());
  }
}

TEST_F(ConversionJobTest, AbortDuringTheWriterStillCompletes) {
  doubles_.duringWrite = [this](JobContext&) { ctx_.mayContinue = false; };
  EXPECT_TRUE(RunJob());
  EXPECT_FALSE(ctx_.mayContinue.load());
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, TeamOfOneRunsLeftThenRight) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const bool ok = RunJob();
  omp_set_num_threads(saved);
  EXPECT_TRUE(ok);
  EXPECT_EQ(doubles_.events, (std::vector<std::string>{"start L", "end L", "start R", "end R"}));
  EXPECT_FALSE(doubles_.lockHeldOnEntry);
  EXPECT_EQ(ReadAll(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, ChannelsRunAtTheSameTime) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  doubles_.meetAtStart = true;
  EXPECT_TRUE(RunJob());
  EXPECT_TRUE(doubles_.met) << "each channel waited in vain for the other";
  EXPECT_EQ(Names(out_), std::set<std::string>{"song_DSD64.dff"});
}

}  // namespace
}  // namespace tolvane
