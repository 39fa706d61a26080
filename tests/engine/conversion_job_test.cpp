// The conversion job's flow, run for real on files in a temporary folder.
// The stages are test doubles that do real work on the files they are
// handed: the split writes doubles, each channel reads them back and writes
// ratio bytes of 0/1 per sample, the writer interleaves the two bit streams.
// One case runs the engine's own channel beside a channel that fails. The
// job's files carry names of their own (the documented name and a random
// tail); an existing output is replaced only by a complete new one.
#include "engine/job/conversion_job.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/resource.h>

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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/common/fftw_setup.h"
#include "engine/dsp/high_precision_upsampler.h"
#include "engine/dsp/low_precision_upsampler.h"
#include "engine/job/work_files.h"
#include "support/fake_context.h"
#include "support/fftw_wisdom.h"
#include "support/job_files.h"
#include "support/test_files.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testing::HasRandomTail;
using testing::NamesIn;
using testing::ReadText;
using testing::WriteText;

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
  // The writer's last bytes stay in the stream's buffer (no flush): they
  // reach the disk only when the job commits the output.
  bool writerLeavesBuffered = false;
  std::function<void()> duringWrite;
  // Thrown (std::runtime_error) by the stage of that name instead of its work.
  std::string throwIn;
  // What each channel reports for its modulator.
  ChannelReport reports[2] = {{3, 0.25, 0}, {4, 0.75, 1}};

  std::mutex mutex;
  std::vector<std::string> events;
  int splitCalls = 0, highCalls = 0, lowCalls = 0, writeCalls = 0;
  std::string splitPath;
  uint64_t splitFrames = 0;
  std::vector<uint32_t> channelRatios;
  std::vector<uint64_t> channelOutputSamples;
  std::vector<uint32_t> channelSourceRates;
  std::vector<uint8_t> writtenTag;
  Status channelResult[2];
  bool channelRan[2] = {false, false};
  std::size_t blocksWritten[2] = {0, 0};
  std::atomic<const std::atomic<bool>*> jobGoesOn[2] = {nullptr, nullptr};
  bool lockHeldOnEntry = false;
  bool met = false;
  std::atomic<int> arrived{0};
  std::vector<std::size_t> bufferSizes;
  OutputFormat writeFormat = OutputFormat::kDsdiff;
  uint64_t writeSamples = 0;  // per channel, as the layout says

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

Status SplitDouble(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                   std::FILE* right) {
  {
    std::lock_guard lock(g->mutex);
    ++g->splitCalls;
    g->splitPath = source.path;
    g->splitFrames = source.frames;
  }
  if (g->throwIn == "split") throw std::runtime_error("split double");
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
    g->channelOutputSamples.push_back(task.outputSamples);
    g->channelSourceRates.push_back(task.sourceRate);
  }
  if (task.report) *task.report = g->reports[side];
  if (g->throwIn == (side == kLeft ? "channel L" : "channel R")) throw std::runtime_error("channel");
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

Status WriterDouble(OutputFormat format, const DsdiffLayout& layout, std::FILE* left,
                    std::FILE* right, std::FILE* output, const std::vector<uint8_t>& tag) {
  {
    std::lock_guard lock(g->mutex);
    ++g->writeCalls;
    g->writeFormat = format;
    g->writeSamples = layout.samplesPerChannel;
    g->writtenTag = tag;
  }
  if (g->throwIn == "write") throw std::runtime_error("writer double");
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
      if (g->duringWrite) g->duringWrite();
      // As the real writer reports a short write: no path, the reason.
      if (g->writerFails) return Failure(StatusCode::kWriteFailed, {}, "writer double");
    }
  }
  g->Buffer(output);
  if (!g->writerLeavesBuffered) std::fflush(output);
  return OkStatus();
}

const std::vector<uint8_t> kTagBytes = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
std::vector<uint8_t> TagDouble(const std::string&) { return kTagBytes; }

// The doubles for every stage; no coefficient check and no planning ahead,
// which the real stages would need files for.
StageOperations Doubled() {
  StageOperations stages;
  stages.split = &SplitDouble;
  stages.high = &HighDouble;
  stages.low = &LowDouble;
  stages.write = &WriterDouble;
  stages.tag = &TagDouble;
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

// A sub-folder name per case of a table.
std::string Numbered(const char* prefix, int n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

const char* const kWorkSuffixes[] = {"_tmpL0", "_tmpR0", "_tmpLDSD", "_tmpRDSD"};

// The job's file with this documented name in a folder (its random tail
// unknown beforehand); empty when there is none.
std::string JobFile(const fs::path& dir, const std::string& documented) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (HasRandomTail(e.path().filename().string(), documented)) return e.path().string();
  return {};
}

class ConversionJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tolvane-job-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    out_ = tmp_ / "out";
    ctx_.outputFolder = out_.string();
    ctx_.rate = DsdRate::kDsd64;
    SetRate(44100);
    g = &doubles_;
  }
  void TearDown() override {
    g = nullptr;
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // 48 bytes of 16-bit stereo: 12 frames.
  void SetRate(uint32_t rate) {
    ctx_.SetRow(kRow, testing::TestSource(kSource, rate, SampleFormat::kInt16, 12));
  }

  Status RunJob(StageOperations stages = Doubled()) {
    return ConversionJob(kept_, stages).Run(ctx_, ctx_.Spec(kRow));
  }

  std::string Path(const std::string& suffix) const { return out_.string() + "/song" + suffix; }

  // An output of an earlier run, to be replaced only by a complete new one.
  void PlantOldOutput(const std::string& bytes = "OLD OUTPUT") {
    fs::create_directories(out_);
    WriteText(Path("_DSD64.dff"), bytes);
  }

  static constexpr int kRow = 3;
  fs::path tmp_, out_;
  FakeContext ctx_;
  KeptFiles kept_;
  Doubles doubles_;
};

// A job makes five files of its own (two channel work files, two 1-bit work
// files, the output under a temporary name), each the documented name with
// a random tail; on success only the output is left, under its final name.
TEST_F(ConversionJobTest, SuccessLeavesOnlyTheOutputFile) {
  for (Precision precision : {Precision::kHigh, Precision::kLow}) {
    const bool high = precision == Precision::kHigh;
    SCOPED_TRACE(high ? "high precision" : "low precision");
    FakeContext ctx;
    ctx.outputFolder = (tmp_ / Numbered("p", high ? 0 : 1)).string();
    ctx.rate = DsdRate::kDsd64;
    ctx.precision = precision;
    ctx.SetRow(kRow, testing::TestSource(kSource, 44100, SampleFormat::kInt16, 12));
    Doubles d;
    g = &d;
    ConversionJob job(kept_, Doubled());
    JobReport report;
    const Status s = job.Run(ctx, ctx.Spec(kRow), &report);
    ASSERT_TRUE(s) << s;

    EXPECT_EQ(NamesIn(ctx.outputFolder), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadText(ctx.outputFolder + "/song_DSD64.dff"), Expected(d.frames, 64));
    EXPECT_EQ(d.splitPath, kSource);
    EXPECT_EQ(d.splitFrames, 12u);
    EXPECT_EQ(d.channelRatios, (std::vector<uint32_t>{64, 64}));
    EXPECT_EQ(d.highCalls, high ? 2 : 0);
    EXPECT_EQ(d.lowCalls, high ? 0 : 2);
    EXPECT_FALSE(d.lockHeldOnEntry);
    EXPECT_EQ(d.writeFormat, OutputFormat::kDsdiff);
    EXPECT_EQ(d.writeSamples, 12u * 64);
    EXPECT_EQ(d.writtenTag, kTagBytes);
    // Both channels' reports: the limited samples summed, the peak the
    // larger one, the restarts summed.
    EXPECT_EQ(report.limitedSamples, 7u);
    EXPECT_EQ(report.peakInput, 0.75);
    EXPECT_EQ(report.restarts, 1u);
    // Every stream a stage was handed carries the big buffer.
    ASSERT_EQ(d.bufferSizes.size(), 9u);
    for (std::size_t size : d.bufferSizes) EXPECT_EQ(size, kStreamBufferBytes);

    // The files it made: each documented name once, with a tail, and none
    // of them is left under that name.
    const std::vector<std::string> made = job.WorkFilesMade();
    ASSERT_EQ(made.size(), 5u);
    std::multiset<std::string> documented;
    for (const std::string& path : made) {
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(ctx.outputFolder)) << path;
      const std::string name = fs::path(path).filename().string();
      ASSERT_FALSE(testing::DocumentedPart(name).empty()) << name;
      documented.insert(testing::DocumentedPart(name));
      EXPECT_TRUE(HasRandomTail(name, testing::DocumentedPart(name))) << name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    EXPECT_EQ(documented, (std::multiset<std::string>{"song_tmpL0", "song_tmpR0", "song_tmpLDSD",
                                                      "song_tmpRDSD", "song_DSD64.dff"}));

    ASSERT_FALSE(ctx.upperLines.empty());
    EXPECT_EQ(ctx.upperLines[0], std::string(kSource) + "をDSD変換中");
    EXPECT_EQ(ctx.ranges, std::vector<int32_t>{100});
    EXPECT_EQ(ctx.positions, std::vector<int32_t>{0});
    EXPECT_EQ(ctx.stageTexts, std::vector<std::string>{"アップサンプリングの準備中"});
    EXPECT_TRUE(ctx.questions.empty());
    EXPECT_TRUE(ctx.tells.empty());
  }
}

// Without a tag stage the writer gets an empty tag.
TEST_F(ConversionJobTest, NoTagStageWritesNoTag) {
  StageOperations stages = Doubled();
  stages.tag = nullptr;
  doubles_.writtenTag = {1, 2, 3};
  ASSERT_TRUE(RunJob(stages));
  EXPECT_TRUE(doubles_.writtenTag.empty());
}

// The ratio reaches both channels; the split gets the source's frame
// count, each channel the output's length (frames x ratio) and the source's
// rate, the writer the same length.
TEST_F(ConversionJobTest, RatioReachesTheStagesAndNamesTheOutput) {
  struct Case {
    DsdRate rate;
    uint32_t sourceRate;
    uint32_t ratio;
    uint32_t sourceHz;
    const char* output;
  };
  const Case cases[] = {
      {DsdRate::kDsd16, 705600, 1, 705600, "song_DSD16.dff"},
      {DsdRate::kDsd64, 88200, 32, 88200, "song_DSD64.dff"},
      {DsdRate::kDsd64, 96000, 32, 96000, "song_DSD64.dff"},
      {DsdRate::kDsd2048, 48000, 2048, 48000, "song_DSD2048.dff"},
      {DsdRate::kDsd64, 44100, 64, 44100, "song_DSD64.dff"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sourceRate) + " to " + c.output);
    ctx_.outputFolder = (tmp_ / Numbered("r", n++)).string();
    ctx_.rate = c.rate;
    SetRate(c.sourceRate);
    doubles_.channelRatios.clear();
    doubles_.channelOutputSamples.clear();
    doubles_.channelSourceRates.clear();
    const Status s = RunJob();
    ASSERT_TRUE(s) << s;
    EXPECT_EQ(doubles_.splitFrames, 12u);
    EXPECT_EQ(doubles_.writeSamples, 12u * c.ratio);
    EXPECT_EQ(doubles_.channelRatios, (std::vector<uint32_t>{c.ratio, c.ratio}));
    EXPECT_EQ(doubles_.channelOutputSamples, (std::vector<uint64_t>{12u * c.ratio, 12u * c.ratio}));
    EXPECT_EQ(doubles_.channelSourceRates, (std::vector<uint32_t>{c.sourceHz, c.sourceHz}));
    EXPECT_EQ(NamesIn(ctx_.outputFolder), std::set<std::string>{c.output});
    EXPECT_EQ(ReadText(ctx_.outputFolder + "/" + c.output), Expected(doubles_.frames, c.ratio));
  }
}

// The output kind the context names: its suffix, and the same writer stage.
TEST_F(ConversionJobTest, DsfOutputTakesItsSuffix) {
  FakeContext ctx;
  ctx.format = OutputFormat::kDsf;
  ctx.outputFolder = out_.string();
  ctx.rate = DsdRate::kDsd128;
  ctx.SetRow(kRow, testing::TestSource(kSource, 44100, SampleFormat::kInt16, 12));
  const Status s = ConversionJob(kept_, Doubled()).Run(ctx, ctx.Spec(kRow));
  ASSERT_TRUE(s) << s;
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD128.dsf"});
  EXPECT_EQ(ReadText(Path("_DSD128.dsf")), Expected(doubles_.frames, 128));
  EXPECT_EQ(doubles_.writeFormat, OutputFormat::kDsf);
}

// A source rate the stages cannot raise by doublings fails in the check
// step, naming the source and the rate, before any file is made.
TEST_F(ConversionJobTest, RateThatGivesNoRatioFailsBeforeAnyFile) {
  for (uint32_t rate : {0u, 22050u, 132300u, 4000000000u}) {
    SCOPED_TRACE(rate);
    SetRate(rate);
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kInvalidSettings) << s;
    EXPECT_EQ(s.step, Step::kCheck);
    EXPECT_EQ(s.path, kSource);
    EXPECT_EQ(s.reason, std::to_string(rate) + " Hzは対応していないサンプリングレートです");
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_EQ(doubles_.splitCalls, 0);
  }
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

// The job speaks the driver's language: its progress texts come from the
// context's language, and a refusal carries its reason in both.
TEST_F(ConversionJobTest, TextsFollowTheContextsLanguage) {
  ctx_.language = Language::kEnglish;
  ASSERT_TRUE(RunJob());
  ASSERT_FALSE(ctx_.upperLines.empty());
  EXPECT_EQ(ctx_.upperLines[0], std::string("Converting ") + kSource + " to DSD");
  EXPECT_EQ(ctx_.stageTexts, std::vector<std::string>{"Preparing upsampling"});

  SetRate(22050);
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kInvalidSettings) << s;
  EXPECT_EQ(s.reasonText.In(Language::kEnglish), "22050 Hz is not a supported sampling rate");
  EXPECT_EQ(s.reasonText.In(Language::kJapanese), "22050 Hzは対応していないサンプリングレートです");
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

// An unusable FIRFilter.dat is the check's finding, in both precisions,
// before any file is made. The split no longer reads the file (it used to,
// for the length of its leading silence) and would convert without it.
TEST_F(ConversionJobTest, UnusableFirFileIsFoundByTheCheckNotTheSplit) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file at all
  } cases[] = {
      {"missing", nullptr},
      {"even tap count", "4\n1\n1\n1\n1\n"},
      {"negative tap count", "-1\n"},
      {"empty first line", "\n"},
      {"fewer taps than counted", "5\n1\n1\n"},
      {"more taps than counted", "1\n1\n1\n"},
      {"blank line after the last tap", "3\n1\n1\n1\n\n"},
      {"a tap written as text", "3\n1\nabc\n1\n"},
      {"a NaN tap", "3\n1\nnan\n1\n"},
  };
  StageOperations stages = Doubled();
  stages.check = &CheckCoefficientFiles;
  int n = 0;
  for (const Case& c : cases) {
    for (Precision precision : {Precision::kHigh, Precision::kLow}) {
      SCOPED_TRACE(std::string(c.what) + (precision == Precision::kHigh ? ", high" : ", low"));
      const fs::path coeffs = tmp_ / Numbered("coeffs", n++);
      fs::create_directories(coeffs);
      for (const char* name : {kIirFileName, kNoiseShapingFileName})
        fs::copy_file(fs::path(TOLVANE_TEST_DATA_DIR "/coeffs") / name, coeffs / name);
      if (c.content) WriteText(coeffs / kFirFileName, c.content);
      ctx_.coefficientFolder = coeffs.string();
      ctx_.precision = precision;
      const Status s = RunJob(stages);
      EXPECT_EQ(s.code, c.content ? StatusCode::kCoefficientMalformed
                                  : StatusCode::kCoefficientNotOpened)
          << s;
      EXPECT_EQ(s.step, Step::kCheck);
      EXPECT_EQ(s.path, (coeffs / kFirFileName).string());
      EXPECT_FALSE(fs::exists(out_));
    }
  }
  EXPECT_EQ(doubles_.splitCalls, 0);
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

// Files under the documented work-file names (left by an older version, or
// anyone's) are not the job's: it never asks about them, writes them or
// removes them, and its own files are made beside them.
TEST_F(ConversionJobTest, FilesUnderTheDocumentedNamesAreNotTheJobs) {
  fs::create_directories(out_);
  for (const char* suffix : kWorkSuffixes) WriteText(Path(suffix), "KEEP");
  const Status s = RunJob();
  ASSERT_TRUE(s) << s;
  EXPECT_TRUE(ctx_.questions.empty());
  std::set<std::string> expected = {"song_DSD64.dff"};
  for (const char* suffix : kWorkSuffixes) {
    expected.insert(std::string("song") + suffix);
    EXPECT_EQ(ReadText(Path(suffix)), "KEEP") << suffix;
  }
  EXPECT_EQ(NamesIn(out_), expected);
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

// The overwrite question comes once the new output is ready to be written:
// a No keeps the old output byte for byte (and marks it kept), leaves no
// file of the job, and writes nothing; a later Yes replaces it.
TEST_F(ConversionJobTest, KeptOutputIsReplacedWhenTheUserLaterAccepts) {
  PlantOldOutput("KEEP");
  ctx_.answers = {false};
  const Status declined = RunJob();
  EXPECT_EQ(declined.code, StatusCode::kDeclined) << declined;
  EXPECT_EQ(declined.step, Step::kWrite);
  EXPECT_EQ(declined.path, Path("_DSD64.dff"));
  EXPECT_TRUE(declined.silent());
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), "KEEP");
  EXPECT_TRUE(kept_.Contains(Path("_DSD64.dff")));
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});

  ctx_.answers = {true};
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(kept_.Contains(Path("_DSD64.dff")));
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
  ASSERT_EQ(ctx_.questions.size(), 2u);
  EXPECT_EQ(ctx_.questions[1].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(ctx_.questions[1].caption, "上書き確認");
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
  EXPECT_TRUE(NamesIn(out_).empty());
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_TRUE(ctx_.tells.empty());
}

std::atomic<int> planAheadCalls{0};
std::unique_ptr<PlanningAhead> CountedPlanAhead(const std::string& folder, uint32_t ratio) {
  ++planAheadCalls;
  return PlanHighPrecisionAhead(folder, ratio);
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
      EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
    else
      EXPECT_TRUE(NamesIn(out_).empty());
  }
}

TEST_F(ConversionJobTest, ChannelWorkFileCannotBeReopened) {
  PlantOldOutput();
  // The right channel file vanishes between the split and its channel task.
  std::string lost;
  doubles_.afterSplit = [&](JobContext&) {
    lost = JobFile(out_, "song_tmpR0");
    fs::remove(lost);
  };
  const Status s = RunJob();
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
  EXPECT_EQ(s.step, Step::kChannel);
  EXPECT_EQ(s.path, lost);
  EXPECT_FALSE(s.reason.empty());
  const UserMessage m = MessageFor(s);
  EXPECT_EQ(FirstLine(m.text), lost + kFail);
  EXPECT_EQ(m.caption, kFailCaption);
  EXPECT_FALSE(doubles_.channelRan[kRight]);
  EXPECT_EQ(doubles_.writeCalls, 0);
  EXPECT_TRUE(ctx_.questions.empty());
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), "OLD OUTPUT");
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
        EXPECT_TRUE(NamesIn(out_).empty()) << "no output file, no work file";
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
      ctx.SetRow(kRow, testing::TestSource(kSource, 44100, SampleFormat::kInt16, 12));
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
      const Status s = ConversionJob(kept_, stages).Run(ctx, ctx.Spec(kRow));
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
      EXPECT_TRUE(NamesIn(out_).empty()) << "no output file, no work file";
      EXPECT_TRUE(ctx.tells.empty());
    }
  }
}

// A bit stream that cannot be read back: the writer never runs and the old
// output stays as it was, although the question about it was answered Yes.
TEST_F(ConversionJobTest, OneBitWorkFileCannotBeReopened) {
  for (int lost : {kLeft, kRight}) {
    const char* suffix = lost == kLeft ? "_tmpLDSD" : "_tmpRDSD";
    SCOPED_TRACE(suffix);
    FakeContext ctx;
    ctx.outputFolder = out_.string();
    ctx.rate = DsdRate::kDsd64;
    ctx.SetRow(kRow, testing::TestSource(kSource, 44100, SampleFormat::kInt16, 12));
    PlantOldOutput("GOOD");
    Doubles d;
    std::string removed;
    d.afterChannel = [&](int side, JobContext&) {
      if (side != lost) return;
      removed = JobFile(out_, std::string("song") + suffix);
      fs::remove(removed);
    };
    g = &d;
    const Status s = ConversionJob(kept_, Doubled()).Run(ctx, ctx.Spec(kRow));
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(s.code, StatusCode::kOpenFailed) << s;
    EXPECT_EQ(s.step, Step::kWrite);
    EXPECT_EQ(s.path, removed);
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(FirstLine(m.text), removed + kFail);
    EXPECT_EQ(m.caption, kFailCaption);
    EXPECT_EQ(d.writeCalls, 0);
    EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadText(Path("_DSD64.dff")), "GOOD");
  }
}

TEST_F(ConversionJobTest, UserDeclinesToOverwriteTheOutput) {
  PlantOldOutput("GOOD");
  ctx_.answers = {false};
  ConversionJob job(kept_, Doubled());
  const Status s = job.Run(ctx_, ctx_.Spec(kRow));
  EXPECT_EQ(s.code, StatusCode::kDeclined) << s;
  EXPECT_EQ(s.path, Path("_DSD64.dff"));
  EXPECT_TRUE(MessageFor(s).text.empty());
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(ctx_.questions[0].caption, "上書き確認");
  EXPECT_TRUE(ctx_.tells.empty());
  EXPECT_EQ(doubles_.writeCalls, 0);
  // The four work files were made and are gone; no output was begun.
  EXPECT_EQ(job.WorkFilesMade().size(), 4u);
  for (const std::string& made : job.WorkFilesMade())
    EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << made;
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), "GOOD");
}

// A folder holds the output's name: asked about like a file, and once the
// new output is complete the rename over it fails, naming it; the folder
// stays and the new output goes.
TEST_F(ConversionJobTest, OutputNameHeldByAFolderIsAFailure) {
  fs::create_directories(Path("_DSD64.dff"));
  WriteText(Path("_DSD64.dff") + "/inside", "x");
  const Status s = RunJob();
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.step, Step::kWrite);
  EXPECT_EQ(s.path, Path("_DSD64.dff"));
  EXPECT_FALSE(s.reason.empty());
  EXPECT_EQ(FirstLine(MessageFor(s).text), Path("_DSD64.dff") + kFail);
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(doubles_.writeCalls, 1);
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_TRUE(fs::is_directory(Path("_DSD64.dff")));
  EXPECT_EQ(NamesIn(Path("_DSD64.dff")), std::set<std::string>{"inside"});
}

// A writer that fails leaves no partial output behind, and an output of an
// earlier run under the same name stays byte for byte (the new one was
// being written under a name of its own); the failure names the output.
TEST_F(ConversionJobTest, WriterFailsLeavesTheOldOutputAsItWas) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "older output present" : "no older output");
    fs::remove_all(out_);
    if (existed) PlantOldOutput("OLD");
    doubles_.writerFails = true;
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.step, Step::kWrite);
    EXPECT_EQ(s.path, Path("_DSD64.dff"));
    EXPECT_EQ(s.reason, "writer double");
    EXPECT_GE(doubles_.writeCalls, 1);
    if (existed) {
      EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
      EXPECT_EQ(ReadText(Path("_DSD64.dff")), "OLD");
    } else {
      EXPECT_TRUE(NamesIn(out_).empty());
    }
  }
  EXPECT_EQ(ctx_.questions.size(), 1u);  // the overwrite, answered Yes
  EXPECT_TRUE(ctx_.tells.empty());
}

// While the writer runs, the final name still holds the older output and
// the new one grows under a name of its own; the channel work files are
// already gone, so the disk holds the two 1-bit files and the new output.
TEST_F(ConversionJobTest, OldOutputStaysUntilTheNewOneIsComplete) {
  PlantOldOutput();
  std::set<std::string> during;
  std::string oldDuring;
  doubles_.duringWrite = [&] {
    during = NamesIn(out_);
    oldDuring = ReadText(Path("_DSD64.dff"));
  };
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(oldDuring, "OLD OUTPUT");
  ASSERT_EQ(during.size(), 4u);
  std::multiset<std::string> documented;
  for (const std::string& name : during) {
    if (name == "song_DSD64.dff") continue;
    ASSERT_FALSE(testing::DocumentedPart(name).empty()) << name;
    EXPECT_TRUE(HasRandomTail(name, testing::DocumentedPart(name))) << name;
    documented.insert(testing::DocumentedPart(name));
  }
  EXPECT_EQ(documented,
            (std::multiset<std::string>{"song_tmpLDSD", "song_tmpRDSD", "song_DSD64.dff"}));
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

// Runs the job with no file of this process allowed past `bytes` (a write
// beyond fails with EFBIG instead of raising SIGXFSZ).
Status RunUnderFileSizeLimit(ConversionJob& job, FakeContext& ctx, rlim_t bytes) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return Failure(StatusCode::kInternal, "setrlimit");
  const Status s = job.Run(ctx, ctx.Spec(3));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, handler);
  return s;
}

// Data that only reaches the disk when the stream is closed counts: a
// write that fails at that moment (here past a file-size limit, EFBIG)
// fails the job in the step that wrote the file, names the file and says
// why, and the older output stays.
TEST_F(ConversionJobTest, FailedFinalFlushFailsTheJob) {
  // 2000 frames: channel work files of 16000 bytes, 1-bit work files of
  // 128000 bytes (a byte per sample here); each stays in its stream's
  // buffer until the job closes it.
  struct Case {
    const char* what;
    rlim_t limit;
    const char* named[2];  // the documented names of the files it may name
    Step step;
  };
  const Case cases[] = {
      {"channel work files", 8000, {"song_tmpL0", "song_tmpR0"}, Step::kSplit},
      {"1-bit work files", 64000, {"song_tmpLDSD", "song_tmpRDSD"}, Step::kChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlantOldOutput();
    Doubles d;
    d.frames = 2000;
    g = &d;
    ConversionJob job(kept_, Doubled());
    const Status s = RunUnderFileSizeLimit(job, ctx_, c.limit);
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.reason, "ファイルサイズの上限を超えました");
    // One of the files the job made under those names.
    bool named = false;
    for (const char* documented : c.named)
      for (const std::string& made : job.WorkFilesMade())
        named = named || (s.path == made &&
                          HasRandomTail(fs::path(made).filename().string(), documented));
    EXPECT_TRUE(named) << s.path;
    EXPECT_EQ(MessageFor(s).text, s.path + kFail + "\nファイルサイズの上限を超えました");
    EXPECT_EQ(d.writeCalls, 0);
    if (c.step == Step::kSplit) {
      EXPECT_FALSE(d.channelRan[kLeft] || d.channelRan[kRight]);
    }
    EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadText(Path("_DSD64.dff")), "OLD OUTPUT");
  }
  EXPECT_TRUE(ctx_.tells.empty());
}

// The same for the output's last bytes, which reach the disk only when the
// job commits it (flush, fsync, rename): the failure is the output's, named
// as the user knows it (the final name, as for a failure in the writer
// itself), and the older output stays.
TEST_F(ConversionJobTest, FailureWhileCommittingNamesTheOutput) {
  PlantOldOutput();
  doubles_.frames = 2000;  // an output of 256004 bytes, 1-bit files of 128000
  doubles_.writerLeavesBuffered = true;
  ConversionJob job(kept_, Doubled());
  const Status s = RunUnderFileSizeLimit(job, ctx_, 200000);
  EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
  EXPECT_EQ(s.step, Step::kWrite);
  EXPECT_EQ(s.reason, "ファイルサイズの上限を超えました");
  EXPECT_EQ(s.path, Path("_DSD64.dff"));
  EXPECT_EQ(doubles_.writeCalls, 1);
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), "OLD OUTPUT");
}

// What a killed run left (its files with the marked tail, older than the
// job's batch, held by nobody) is removed by the next job before it makes
// its own, also when the run was killed after this process started (a
// window program runs for days); a newer file of that pattern may be
// another run's and stays, and so does a user's file named like an old
// leftover. Nothing of this is asked about.
TEST_F(ConversionJobTest, LeftoversOfKilledRunsAreRemovedWithoutAQuestion) {
  fs::create_directories(out_);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Written after this process started, before the batch below did.
  const auto sinceProcessStart = fs::file_time_type::clock::now();
  const auto batchStart = sinceProcessStart + std::chrono::seconds(1);
  WriteText(out_ / "song_tmpR0.tolvane~since1", "KILLED WHILE THIS PROCESS RAN");
  fs::last_write_time(out_ / "song_tmpR0.tolvane~since1", sinceProcessStart);
  for (const char* name : {"song_tmpL0.tolvane~aaaaaa", "song_tmpR0.tolvane~bbbbbb", "song_tmpLDSD.tolvane~cccccc",
                           "song_tmpRDSD.tolvane~dddddd", "song_DSD64.dff.tolvane~eeeeee"}) {
    WriteText(out_ / name, "STALE");
    fs::last_write_time(out_ / name, old);
  }
  WriteText(out_ / "song_tmpL0.tolvane~fresh1", "ANOTHER RUN'S");
  fs::last_write_time(out_ / "song_tmpL0.tolvane~fresh1", batchStart + std::chrono::seconds(1));
  WriteText(out_ / "other_tmpL0.tolvane~ffffff", "ANOTHER SOURCE'S");
  fs::last_write_time(out_ / "other_tmpL0.tolvane~ffffff", old);
  for (const char* name : {"song_DSD64.dff.backup", "song_DSD64.dff.orig01", "song_tmpL0.aaaaaa"}) {
    WriteText(out_ / name, "USER'S");
    fs::last_write_time(out_ / name, old);
  }
  PlantOldOutput();
  const Status s = ConversionJob(kept_, Doubled(), batchStart).Run(ctx_, ctx_.Spec(kRow));
  EXPECT_TRUE(s) << s;
  ASSERT_EQ(ctx_.questions.size(), 1u);
  EXPECT_EQ(ctx_.questions[0].text, Path("_DSD64.dff") + kAsk);
  EXPECT_EQ(NamesIn(out_),
            (std::set<std::string>{"song_DSD64.dff", "song_tmpL0.tolvane~fresh1",
                                   "other_tmpL0.tolvane~ffffff", "song_DSD64.dff.backup",
                                   "song_DSD64.dff.orig01", "song_tmpL0.aaaaaa"}));
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

// An exception in a stage fails the job like any other failure: a channel's
// is caught inside the parallel region (the other channel does not wait for
// ever), the job's files are closed and removed, the older output stays,
// and the status tells an unexpected failure from a shortage of memory.
TEST_F(ConversionJobTest, ExceptionsFailTheJobWithoutHangingOrLeavingFiles) {
  struct Case {
    const char* where;
    Precision precision;
    Step step;
  };
  const Case cases[] = {
      {"split", Precision::kHigh, Step::kSplit},
      {"channel L", Precision::kHigh, Step::kChannel},
      {"channel R", Precision::kLow, Step::kChannel},
      {"write", Precision::kLow, Step::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    PlantOldOutput();
    Doubles d;
    d.throwIn = c.where;
    g = &d;
    ctx_.precision = c.precision;
    const Status s = RunJob();
    EXPECT_EQ(s.code, StatusCode::kInternal) << s;
    EXPECT_EQ(s.step, c.step);
    EXPECT_EQ(s.path, kSource);
    EXPECT_FALSE(d.lockHeldOnEntry);
    EXPECT_EQ(MessageFor(s).text, std::string(kSource) + "を変換できませんでした");
    EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
    EXPECT_EQ(ReadText(Path("_DSD64.dff")), "OLD OUTPUT");
  }
  {
    StageOperations stages = Doubled();
    stages.split = [](JobContext&, const SourceInfo&, std::FILE*, std::FILE*) -> Status {
      throw std::bad_alloc();
    };
    fs::remove_all(out_);
    const Status s = RunJob(stages);
    EXPECT_EQ(s.code, StatusCode::kOutOfMemory) << s;
    EXPECT_EQ(s.step, Step::kSplit);
    EXPECT_EQ(s.path, kSource);
    EXPECT_EQ(s.reason, "メモリが足りません");
    EXPECT_TRUE(NamesIn(out_).empty());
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
    EXPECT_TRUE(NamesIn(out_).empty());
  }
}

TEST_F(ConversionJobTest, AbortDuringTheWriterStillCompletes) {
  doubles_.duringWrite = [this] { ctx_.mayContinue = false; };
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_FALSE(ctx_.mayContinue.load());
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, TeamOfOneRunsLeftThenRight) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const Status s = RunJob();
  omp_set_num_threads(saved);
  EXPECT_TRUE(s) << s;
  EXPECT_EQ(doubles_.events, (std::vector<std::string>{"start L", "end L", "start R", "end R"}));
  EXPECT_FALSE(doubles_.lockHeldOnEntry);
  EXPECT_EQ(ReadText(Path("_DSD64.dff")), Expected(doubles_.frames, 64));
}

TEST_F(ConversionJobTest, ChannelsRunAtTheSameTime) {
  if (omp_get_max_threads() < 2) GTEST_SKIP() << "a team of one thread";
  doubles_.meetAtStart = true;
  const Status s = RunJob();
  EXPECT_TRUE(s) << s;
  EXPECT_TRUE(doubles_.met) << "each channel waited in vain for the other";
  EXPECT_EQ(NamesIn(out_), std::set<std::string>{"song_DSD64.dff"});
}

}  // namespace
}  // namespace tolvane
