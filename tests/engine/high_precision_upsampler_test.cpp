// High-precision channel run: what reaches the modulator (checked against
// the plain stream computation, run-out after the channel's end included),
// the output's window of the modulated stream (after the stages' delay,
// packed eight samples to a byte), block counts and progress, abort and the
// other channel's failure, and the failures that must come back as a
// status with the job's lock released.
#include "engine/dsp/high_precision_upsampler.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/common/fftw_setup.h"
#include "engine/job/job_context.h"
#include "engine/dsp/noise_shaper.h"
#include "support/dsd_fixtures.h"
#include "support/fake_context.h"
#include "support/fftw_wisdom.h"
#include "support/signal_fixtures.h"
#include "support/stream_copy.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using testing::WisdomHolds;
using namespace tolvane::testing;

class FftwThreads : public ::testing::Environment {
 public:
  void SetUp() override { InitFftw(); }
};
const auto* const kFftwThreads =
    ::testing::AddGlobalTestEnvironment(new FftwThreads);

FirTaps Taps(std::vector<double> h) {
  FirTaps t;
  t.count = uint32_t(h.size());
  t.h = std::move(h);
  return t;
}

FirTaps TestTaps() {
  FirTaps taps;
  EXPECT_TRUE(LoadFirTaps(TOLVANE_TEST_DATA_DIR "/coeffs/FIRFilter.dat", taps).ok());
  return taps;
}

NoiseShapingCoeffs SignQuantiser() { return {}; }

NoiseShapingCoeffs SecondOrder() {
  NoiseShapingCoeffs c;
  c.order = 2;
  c.n = {2.0, -1.0};
  c.d = {0.0, 0.0};
  return c;
}

constexpr uint64_t kWholeChannel = UINT64_MAX;

struct RunResult {
  Status status;
  bool ok = false;
  std::vector<uint8_t> bytes;          // the packed 1-bit work file
  std::vector<double> modulatorInput;  // g * block, as the modulator sees it
  std::vector<double> blocks;          // the blocks themselves, before g
  double gain = 0.0;                   // g
  std::vector<std::size_t> blockSizes;
  bool lockFree = false;
};

struct RunOptions {
  int fftThreads = 0;
  std::size_t stopAfter = SIZE_MAX;  // the job's flag is cleared after this block
  uint64_t outputSamples = kWholeChannel;  // all of the channel: values x ratio
  UpsampledBlockSink extraSink;
  std::vector<FirTaps> stepTaps;  // per-step taps (none: every stage the common ones)
};

// One channel run through the inner function, as the job would do it.
RunResult RunHigh(FakeContext& ctx, const std::vector<double>& input, uint32_t ratio,
                  const FirTaps& taps, const NoiseShapingCoeffs& shaping,
                  const RunOptions& options = {}) {
  TempDir dir;
  WriteDoubles(dir / "in", input);
  std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
  RunResult r;
  omp_lock_t lock;
  omp_init_lock(&lock);
  omp_set_lock(&lock);
  std::atomic<bool> jobGoesOn{true};
  ChannelTask task;
  task.oneBitOut = out;
  task.channelIn = in;
  task.ratio = ratio;
  task.jobLock = &lock;
  task.jobGoesOn = &jobGoesOn;
  task.outputSamples =
      options.outputSamples == kWholeChannel ? input.size() * ratio : options.outputSamples;
  r.status = ConvertChannelHighPrecisionWith(
      ctx, task, taps, options.stepTaps, shaping,
      [&](const double* block, std::size_t count, double gain) {
        if (r.blockSizes.size() == options.stopAfter) jobGoesOn = false;
        r.blockSizes.push_back(count);
        r.gain = gain;
        r.blocks.insert(r.blocks.end(), block, block + count);
        for (std::size_t i = 0; i < count; ++i)
          r.modulatorInput.push_back(gain * block[i]);
        if (options.extraSink) options.extraSink(block, count, gain);
      },
      options.fftThreads);
  r.ok = r.status.ok();
  r.lockFree = omp_test_lock(&lock);
  if (r.lockFree) omp_unset_lock(&lock);
  omp_destroy_lock(&lock);
  std::fclose(in);
  std::fclose(out);
  r.bytes = ReadBytes(dir / "out");
  return r;
}

// The stream computation the blocks must equal: per stage, each sample
// followed by a zero, convolved with the taps (no delay compensation),
// times two; the modulator gets half of the result. Stage k runs
// stepTaps[k] where that has taps.
std::vector<double> StreamReference(std::vector<double> s, uint32_t ratio,
                                    const std::vector<double>& common,
                                    const std::vector<FirTaps>& stepTaps = {}) {
  std::size_t k = 0;
  for (uint32_t r = ratio; r > 1; r /= 2, ++k) {
    const std::vector<double>& h =
        k < stepTaps.size() && stepTaps[k].count > 0 ? stepTaps[k].h : common;
    std::vector<double> z(2 * s.size(), 0.0), y(2 * s.size(), 0.0);
    for (std::size_t i = 0; i < s.size(); ++i) z[2 * i] = s[i];
    for (std::size_t t = 0; t < z.size(); ++t) {
      double acc = 0.0;
      for (std::size_t j = 0; j < h.size() && j <= t; ++j)
        acc += h[j] * z[t - j];
      y[t] = 2.0 * acc;
    }
    s = std::move(y);
  }
  for (auto& v : s) v *= 0.5;
  return s;
}

std::vector<uint8_t> Signs(const std::vector<double>& x, std::size_t from, std::size_t n) {
  std::vector<uint8_t> bits(n);
  for (std::size_t i = 0; i < n; ++i) bits[i] = x[from + i] >= 0.0 ? 1 : 0;
  return bits;
}

TEST(HighPrecisionDelay, HalfTheTapsAtEveryStage) {
  EXPECT_EQ(HighPrecisionDelay(383, 64), 12033u);  // the shipped FIR at DSD64
  EXPECT_EQ(HighPrecisionDelay(63, 64), 31u * 63);
  EXPECT_EQ(HighPrecisionDelay(7, 4), 9u);
  EXPECT_EQ(HighPrecisionDelay(7, 1), 0u);   // no stage
  EXPECT_EQ(HighPrecisionDelay(1, 2048), 0u);  // a single tap delays nothing
  EXPECT_EQ(HighPrecisionDelay(383, 2048), 191u * 2047);
}

// The blocks are the stream computation, also past the end of the channel
// work file, where the stages run on with silence until the output's
// window (after the delay) is complete; the work file holds exactly that
// window of the modulated stream, packed.
TEST(HighPrecisionUpsampler, BlocksEqualTheStreamComputation) {
  struct Case {
    uint32_t taps, ratio;
  };
  for (const Case c : {Case{3, 2}, Case{7, 8}, Case{15, 4}, Case{31, 64}}) {
    SCOPED_TRACE("J=" + std::to_string(c.taps) +
                 " R=" + std::to_string(c.ratio));
    std::vector<double> h = RandomSignal(c.taps, c.taps);
    const uint32_t N = c.ratio * (c.taps + 1);
    const uint32_t H = N / 2, X = H / c.ratio;
    const auto input = RandomSignal(3 * N, 99);
    const uint64_t n = input.size() * c.ratio;
    const uint64_t D = HighPrecisionDelay(c.taps, c.ratio);
    FakeContext ctx;
    const auto r = RunHigh(ctx, input, c.ratio, Taps(h), SignQuantiser());
    ASSERT_TRUE(r.ok) << r.status;
    EXPECT_TRUE(r.lockFree);
    // Blocks until the window [D, D + n) is complete.
    const uint64_t blocks = (n + D + H - 1) / H;
    EXPECT_EQ(r.blockSizes, std::vector<std::size_t>(blocks, H));
    std::vector<double> padded = input;
    padded.resize(blocks * X, 0.0);
    const auto ref = StreamReference(padded, c.ratio, h);
    ASSERT_EQ(r.modulatorInput.size(), ref.size());
    double scale = 0.0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(r.modulatorInput[i], ref[i], 1e-12 * scale) << i;
    // Order 0: the bits are the signs of what the modulator received,
    // from the delay on.
    ASSERT_EQ(r.bytes.size(), (n + 7) / 8);
    EXPECT_EQ(r.bytes, PackMsbFirst(Signs(r.modulatorInput, D, n)));
  }
}

// Per-step taps: (J_k - 1) / 2 samples at stage k's output rate, the
// common count where a stage has none. The shipped set at DSD64 delays by
// 6703 DSD samples, 104.73 source samples (the common file alone: 12033).
TEST(HighPrecisionDelay, EachStageItsOwnTaps) {
  const std::vector<uint32_t> shipped = {0, 55, 27, 19, 15, 11};
  EXPECT_EQ(HighPrecisionDelay(383, shipped, 64), 191u * 32 + 27 * 16 + 13 * 8 + 9 * 4 + 7 * 2 + 5);
  EXPECT_EQ(HighPrecisionDelay(383, shipped, 64), 6703u);
  EXPECT_EQ(HighPrecisionDelay(383, {}, 64), HighPrecisionDelay(383, 64));
  // Stage 2 of four on the common taps.
  EXPECT_EQ(HighPrecisionDelay(7, {0, 3, 0, 1}, 16), 3u * 8 + 1 * 4 + 3 * 2 + 0);
}

// Stage k's taps, where stepTaps has them, a direct stage's as plainly as
// it can be written: its input zero-stuffed, each output the dot product of
// every tap with the stuffed stream in increasing tap order, each product
// rounded before it is added (the products with zeros change at most the
// sign of a zero result), from rest. Without the stage's factor 2, which
// the modulator's gain carries.
std::vector<double> DirectStageReference(const std::vector<double>& x,
                                         const std::vector<double>& h) {
  std::vector<double> z(2 * x.size(), 0.0), y(2 * x.size(), 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) z[2 * i] = x[i];
  for (std::size_t t = 0; t < z.size(); ++t) {
    double acc = 0.0;
    for (std::size_t j = 0; j < h.size() && j <= t; ++j) acc = acc + h[j] * z[t - j];
    y[t] = acc;
  }
  return y;
}

FirTaps ShippedStepTaps(int step) {
  FirTaps taps;
  EXPECT_TRUE(LoadFirTaps(TOLVANE_SOURCE_DIR "/coefficients/FIRFilter_" + std::to_string(step) + ".dat",
                        taps).ok());
  return taps;
}

// Stages with taps of their own run as direct polyphase stages, and their
// blocks are exactly the plain computation above applied to what stage 0
// (the transform) gives; ratio 2 runs stage 0 alone with the same
// transform length and blocks. The common tap count J sets the blocks
// (X = (J + 1) / 2 source values), so stage 1 takes 2, 4, 6, 16 and 22
// values per block below: no group of four outputs (only the scalar loop,
// as on a processor without AVX2), exactly one, one and two left to the
// scalar loop, one group of sixteen, sixteen, four and two; taps reach up
// to 14 blocks back (55 taps on blocks of 2), through groups of
// blocks handed between threads. Random taps, the shipped half-band ones
// (zero taps left out, one phase a single tap), a phase without a tap
// ({0, 1, 0}: the even one), a single tap. The gain doubles per direct
// stage; the work file is the signs from the delay on (order 0).
TEST(HighPrecisionDirectStages, BlockForBlockThePlainComputation) {
  struct Case {
    uint32_t commonTaps, ratio;
    std::vector<FirTaps> steps;  // stages 1, 2, ...
  };
  const Case cases[] = {
      {1, 4, {ShippedStepTaps(2)}},
      {3, 8, {Taps(RandomSignal(27, 22)), ShippedStepTaps(6)}},
      {5, 8, {Taps(RandomSignal(7, 23)), Taps(RandomSignal(3, 23))}},
      {15, 16, {Taps(RandomSignal(9, 24)), Taps({0.0, 1.0, 0.0}), Taps({0.5})}},
      {21, 4, {ShippedStepTaps(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("J=" + std::to_string(c.commonTaps) + " R=" + std::to_string(c.ratio));
    const FirTaps common = Taps(RandomSignal(c.commonTaps, c.commonTaps + 100));
    const uint32_t X = (c.commonTaps + 1) / 2, H = c.ratio * X;
    std::vector<FirTaps> stepTaps = {FirTaps{}};
    stepTaps.insert(stepTaps.end(), c.steps.begin(), c.steps.end());
    ASSERT_EQ(std::size_t(1) << stepTaps.size(), c.ratio);
    const auto input = RandomSignal(37 * X + 1, 25);
    FakeContext ctx;
    RunOptions options;
    options.stepTaps = stepTaps;
    const auto r = RunHigh(ctx, input, c.ratio, common, SignQuantiser(), options);
    ASSERT_TRUE(r.ok) << r.status;
    EXPECT_TRUE(r.lockFree);
    const std::size_t B = r.blockSizes.size();
    EXPECT_EQ(r.blockSizes, std::vector<std::size_t>(B, H));

    std::vector<double> padded = input;
    padded.resize(B * X, 0.0);
    const auto alone = RunHigh(ctx, padded, 2, common, SignQuantiser());
    ASSERT_TRUE(alone.ok) << alone.status;
    ASSERT_GE(alone.blocks.size(), B * 2 * X);
    std::vector<double> stream(alone.blocks.begin(), alone.blocks.begin() + B * 2 * X);
    for (std::size_t k = 1; k < stepTaps.size(); ++k)
      stream = DirectStageReference(stream, stepTaps[k].h);
    ASSERT_EQ(r.blocks.size(), stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) ASSERT_EQ(r.blocks[i], stream[i]) << i;
    EXPECT_EQ(r.gain, alone.gain * double(c.ratio / 2));

    const uint64_t n = input.size() * c.ratio;
    const uint64_t D = HighPrecisionDelay(common.count, StepTapCounts(stepTaps), c.ratio);
    EXPECT_EQ(r.bytes, PackMsbFirst(Signs(r.modulatorInput, D, n)));
  }
}

// Direct stages between transform stages (a transform takes a direct
// stage's output and the other way round): what reaches the modulator is
// the stream computation with each stage's taps, up to the transforms'
// rounding, through the run-out.
TEST(HighPrecisionDirectStages, MixedWithTransformStagesTheStreamComputation) {
  struct Case {
    uint32_t commonTaps, ratio;
    std::vector<FirTaps> stepTaps;
  };
  const Case cases[] = {
      {7, 16, {FirTaps{}, Taps(RandomSignal(11, 31)), FirTaps{}, Taps(RandomSignal(5, 32))}},
      {15, 8, {FirTaps{}, FirTaps{}, Taps(RandomSignal(19, 33))}},
      {3, 4, {Taps(RandomSignal(9, 34)), FirTaps{}}},  // stage 0 direct too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("J=" + std::to_string(c.commonTaps) + " R=" + std::to_string(c.ratio));
    const FirTaps common = Taps(RandomSignal(c.commonTaps, c.commonTaps));
    const uint32_t X = (c.commonTaps + 1) / 2;
    const auto input = RandomSignal(50 * X + 3, 35);
    FakeContext ctx;
    RunOptions options;
    options.stepTaps = c.stepTaps;
    const auto r = RunHigh(ctx, input, c.ratio, common, SignQuantiser(), options);
    ASSERT_TRUE(r.ok) << r.status;
    std::vector<double> padded = input;
    padded.resize(r.blockSizes.size() * X, 0.0);
    const auto ref = StreamReference(padded, c.ratio, common.h, c.stepTaps);
    ASSERT_EQ(r.modulatorInput.size(), ref.size());
    double scale = 0.0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(r.modulatorInput[i], ref[i], 1e-12 * scale) << i;
  }
}

TEST(HighPrecisionUpsampler, SingleUnitTapOnlyInsertsZeros) {
  // Each block reads one sample x; the modulator gets x*R/2 and R-1 zeros.
  // The file holds N = R*(J+1) = 32 samples, as the split pads it; one tap
  // delays nothing, so no block runs past them.
  const uint32_t R = 16;
  const std::vector<double> input = RandomSignal(2 * R, 8);
  FakeContext ctx;
  const auto r = RunHigh(ctx, input, R, Taps({1.0}), SignQuantiser());
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.blockSizes, std::vector<std::size_t>(input.size(), R));
  for (std::size_t b = 0; b < input.size(); ++b) {
    EXPECT_NEAR(r.modulatorInput[b * R], input[b] * R / 2, 1e-13);
    for (uint32_t i = 1; i < R; ++i)
      EXPECT_NEAR(r.modulatorInput[b * R + i], 0.0, 1e-13);
  }
  EXPECT_EQ(r.bytes, PackMsbFirst(Signs(r.modulatorInput, 0, input.size() * R)));
}

TEST(HighPrecisionUpsampler, RatioOneModulatesTheSamplesAtHalfGain) {
  const std::vector<double> input = RandomSignal(4 * 8, 5);  // J=7: X=H=4
  FakeContext ctx;
  const auto r = RunHigh(ctx, input, 1, Taps(RandomSignal(7, 1)),
                         SignQuantiser());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.blockSizes, std::vector<std::size_t>(8, 4));
  ASSERT_EQ(r.modulatorInput.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    EXPECT_EQ(r.modulatorInput[i], 0.5 * input[i]);
  EXPECT_EQ(r.bytes, PackMsbFirst(Signs(r.modulatorInput, 0, input.size())));
}

TEST(HighPrecisionUpsampler, ProgressTextsAndBlockCounts) {
  // J = 7, R = 4: N = 32, H = 16, X = 2, delay 9: ceil((n + 9) / 16)
  // blocks, one progress step each.
  struct Case {
    std::size_t samples;
    uint64_t outputSamples;
    std::size_t blocks;
    std::size_t bytes;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {0, 0, 1, 0, {"書き出し中"}},                   // only the delay
      {15, 60, 5, 8, {"DSD変換中", "書き出し中"}},      // 60 bits: a partly filled last byte
      {16, 64, 5, 8, {"DSD変換中", "書き出し中"}},
      {96, 384, 25, 48, {"DSD変換中", "書き出し中"}},
      {96, 380, 25, 48, {"DSD変換中", "書き出し中"}},   // leading silence of 4
      {96, 0, 25, 0, {"DSD変換中", "書き出し中"}},      // an empty output: all leading silence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " / " + std::to_string(c.outputSamples));
    FakeContext ctx;
    RunOptions options;
    options.outputSamples = c.outputSamples;
    const auto r = RunHigh(ctx, RandomSignal(c.samples, 3), 4,
                           Taps(RandomSignal(7, 2)), SecondOrder(), options);
    EXPECT_TRUE(r.ok) << r.status;
    EXPECT_TRUE(r.lockFree);
    EXPECT_EQ(r.blockSizes.size(), c.blocks);
    EXPECT_EQ(r.bytes.size(), c.bytes);
    EXPECT_EQ(ctx.ranges, std::vector<int32_t>(c.blocks, int32_t(c.blocks)));
    std::vector<int32_t> positions(c.blocks);
    for (std::size_t i = 0; i < c.blocks; ++i) positions[i] = int32_t(i + 1);
    EXPECT_EQ(ctx.positions, positions);
    EXPECT_EQ(ctx.stageTexts, c.texts);
  }
}

// An output longer than the channel work file holds (values x ratio): the
// channel fails before any block instead of making up samples.
TEST(HighPrecisionUpsampler, OutputLongerThanTheChannelIsAFailure) {
  FakeContext ctx;
  RunOptions options;
  options.outputSamples = 96 * 4 + 1;
  const auto r = RunHigh(ctx, RandomSignal(96, 3), 4, Taps(RandomSignal(7, 2)), SecondOrder(),
                         options);
  EXPECT_EQ(r.status.code, StatusCode::kReadFailed) << r.status;
  EXPECT_EQ(r.status.step, Step::kChannel);
  EXPECT_EQ(r.status.reason, "チャンネルの長さが足りません");
  EXPECT_TRUE(r.lockFree);
  EXPECT_TRUE(r.blockSizes.empty());
  EXPECT_TRUE(r.bytes.empty());
}

TEST(HighPrecisionUpsampler, OneBlockShowsOnlyTheWritingText) {
  // R = 1, J = 7: H = 4, so four samples are one block.
  FakeContext ctx;
  const auto r = RunHigh(ctx, RandomSignal(4, 3), 1,
                         Taps(RandomSignal(7, 2)), SecondOrder());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes.size(), 1u);
  EXPECT_EQ(r.bytes[0] & 0x0F, 0) << "the last byte's unused bits are zero";
  EXPECT_EQ(ctx.stageTexts, std::vector<std::string>{"書き出し中"});
}

// A cleared continue flag stops the run after the block under way; the job
// removes what the channel wrote.
TEST(HighPrecisionUpsampler, AbortStopsAfterTheBlockUnderWay) {
  for (int allowed : {0, 3}) {
    SCOPED_TRACE(allowed);
    FakeContext ctx;
    int calls = 0;
    ctx.continueHook = [&] { return calls++ < allowed; };
    const auto r = RunHigh(ctx, RandomSignal(96, 3), 4,
                           Taps(RandomSignal(7, 2)), SecondOrder());
    EXPECT_EQ(r.status.code, StatusCode::kAborted) << r.status;
    EXPECT_TRUE(r.lockFree);
    EXPECT_EQ(r.blockSizes.size(), std::size_t(allowed + 1)) << "of 25";
    EXPECT_EQ(ctx.positions.size(), std::size_t(allowed + 1));
  }
}

// The job clears its flag when the other channel has failed: the run stops
// before its next block, without waiting for the end of a progress step or
// the user's continue flag.
TEST(HighPrecisionUpsampler, OtherChannelsFailureStopsTheRunAtTheNextBlock) {
  for (std::size_t stopAfter : {std::size_t(0), std::size_t(5)}) {
    SCOPED_TRACE(stopAfter);
    FakeContext ctx;
    int looks = 0;
    ctx.continueHook = [&] { return ++looks > 0; };
    RunOptions options;
    options.stopAfter = stopAfter;
    const auto r = RunHigh(ctx, RandomSignal(96, 3), 4, Taps(RandomSignal(7, 2)),
                           SecondOrder(), options);
    EXPECT_EQ(r.status.code, StatusCode::kAborted) << r.status;
    EXPECT_EQ(r.status.step, Step::kChannel);
    EXPECT_TRUE(r.lockFree);
    // The block under way is modulated, no other (of 25).
    EXPECT_EQ(r.blockSizes.size(), stopAfter + 1);
    EXPECT_EQ(looks, int(stopAfter) + 1);
  }
}

TEST(HighPrecisionUpsampler, RefusesWhatItCannotRunWithTheLockReleased) {
  // An even tap count, and R*(J+1) beyond any FFT length FFTW takes.
  FakeContext ctx;
  auto r = RunHigh(ctx, RandomSignal(64, 3), 4, Taps({0.5, 0.5}),
                   SecondOrder());
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings) << r.status;
  EXPECT_EQ(r.status.step, Step::kChannel);
  EXPECT_TRUE(r.lockFree);
  EXPECT_TRUE(r.bytes.empty());

  r = RunHigh(ctx, RandomSignal(64, 3), 2048,
              Taps(std::vector<double>((1u << 20) + 1, 0.0)), SecondOrder());
  EXPECT_EQ(r.status.code, StatusCode::kInvalidSettings) << r.status;
  EXPECT_TRUE(r.lockFree);
  EXPECT_TRUE(r.bytes.empty());
}

// A full disk fails the channel whether it shows on the way (the packed
// bytes are written in pieces of 64 KiB) or only at the final flush.
TEST(HighPrecisionUpsampler, FullDiskIsAFailure) {
  for (std::size_t values : {std::size_t(4096), std::size_t(1) << 18}) {
    SCOPED_TRACE(values);
    TempDir dir;
    WriteDoubles(dir / "in", RandomSignal(values, 3));
    std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    FakeContext ctx;
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    ChannelTask task;
    task.oneBitOut = out;
    task.channelIn = in;
    task.ratio = 4;
    task.jobLock = &lock;
    task.outputSamples = values * 4;
    const Status s = ConvertChannelHighPrecisionWith(ctx, task, Taps(RandomSignal(7, 2)),
                                                     SecondOrder());
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
    EXPECT_TRUE(omp_test_lock(&lock));
    omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
    std::fclose(in);
    std::fclose(out);
  }
}

// The test FIR set through an eighth-order loop, FFTW on one thread: the
// stream the modulator makes is the one of before the output's alignment
// (a second modulator fed every block gives the old pinned hash over the
// first values x ratio samples), and the work file is its window after
// the stages' delay, packed, now pinned too. Any change to the stages, the
// block handling, the modulator, the alignment or the packing moves one
// of the hashes.
TEST(HighPrecisionUpsampler, BitStreamOfAGeneratedProgrammeIsPinned) {
  const FirTaps taps = TestTaps();
  const auto input = GeneratedProgramme(16 * 64 * (taps.count + 1));
  const uint64_t n = input.size() * 64;
  const uint64_t D = HighPrecisionDelay(taps.count, 64);
  ASSERT_EQ(D, 1953u);
  StreamCopy stream(EighthOrder(), 9);
  FakeContext ctx;
  RunOptions options;
  options.fftThreads = 1;
  options.extraSink = stream.Sink();
  const auto r = RunHigh(ctx, input, 64, taps, EighthOrder(), options);
  ASSERT_TRUE(r.ok) << r.status;
  ASSERT_GE(stream.bits.size(), n + D);
  double drift = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    drift += (stream.bits[i] ? 1.0 : -1.0) - r.modulatorInput[i];
  EXPECT_LT(std::fabs(drift / double(n)), 1e-3);
  EXPECT_EQ(Fnv1a64(Window(stream.bits, 0, n)), 0x4de836f8e58dbef8ull) << "the stream changed";
  ASSERT_EQ(r.bytes.size(), n / 8);
  EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, D, n)));
  EXPECT_EQ(Fnv1a64(r.bytes), 0x2ef2eca8216fb36aull);
}

// The same relation at other ratios and with leading silence (an output
// shorter than the channel, as the split pads it): the work file is bits
// [values x ratio - n + D, values x ratio + D) of the stream.
TEST(HighPrecisionUpsampler, WorkFileIsTheStreamsWindowAfterTheDelay) {
  const FirTaps taps = TestTaps();
  struct Case {
    uint32_t ratio;
    uint64_t blocksOfN;  // the channel's length in split blocks
    uint64_t silence;    // leading silence in source samples
  };
  for (const Case& c : {Case{2, 40, 0}, Case{16, 6, 61}, Case{64, 2, 64}, Case{256, 2, 5}}) {
    SCOPED_TRACE(c.ratio);
    const uint64_t values = c.blocksOfN * c.ratio * (taps.count + 1);
    const auto input = GeneratedProgramme(values);
    const uint64_t n = (values - c.silence) * c.ratio;
    const uint64_t D = HighPrecisionDelay(taps.count, c.ratio);
    NoiseShapingCoeffs shaping;
    ASSERT_TRUE(LoadNoiseShapingCoeffs(TOLVANE_TEST_DATA_DIR "/coeffs/NoiseShapingCoeff.dat",
                                     shaping).ok());
    StreamCopy stream(shaping, shaping.order + 1);
    FakeContext ctx;
    RunOptions options;
    options.outputSamples = n;
    options.extraSink = stream.Sink();
    const auto r = RunHigh(ctx, input, c.ratio, taps, shaping, options);
    ASSERT_TRUE(r.ok) << r.status;
    ASSERT_EQ(r.bytes.size(), (n + 7) / 8);
    const uint64_t first = values * c.ratio - n + D;
    ASSERT_GE(stream.bits.size(), first + n);
    EXPECT_LT(stream.bits.size(), first + n + r.blockSizes.back()) << "no block past the window";
    EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, first, n)));
  }
}

// Planning ahead makes exactly the channel run's plans: afterwards the
// wisdom holds every stage's two transforms at the conversion's thread
// count (before, none), and a channel run that plans from that wisdom gives
// the bits of one that planned afresh.
TEST(PlanningAhead, LeavesTheChannelRunsPlansInTheWisdom) {
  FirTaps taps;
  ASSERT_TRUE(LoadFirTaps(TOLVANE_TEST_DATA_DIR "/coeffs/FIRFilter.dat", taps).ok());
  constexpr uint32_t kRatio = 16;
  const int threads = ConversionFftThreads();
  const auto input = GeneratedProgramme(4 * kRatio * (taps.count + 1));
  std::vector<int> lengths;
  for (uint32_t k = 0; (2u << k) <= kRatio; ++k)
    lengths.push_back(int((taps.count + 1) * (2u << k)));

  fftw_forget_wisdom();
  FakeContext ctx;
  const auto fresh = RunHigh(ctx, input, kRatio, taps, EighthOrder());
  ASSERT_TRUE(fresh.ok);

  fftw_forget_wisdom();
  for (int F : lengths) EXPECT_FALSE(WisdomHolds(F, threads)) << F;
  {
    PlanningAhead ahead(kRatio, taps.count);
    ahead.Join();
    EXPECT_EQ(ahead.plansMade(), int(2 * lengths.size()));
    for (int F : lengths) EXPECT_TRUE(WisdomHolds(F, threads)) << F;
    // Another thread count is other plans.
    EXPECT_FALSE(WisdomHolds(lengths.back(), threads + 1));
    const auto fromWisdom = RunHigh(ctx, input, kRatio, taps, EighthOrder());
    ASSERT_TRUE(fromWisdom.ok);
    EXPECT_EQ(fromWisdom.bytes, fresh.bytes);
  }
}

// Direct stages plan no transform: ahead of a ratio-16 run whose stages 1
// and 3 have taps of their own, the two transform stages' plans alone.
TEST(PlanningAhead, PlansOnlyTheTransformStages) {
  const FirTaps taps = TestTaps();
  const int threads = ConversionFftThreads();
  fftw_forget_wisdom();
  PlanningAhead ahead(16, taps.count, 0, {false, true, false, true});
  ahead.Join();
  EXPECT_EQ(ahead.plansMade(), 4);
  const int F0 = int(taps.count + 1) * 2, F2 = int(taps.count + 1) * 8;
  EXPECT_TRUE(WisdomHolds(F0, threads));
  EXPECT_TRUE(WisdomHolds(F2, threads));
  EXPECT_FALSE(WisdomHolds(F0 * 2, threads));
  EXPECT_FALSE(WisdomHolds(F0 * 8, threads));
}

// Sizes the channel run refuses are not planned; a cancelled planning
// stops after the plan under way and leaves the planner usable.
TEST(PlanningAhead, RefusedSizesAndCancelling) {
  {
    PlanningAhead evenTaps(16, 64);
    evenTaps.Join();
    EXPECT_EQ(evenTaps.plansMade(), 0);
  }
  {
    PlanningAhead tooLong(2048, (1u << 20) + 1);
    tooLong.Join();
    EXPECT_EQ(tooLong.plansMade(), 0);
  }
  fftw_forget_wisdom();
  {
    // 22 plans at ratio 2048 (a third of a second afresh), cancelled at
    // once: the plan under way is the last.
    PlanningAhead cancelled(2048, 383);
    cancelled.Cancel();
    cancelled.Join();
    EXPECT_LT(cancelled.plansMade(), 22);
  }
  // The planner is free again: a channel run after it plans and converts.
  FirTaps taps;
  ASSERT_TRUE(LoadFirTaps(TOLVANE_TEST_DATA_DIR "/coeffs/FIRFilter.dat", taps).ok());
  const auto input = GeneratedProgramme(2 * 4 * (taps.count + 1));
  FakeContext ctx;
  const auto r = RunHigh(ctx, input, 4, taps, EighthOrder());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes.size(), input.size() * 4 / 8);
}

// The public operation reads its coefficients from the context's folder.
class HighPrecisionFiles : public ::testing::Test {
 protected:
  Status Convert(const std::string& coeffDir, uint32_t ratio,
                 const std::vector<double>& input, std::vector<uint8_t>& bytes,
                 bool& lockFree) {
    WriteDoubles(dir_ / "in", input);
    std::FILE* in = std::fopen((dir_ / "in").c_str(), "rb");
    std::FILE* out = std::fopen((dir_ / "out").c_str(), "wb");
    FakeContext ctx;
    omp_lock_t lock;
    omp_init_lock(&lock);
    ChannelTask task;
    task.oneBitOut = out;
    task.channelIn = in;
    task.ratio = ratio;
    task.jobLock = &lock;
    task.outputSamples = input.size() * ratio;
    task.rate = DsdRate::kDsd64;
    task.coefficientFolder = coeffDir;
    const Status ok = ConvertChannelHighPrecision(ctx, task);
    lockFree = omp_test_lock(&lock);
    if (lockFree) omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
    std::fclose(in);
    std::fclose(out);
    bytes = ReadBytes(dir_ / "out");
    return ok;
  }
  TempDir dir_;
};

TEST_F(HighPrecisionFiles, ConvertsWithTheFilesOfTheCoefficientFolder) {
  const std::string coeffs = TOLVANE_TEST_DATA_DIR "/coeffs";
  FirTaps taps;
  NoiseShapingCoeffs shaping;
  ASSERT_TRUE(LoadFirTaps(coeffs + "/FIRFilter.dat", taps).ok());
  ASSERT_TRUE(LoadNoiseShapingCoeffs(coeffs + "/NoiseShapingCoeff.dat", shaping).ok());
  const auto input = RandomSignal(8 * (taps.count + 1), 11);
  std::vector<uint8_t> bytes;
  bool lockFree = false;
  ASSERT_TRUE(Convert(coeffs, 8, input, bytes, lockFree));
  EXPECT_TRUE(lockFree);
  FakeContext ctx;
  const auto direct = RunHigh(ctx, input, 8, taps, shaping);
  EXPECT_EQ(bytes, direct.bytes);
  EXPECT_EQ(bytes.size(), input.size() * 8 / 8);
}

// Stage k reads FIRFilter_<k+1>.dat where the folder has it: at ratio 16
// steps 2 to 4, so FIRFilter_1.dat (step 1 always runs the common file)
// and FIRFilter_5.dat are never read, even broken. A broken file of a step
// the ratio runs fails the channel with its path, the lock released.
TEST_F(HighPrecisionFiles, ReadsThePerStepFilesOfItsStages) {
  const std::string testSet = TOLVANE_TEST_DATA_DIR "/coeffs";
  TempDir coeffs;
  for (const char* name : {kFirFileName, kNoiseShapingFileName})
    fs::copy_file(fs::path(testSet) / name, coeffs / name);
  auto write = [&](const std::string& name, const std::vector<double>& h) {
    std::ofstream f(coeffs / name);
    f << h.size() << "\n";
    char line[40];
    for (double v : h) {
      std::snprintf(line, sizeof line, "%.17g\n", v);
      f << line;
    }
  };
  const std::vector<double> step2 = RandomSignal(7, 41), step4 = RandomSignal(11, 42);
  write("FIRFilter_2.dat", step2);
  write("FIRFilter_4.dat", step4);
  std::ofstream(coeffs / "FIRFilter_1.dat") << "2\n0.5\n0.5\n";
  std::ofstream(coeffs / "FIRFilter_5.dat") << "2\n0.5\n0.5\n";

  const auto input = RandomSignal(3000, 43);
  std::vector<uint8_t> bytes;
  bool lockFree = false;
  const Status s = Convert(coeffs.str(), 16, input, bytes, lockFree);
  ASSERT_TRUE(s) << s;
  EXPECT_TRUE(lockFree);
  FirTaps taps;
  NoiseShapingCoeffs shaping;
  ASSERT_TRUE(LoadFirTaps(testSet + "/FIRFilter.dat", taps).ok());
  ASSERT_TRUE(LoadNoiseShapingCoeffs(testSet + "/NoiseShapingCoeff.dat", shaping).ok());
  FakeContext ctx;
  RunOptions options;
  options.stepTaps = {FirTaps{}, Taps(step2), FirTaps{}, Taps(step4)};
  const auto direct = RunHigh(ctx, input, 16, taps, shaping, options);
  ASSERT_TRUE(direct.ok);
  EXPECT_EQ(bytes, direct.bytes);
  EXPECT_NE(bytes, RunHigh(ctx, input, 16, taps, shaping).bytes) << "the files were not read";

  std::ofstream(coeffs / "FIRFilter_3.dat") << "2\n0.5\n0.5\n";
  const Status broken = Convert(coeffs.str(), 16, input, bytes, lockFree);
  EXPECT_EQ(broken.code, StatusCode::kCoefficientMalformed) << broken;
  EXPECT_EQ(broken.step, Step::kChannel);
  EXPECT_EQ(broken.path, (coeffs / "FIRFilter_3.dat").string());
  EXPECT_TRUE(lockFree);
  EXPECT_TRUE(bytes.empty());
}

// A context that throws in the block loop: the run fails with the lock
// released and its threads joined, instead of dead-locking the other
// channel or terminating. (Nothing under the lock reaches the context: the
// coefficient folder comes with the task.)
TEST_F(HighPrecisionFiles, ContextExceptionsFailWithTheLockReleased) {
  struct Throwing : FakeContext {
    int where = 0;
    void SetProgressPosition(int32_t pos) override {
      if (where == 1 && pos == 2) throw std::runtime_error("progress");
      FakeContext::SetProgressPosition(pos);
    }
  };
  const std::vector<double> input = RandomSignal(8 * 64 * 4, 5);
  for (int where : {1}) {
    SCOPED_TRACE(where);
    WriteDoubles(dir_ / "in", input);
    std::FILE* in = std::fopen((dir_ / "in").c_str(), "rb");
    std::FILE* out = std::fopen((dir_ / "out").c_str(), "wb");
    ASSERT_TRUE(in && out);
    Throwing ctx;
    ctx.where = where;
    omp_lock_t lock;
    omp_init_lock(&lock);
    ChannelTask task;
    task.oneBitOut = out;
    task.channelIn = in;
    task.ratio = 8;
    task.jobLock = &lock;
    task.rate = DsdRate::kDsd64;
    task.coefficientFolder = TOLVANE_TEST_DATA_DIR "/coeffs";
    const Status s = ConvertChannelHighPrecision(ctx, task);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.step, Step::kChannel);
    // In the block loop an unexpected exception is no shortage of memory.
    if (where == 1) {
      EXPECT_EQ(s.code, StatusCode::kInternal) << s;
    }
    const bool lockFree = omp_test_lock(&lock);
    EXPECT_TRUE(lockFree);
    if (lockFree) omp_unset_lock(&lock);
    omp_destroy_lock(&lock);
    std::fclose(in);
    std::fclose(out);
  }
}

// A coefficient file that has gone since the job's check (removed during
// the run) fails the channel with the file's path, the lock released and
// nothing written; the driver decides what happens to the process.
TEST_F(HighPrecisionFiles, MissingCoefficientFileIsReportedWithTheLockReleased) {
  struct Case {
    const char* what;
    const char* present;  // the one file copied in, or none
    const char* missing;
  };
  for (const Case& c : {Case{"no taps file", nullptr, kFirFileName},
                        Case{"no noise-shaping file", kFirFileName, kNoiseShapingFileName}}) {
    SCOPED_TRACE(c.what);
    TempDir coeffs;
    if (c.present)
      fs::copy_file(fs::path(TOLVANE_TEST_DATA_DIR "/coeffs") / c.present, coeffs / c.present);
    std::vector<uint8_t> bytes;
    bool lockFree = false;
    const Status s = Convert(coeffs.str(), 4, RandomSignal(64, 1), bytes, lockFree);
    EXPECT_EQ(s.code, StatusCode::kCoefficientNotOpened) << s;
    EXPECT_EQ(s.step, Step::kChannel);
    EXPECT_EQ(s.path, (coeffs / c.missing).string());
    EXPECT_EQ(MessageFor(s).text, (coeffs / c.missing).string() + "を開けませんでした");
    EXPECT_TRUE(lockFree);
    EXPECT_TRUE(bytes.empty());
  }
}

}  // namespace
}  // namespace tolvane
