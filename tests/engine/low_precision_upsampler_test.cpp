// Low-precision channel run: what reaches the modulator (exactly the stream
// computation, whatever the block layout, the run-out past the channel's
// end included), the output's window of the modulated stream (after the
// cascade's delay at 1 kHz, packed eight samples to a byte), stage sizes,
// progress, abort and the other channel's failure, and the refusals.
#include "engine/dsp/low_precision_upsampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/job/job_context.h"
#include "support/dsd_fixtures.h"
#include "support/fake_context.h"
#include "support/signal_fixtures.h"
#include "support/stream_copy.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeContext;
using namespace tolvane::testing;

NoiseShapingCoeffs Order(uint32_t m) {
  NoiseShapingCoeffs c;
  c.order = m;
  c.n.assign(m, 0.0);
  c.d.assign(m, 0.0);
  if (m >= 2) {
    c.n[0] = 2.0;
    c.n[1] = -1.0;
  }
  return c;
}

IirSection Section(double c0, double c1, double c2, double c3, double c4,
                   double c5) {
  IirSection s;
  const double c[6] = {c0, c1, c2, c3, c4, c5};
  std::copy(c, c + 6, s.c);
  return s;
}

std::vector<IirSection> TestFilter() {
  std::vector<IirSection> sections;
  EXPECT_TRUE(LoadIirSections(TOLVANE_TEST_DATA_DIR "/coeffs/IIRFilter.dat",
                            sections).ok());
  return sections;
}

struct RunResult {
  Status status;
  bool ok = false;
  std::vector<uint8_t> bytes;          // the packed 1-bit work file
  std::vector<double> modulatorInput;  // g * value, as the modulator sees it
  std::vector<std::size_t> blockSizes;
};

constexpr uint64_t kWholeChannel = UINT64_MAX;

ChannelTask Task(std::FILE* out, std::FILE* in, uint32_t ratio, uint64_t outputSamples,
                 const std::atomic<bool>* jobGoesOn = nullptr) {
  ChannelTask task;
  task.oneBitOut = out;
  task.channelIn = in;
  task.ratio = ratio;
  task.jobGoesOn = jobGoesOn;
  task.outputSamples = outputSamples;
  task.sourceRate = 44100;
  return task;
}

struct RunOptions {
  std::size_t stopAfter = SIZE_MAX;  // the job's flag is cleared after this block
  uint64_t outputSamples = kWholeChannel;  // all of the channel: values x ratio
  UpsampledBlockSink extraSink;
  LowPrecisionOptions low;  // the cascade's loop and when blocks are pipelined
};

// One channel run through the inner function, each stage with its own
// sections.
RunResult RunLow(FakeContext& ctx, const std::vector<double>& input, uint32_t ratio,
                 const StageSections& sections, const NoiseShapingCoeffs& shaping,
                 const RunOptions& options = {}) {
  TempDir dir;
  WriteDoubles(dir / "in", input);
  std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
  RunResult r;
  std::atomic<bool> jobGoesOn{true};
  const uint64_t n =
      options.outputSamples == kWholeChannel ? input.size() * ratio : options.outputSamples;
  r.status = ConvertChannelLowPrecisionWith(
      ctx, Task(out, in, ratio, n, &jobGoesOn), sections, shaping,
      [&](const double* block, std::size_t count, double gain) {
        if (r.blockSizes.size() == options.stopAfter) jobGoesOn = false;
        r.blockSizes.push_back(count);
        for (std::size_t i = 0; i < count; ++i)
          r.modulatorInput.push_back(gain * block[i]);
        if (options.extraSink) options.extraSink(block, count, gain);
      },
      options.low);
  r.ok = r.status.ok();
  std::fclose(in);
  std::fclose(out);
  r.bytes = ReadBytes(dir / "out");
  return r;
}

// The same sections at every stage.
RunResult RunLow(FakeContext& ctx, const std::vector<double>& input, uint32_t ratio,
                 const std::vector<IirSection>& sections, const NoiseShapingCoeffs& shaping,
                 const RunOptions& options = {}) {
  return RunLow(ctx, input, ratio, StageSections(StageCount(ratio), sections), shaping, options);
}

// The whole channel as one stream: per stage a zero after every value, then
// the stage's cascade with its states, in the order of each section's
// formulas.
std::vector<double> StreamReference(std::vector<double> s, uint32_t ratio,
                                    const StageSections& stages) {
  std::size_t stage = 0;
  for (uint32_t r = ratio; r > 1; r /= 2, ++stage) {
    const std::vector<IirSection>& sections = stages[stage];
    std::vector<double> z(2 * s.size(), 0.0);
    for (std::size_t i = 0; i < s.size(); ++i) z[2 * i] = s[i];
    std::vector<double> w1(sections.size(), 0.0), w2(sections.size(), 0.0);
    for (double& x : z) {
      for (std::size_t k = 0; k < sections.size(); ++k) {
        const double* c = sections[k].c;
        const double t = (c[0] * x - c[1] * w1[k]) - c[2] * w2[k];
        const double y = (c[3] * t + c[4] * w1[k]) + c[5] * w2[k];
        w2[k] = w1[k];
        w1[k] = t;
        x = y;
      }
    }
    s = std::move(z);
  }
  for (auto& v : s) v *= double(ratio) / 2.0;
  return s;
}

std::vector<double> StreamReference(const std::vector<double>& s, uint32_t ratio,
                                    const std::vector<IirSection>& sections) {
  return StreamReference(s, ratio, StageSections(StageCount(ratio), sections));
}

// Input values the stages take for a channel of T values and an output
// of T x ratio samples: T, then silence until the delay has run out.
uint64_t ValuesRun(uint64_t T, uint32_t ratio, uint64_t delay) {
  return T + (delay + ratio - 1) / ratio;
}

// Stable random sections: feedback inside the stability triangle.
std::vector<IirSection> RandomFilter(std::size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<IirSection> f;
  for (std::size_t s = 0; s < count; ++s) {
    const double c2 = 0.45 * (u(rng) + 1.0) - 0.1;  // -0.1 ... 0.8
    const double c1 = 0.9 * (1.0 + c2) * u(rng);
    f.push_back(Section(0.5 + 0.4 * u(rng), c1, c2, u(rng), u(rng), u(rng)));
  }
  return f;
}

TEST(LowPrecisionUpsampler, EqualsTheStreamComputationTailIncluded) {
  // The stages take T values and then silence until the cascade's delay
  // has run out: total = 4096*w + rest values, the rest with the last
  // step, so every value is converted and the block layout leaves no trace.
  // Every cascade loop (vector lanes, skewed, plain) must give exactly the
  // same values. The work file is the modulated stream's window after the
  // delay.
  struct Case {
    std::size_t samples;
    uint32_t ratio;
  };
  struct Filter {
    const char* what;
    std::vector<IirSection> sections;
  };
  const Filter filters[] = {{"test set", TestFilter()},
                            {"1 section", RandomFilter(1, 1)},
                            {"9 sections", RandomFilter(9, 2)},
                            {"16 sections", RandomFilter(16, 3)},
                            {"17 sections", RandomFilter(17, 4)}};
  // Loops: vector lanes, skewed, plain; and the best loop once more with
  // every run pipelined over threads, however short its blocks.
  for (int variant = 0; variant < 4; ++variant) {
    const CascadeLoopKind kinds[] = {CascadeLoopKind::Best,
                                     CascadeLoopKind::Skewed,
                                     CascadeLoopKind::Plain,
                                     CascadeLoopKind::Best};
    LowPrecisionOptions low;
    low.loop = kinds[variant];
    low.minPipelinedBlock = variant == 3 ? 0 : kMinPipelinedBlock;
    for (const auto& f : filters) {
      for (const Case c : {Case{3 * 4096 + 1000, 8}, Case{4096 * 2, 2},
                           Case{1000, 4}, Case{4096 + 4095, 16}}) {
        // Every piece handed between threads costs a wake-up: the
        // pipelined variant runs the widest and the narrowest cascade.
        if (variant == 3 && f.sections.size() != 17 && f.sections.size() != 1) continue;
        SCOPED_TRACE(std::string(f.what) + " loop " +
                     std::to_string(variant) + ": " +
                     std::to_string(c.samples) + " x" +
                     std::to_string(c.ratio));
        const auto input = RandomSignal(c.samples, c.samples);
        const uint64_t n = c.samples * c.ratio;
        const uint64_t D = LowPrecisionDelay(f.sections, c.ratio, 44100);
        const uint64_t total = ValuesRun(c.samples, c.ratio, D);
        StreamCopy stream(Order(2), kLowPrecisionHistory);
        FakeContext ctx;
        RunOptions options;
        options.extraSink = stream.Sink();
        options.low = low;
        const auto r = RunLow(ctx, input, c.ratio, f.sections, Order(2), options);
        ASSERT_TRUE(r.ok) << r.status;
        std::vector<double> padded = input;
        padded.resize(total, 0.0);
        ASSERT_EQ(r.modulatorInput, StreamReference(padded, c.ratio, f.sections));
        ASSERT_EQ(r.bytes.size(), (n + 7) / 8);
        EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, D, n)));
        // 4095 blocks of w values, then the last block (w + rest values),
        // which may reach the modulator in several pieces.
        const std::size_t w = total / 4096;
        ASSERT_GE(r.blockSizes.size(), 4096u);
        for (std::size_t b = 0; b < 4095; ++b)
          ASSERT_EQ(r.blockSizes[b], w * c.ratio) << b;
        std::size_t last = 0;
        for (std::size_t b = 4095; b < r.blockSizes.size(); ++b)
          last += r.blockSizes[b];
        EXPECT_EQ(last, (w + total % 4096) * c.ratio);
      }
    }
  }
}

// Each stage with sections of its own (the per-step files): exactly the
// stream computation with each stage's cascade, through every cascade loop
// and pipelined, a stage without sections only stuffing zeros; the work
// file is the window after the delay of those stages.
TEST(LowPrecisionUpsampler, EachStageItsOwnSectionsTheStreamComputation) {
  struct Case {
    const char* what;
    uint32_t ratio;
    std::size_t samples;
    StageSections stages;
  };
  const Case cases[] = {
      {"3, 1 and 17 sections", 8, 4096 + 333, {RandomFilter(3, 51), RandomFilter(1, 52), RandomFilter(17, 53)}},
      {"test set, none, 2, 5", 16, 4096 * 2 + 5, {TestFilter(), {}, RandomFilter(2, 54), RandomFilter(5, 55)}},
      {"16 then 12", 4, 1000, {RandomFilter(16, 56), RandomFilter(12, 57)}},
  };
  const CascadeLoopKind kinds[] = {CascadeLoopKind::Best, CascadeLoopKind::Skewed,
                                   CascadeLoopKind::Plain, CascadeLoopKind::Best};
  for (int variant = 0; variant < 4; ++variant) {
    LowPrecisionOptions low;
    low.loop = kinds[variant];
    low.minPipelinedBlock = variant == 3 ? 0 : kMinPipelinedBlock;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " loop " + std::to_string(variant));
      const auto input = RandomSignal(c.samples, c.samples);
      const uint64_t n = c.samples * c.ratio;
      const uint64_t D = LowPrecisionDelay(c.stages, c.ratio, 44100);
      StreamCopy stream(Order(2), kLowPrecisionHistory);
      FakeContext ctx;
      RunOptions options;
      options.extraSink = stream.Sink();
      options.low = low;
      const auto r = RunLow(ctx, input, c.ratio, c.stages, Order(2), options);
      ASSERT_TRUE(r.ok) << r.status;
      std::vector<double> padded = input;
      padded.resize(ValuesRun(c.samples, c.ratio, D), 0.0);
      ASSERT_EQ(r.modulatorInput, StreamReference(padded, c.ratio, c.stages));
      EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, D, n)));
    }
  }
}

// Per stage: each stage's phase delay at 1 kHz, counted at the DSD rate
// (stage G's samples 2^(L-1-G) times); a stage without sections delays
// nothing.
TEST(LowPrecisionDelay, EachStageItsOwnSections) {
  const IirSection oneSample = Section(1, 0, 0, 0, 1, 0);
  const IirSection pass = Section(1, 0, 0, 1, 0, 0);
  EXPECT_EQ(LowPrecisionDelay(StageSections{{pass}, {oneSample}, {pass}}, 8, 44100), 2u);
  EXPECT_EQ(LowPrecisionDelay(StageSections{{oneSample}, {}, {oneSample, oneSample}}, 8, 44100),
            4u + 2u);
  EXPECT_EQ(LowPrecisionDelay(StageSections(6, {oneSample}), 64, 44100),
            LowPrecisionDelay(std::vector<IirSection>{oneSample}, 64, 44100));
  EXPECT_EQ(LowPrecisionDelay(StageSections{{oneSample}}, 8, 44100), 0u)
      << "fewer stages than the ratio takes";
}

// The delay compensated is the cascade's phase delay at 1 kHz of the
// source, each stage counted at the DSD rate: a section that delays by one
// sample at every stage delays by 1 + 2 + ... + 2^(L-1) = ratio - 1 DSD
// samples; the shipped set at DSD64 by 1393 (its phase delay at 1 kHz is
// 1393.43 samples there; its group delay at DC would be 1381.36).
TEST(LowPrecisionDelay, PhaseDelayAtOneKilohertzOverTheStages) {
  const IirSection oneSample = Section(1, 0, 0, 0, 1, 0);  // y = x delayed by one
  const IirSection pass = Section(1, 0, 0, 1, 0, 0);
  const IirSection inverted = Section(-1, 0, 0, 1, 0, 0);
  for (uint32_t ratio : {2u, 8u, 64u, 2048u}) {
    SCOPED_TRACE(ratio);
    EXPECT_EQ(LowPrecisionDelay({oneSample}, ratio, 44100), ratio - 1);
    EXPECT_EQ(LowPrecisionDelay({oneSample, oneSample}, ratio, 48000), 2 * (ratio - 1));
    EXPECT_EQ(LowPrecisionDelay({pass}, ratio, 44100), 0u);
    EXPECT_EQ(LowPrecisionDelay({inverted, oneSample}, ratio, 44100), ratio - 1)
        << "a sign of the gain is no delay";
  }
  EXPECT_EQ(LowPrecisionDelay({oneSample}, 1, 44100), 0u) << "no stage";
  EXPECT_EQ(LowPrecisionDelay(std::vector<IirSection>{}, 64, 44100), 0u);
  std::vector<IirSection> shipped;
  ASSERT_TRUE(LoadIirSections(TOLVANE_SOURCE_DIR "/coefficients/IIRFilter.dat", shipped).ok());
  EXPECT_EQ(LowPrecisionDelay(shipped, 64, 44100), 1393u);
}

// Each section count has a lanes loop of its own (1 ... 16): with whole
// chunks in every lane, lane 0 reads the samples and the last lane writes
// the results in place. Every count, called twice so that the states carry
// over, gives the plain loop's values bit for bit.
TEST(LowPrecisionUpsampler, LanesLoopOfEverySectionCountEqualsThePlainLoop) {
  for (std::size_t q = 1; q <= 17; ++q) {
    SCOPED_TRACE(q);
    const auto sections = RandomFilter(q, unsigned(100 + q));
    // Enough 64-sample chunks for full rounds, and a ragged end.
    const std::size_t n = (q + 6) * 64 + 37;
    auto input = RandomSignal(2 * n, unsigned(q));
    for (std::size_t i = 1; i < input.size(); i += 2) input[i] = 0.0;
    std::vector<double> plain = input, best = input;
    std::vector<SectionState> plainStates, bestStates;
    FilterThroughSections(plain.data(), n, sections, plainStates, CascadeLoopKind::Plain);
    FilterThroughSections(plain.data() + n, n, sections, plainStates, CascadeLoopKind::Plain);
    FilterThroughSections(best.data(), n, sections, bestStates, CascadeLoopKind::Best);
    FilterThroughSections(best.data() + n, n, sections, bestStates, CascadeLoopKind::Best);
    ASSERT_EQ(best, plain);
    for (std::size_t s = 0; s < q; ++s) {
      EXPECT_EQ(bestStates[s].w1, plainStates[s].w1);
      EXPECT_EQ(bestStates[s].w2, plainStates[s].w2);
    }
  }
}

TEST(LowPrecisionUpsampler, WithoutSectionsStagesOnlyStuffZeros) {
  const auto input = RandomSignal(2 * 4096, 1);
  FakeContext ctx;
  const auto r = RunLow(ctx, input, 2, std::vector<IirSection>{}, Order(2));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.modulatorInput.size(), 2 * input.size()) << "no delay, no run-out";
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(r.modulatorInput[2 * i], input[i]);  // gain ratio/2 = 1
    EXPECT_EQ(r.modulatorInput[2 * i + 1], 0.0);
  }

  // A section with c0 = c3 = 1 and nothing else passes its input unchanged.
  FakeContext ctx2;
  const auto pass = RunLow(ctx2, input, 4, std::vector<IirSection>{Section(1, 0, 0, 1, 0, 0)},
                           Order(2));
  FakeContext ctx3;
  const auto none = RunLow(ctx3, input, 4, std::vector<IirSection>{}, Order(2));
  EXPECT_EQ(pass.modulatorInput, none.modulatorInput);
  EXPECT_EQ(pass.bytes, none.bytes);
  EXPECT_EQ(pass.bytes.size(), input.size() * 4 / 8);
}

TEST(LowPrecisionUpsampler, RatioOneModulatesTheSamplesAtHalfGain) {
  const auto input = RandomSignal(3 * 4096, 2);
  FakeContext ctx;
  const auto r = RunLow(ctx, input, 1, TestFilter(), Order(2));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.blockSizes, std::vector<std::size_t>(4096, 3));
  ASSERT_EQ(r.modulatorInput.size(), input.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    EXPECT_EQ(r.modulatorInput[i], 0.5 * input[i]);
}

TEST(LowPrecisionUpsampler, RatioTwentyFortyEightRunsElevenStages) {
  // One value per block through eleven stuffing stages: x*1024, then 2047
  // zeros.
  const auto input = RandomSignal(4096, 3);
  TempDir dir;
  WriteDoubles(dir / "in", input);
  std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
  std::FILE* out = std::fopen((dir / "out").c_str(), "wb");
  FakeContext ctx;
  std::size_t block = 0, wrong = 0;
  ASSERT_TRUE(ConvertChannelLowPrecisionWith(
      ctx, Task(out, in, 2048, 4096u * 2048), std::vector<IirSection>{}, Order(2),
      [&](const double* x, std::size_t count, double gain) {
        if (count != 2048 || gain != 1024.0 || x[0] != input[block]) ++wrong;
        for (std::size_t i = 1; i < count; ++i)
          if (x[i] != 0.0) ++wrong;
        ++block;
      }));
  std::fclose(in);
  std::fclose(out);
  EXPECT_EQ(block, 4096u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(fs::file_size(dir / "out"), 4096u * 2048u / 8);
}

TEST(LowPrecisionUpsampler, ProgressHas4096StepsEvenWithoutData) {
  for (std::size_t samples : {std::size_t(0), std::size_t(100)}) {
    SCOPED_TRACE(samples);
    FakeContext ctx;
    const auto r = RunLow(ctx, RandomSignal(samples, 4), 2, TestFilter(),
                          Order(2));
    EXPECT_TRUE(r.ok) << r.status;
    EXPECT_EQ(r.bytes.size(), (samples * 2 + 7) / 8);
    EXPECT_EQ(ctx.ranges, std::vector<int32_t>(4096, 4096));
    ASSERT_EQ(ctx.positions.size(), 4096u);
    for (int32_t k = 0; k < 4096; ++k) ASSERT_EQ(ctx.positions[k], k + 1);
    EXPECT_EQ(ctx.stageTexts,
              (std::vector<std::string>{"DSD変換中", "書き出し中"}));
  }
}

// An output longer than the channel work file holds (values x ratio): the
// channel fails before any block instead of making up samples.
TEST(LowPrecisionUpsampler, OutputLongerThanTheChannelIsAFailure) {
  FakeContext ctx;
  RunOptions options;
  options.outputSamples = 4096 * 2 + 1;
  const auto r = RunLow(ctx, RandomSignal(4096, 4), 2, TestFilter(), Order(2), options);
  EXPECT_EQ(r.status.code, StatusCode::kReadFailed) << r.status;
  EXPECT_EQ(r.status.step, Step::kChannel);
  EXPECT_EQ(r.status.reason, "チャンネルの長さが足りません");
  EXPECT_TRUE(r.blockSizes.empty());
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_TRUE(ctx.positions.empty());
}

TEST(LowPrecisionUpsampler, AbortStopsAfterTheBlockUnderWay) {
  // On the channel's thread alone and pipelined over threads.
  for (const uint64_t t : {kMinPipelinedBlock, uint64_t(0)}) {
    FakeContext ctx;
    int calls = 0;
    ctx.continueHook = [&] { return ++calls < 10; };
    RunOptions options;
    options.low.minPipelinedBlock = t;
    const auto r = RunLow(ctx, RandomSignal(2 * 4096, 5), 4, TestFilter(),
                          Order(2), options);
    EXPECT_EQ(r.status.code, StatusCode::kAborted) << r.status;
    EXPECT_EQ(r.blockSizes.size(), 10u) << "of 4096";
    EXPECT_EQ(ctx.positions.size(), 10u);
  }
}

TEST(LowPrecisionUpsampler, OtherChannelsFailureStopsTheRunAtTheNextBlock) {
  for (const uint64_t t : {kMinPipelinedBlock, uint64_t(0)}) {
    for (std::size_t stopAfter : {std::size_t(0), std::size_t(9)}) {
      SCOPED_TRACE(std::to_string(t) + " / " + std::to_string(stopAfter));
      FakeContext ctx;
      RunOptions options;
      options.stopAfter = stopAfter;
      options.low.minPipelinedBlock = t;
      const auto r = RunLow(ctx, RandomSignal(2 * 4096, 5), 4, TestFilter(), Order(2),
                            options);
      EXPECT_EQ(r.status.code, StatusCode::kAborted) << r.status;
      EXPECT_EQ(r.status.step, Step::kChannel);
      ASSERT_EQ(r.blockSizes.size(), stopAfter + 1);
    }
  }
}

TEST(LowPrecisionUpsampler, OrderTwelveRunsAndThirteenIsRefused) {
  const auto input = RandomSignal(4096, 6);
  FakeContext ctx;
  auto r = RunLow(ctx, input, 2, TestFilter(), Order(12));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes.size(), 2 * 4096u / 8);
  FakeContext ctx2;
  r = RunLow(ctx2, input, 2, TestFilter(), Order(13));
  EXPECT_EQ(r.status.code, StatusCode::kCoefficientMalformed) << r.status;
  EXPECT_EQ(r.status.reason, "低精度では次数は12までです");
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_TRUE(ctx2.positions.empty());
}

// The test IIR set at ratio 64 through an eighth-order loop, with a tail of
// 123 values: the stream the modulator makes is the one of before the
// output's alignment (a second modulator fed every block gives the old
// pinned hash over the first values x ratio samples), and the work file is
// its window after the cascade's delay, packed, now pinned too. Any change
// to the stages, the block handling, the modulator, the alignment or the
// packing moves one of the hashes.
TEST(LowPrecisionUpsampler, BitStreamOfAGeneratedProgrammeIsPinned) {
  const auto input = GeneratedProgramme(8 * 4096 + 123);
  const uint64_t n = input.size() * 64;
  const uint64_t D = LowPrecisionDelay(TestFilter(), 64, 44100);
  StreamCopy stream(EighthOrder(), kLowPrecisionHistory);
  FakeContext ctx;
  RunOptions options;
  options.extraSink = stream.Sink();
  const auto r = RunLow(ctx, input, 64, TestFilter(), EighthOrder(), options);
  ASSERT_TRUE(r.ok) << r.status;
  ASSERT_GE(stream.bits.size(), n + D);
  double drift = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    drift += (stream.bits[i] ? 1.0 : -1.0) - r.modulatorInput[i];
  EXPECT_LT(std::fabs(drift / double(n)), 1e-3);
  EXPECT_EQ(Fnv1a64(Window(stream.bits, 0, n)), 0xbf50bbaec74ba327ull) << "the stream changed";
  ASSERT_EQ(r.bytes.size(), n / 8);
  EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, D, n)));
  EXPECT_EQ(D, 189u) << "the delay of the test set at DSD64";
  EXPECT_EQ(Fnv1a64(r.bytes), 0xe4cb985bec85bcc7ull);
}

// The same relation at other ratios and with leading silence (an output
// shorter than the channel, as the split pads it): the work file is bits
// [values x ratio - n + D, values x ratio + D) of the stream.
TEST(LowPrecisionUpsampler, WorkFileIsTheStreamsWindowAfterTheDelay) {
  NoiseShapingCoeffs shaping;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(TOLVANE_TEST_DATA_DIR "/coeffs/NoiseShapingCoeff.dat",
                                   shaping).ok());
  struct Case {
    uint32_t ratio;
    uint64_t values;
    uint64_t silence;  // leading silence in source samples
  };
  for (const Case& c : {Case{2, 20000, 0}, Case{16, 9000, 61}, Case{64, 5000, 64},
                        Case{256, 4200, 5}}) {
    SCOPED_TRACE(c.ratio);
    const auto input = GeneratedProgramme(c.values);
    const uint64_t n = (c.values - c.silence) * c.ratio;
    const uint64_t D = LowPrecisionDelay(TestFilter(), c.ratio, 44100);
    StreamCopy stream(shaping, kLowPrecisionHistory);
    FakeContext ctx;
    RunOptions options;
    options.outputSamples = n;
    options.extraSink = stream.Sink();
    const auto r = RunLow(ctx, input, c.ratio, TestFilter(), shaping, options);
    ASSERT_TRUE(r.ok) << r.status;
    ASSERT_EQ(r.bytes.size(), (n + 7) / 8);
    const uint64_t first = c.values * c.ratio - n + D;
    ASSERT_GE(stream.bits.size(), first + n);
    EXPECT_EQ(stream.bits.size(), ValuesRun(c.values, c.ratio, D) * c.ratio);
    EXPECT_EQ(r.bytes, PackMsbFirst(Window(stream.bits, first, n)));
  }
}

// A full disk fails the channel whether it shows on the way (the packed
// bytes are written in pieces of 64 KiB) or only at the final flush.
TEST(LowPrecisionUpsampler, FullDiskIsAFailure) {
  for (std::size_t values : {std::size_t(4096), std::size_t(1) << 18}) {
    SCOPED_TRACE(values);
    TempDir dir;
    WriteDoubles(dir / "in", RandomSignal(values, 3));
    std::FILE* in = std::fopen((dir / "in").c_str(), "rb");
    std::FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    FakeContext ctx;
    const Status s = ConvertChannelLowPrecisionWith(ctx, Task(out, in, 4, values * 4),
                                                    TestFilter(), Order(2));
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
    std::fclose(in);
    std::fclose(out);
  }
}

// The public operation reads its coefficients from the context's folder.
class LowPrecisionFiles : public ::testing::Test {
 protected:
  Status Convert(const std::string& coeffDir, uint32_t ratio,
                 const std::vector<double>& input, std::vector<uint8_t>& bytes) {
    WriteDoubles(dir_ / "in", input);
    std::FILE* in = std::fopen((dir_ / "in").c_str(), "rb");
    std::FILE* out = std::fopen((dir_ / "out").c_str(), "wb");
    FakeContext ctx;
    ChannelTask task = Task(out, in, ratio, input.size() * ratio);
    task.rate = DsdRate::kDsd64;
    task.coefficientFolder = coeffDir;
    const Status ok = ConvertChannelLowPrecision(ctx, task);
    std::fclose(in);
    std::fclose(out);
    bytes = ReadBytes(dir_ / "out");
    return ok;
  }
  void Copy(const TempDir& to, const char* name) {
    fs::copy_file(fs::path(TOLVANE_TEST_DATA_DIR "/coeffs") / name, to / name);
  }
  TempDir dir_;
};

TEST_F(LowPrecisionFiles, ConvertsWithTheFilesOfTheCoefficientFolder) {
  const std::string coeffs = TOLVANE_TEST_DATA_DIR "/coeffs";
  NoiseShapingCoeffs shaping;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(coeffs + "/NoiseShapingCoeff.dat", shaping).ok());
  const auto input = RandomSignal(4096 + 17, 11);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(Convert(coeffs, 8, input, bytes));
  FakeContext ctx;
  EXPECT_EQ(bytes, RunLow(ctx, input, 8, TestFilter(), shaping).bytes);
  EXPECT_EQ(bytes.size(), (input.size() * 8 + 7) / 8);
}

// Stage G reads IIRFilter_<G+1>.dat where the folder has it: at ratio 8
// steps 2 and 3, so IIRFilter_1.dat (step 1 always runs the common file)
// and IIRFilter_4.dat are never read, even broken. A broken file of a step
// the ratio runs fails the channel with its path.
TEST_F(LowPrecisionFiles, ReadsThePerStepFilesOfItsStages) {
  TempDir coeffs;
  Copy(coeffs, "IIRFilter.dat");
  Copy(coeffs, "NoiseShapingCoeff.dat");
  const std::vector<IirSection> step3 = RandomFilter(2, 61);
  {
    std::ofstream f(coeffs / "IIRFilter_3.dat");
    f << step3.size() << "\nrandom\n";
    char line[40];
    for (std::size_t s = 0; s < step3.size(); ++s) {
      if (s > 0) f << "\n";
      for (double v : step3[s].c) {
        std::snprintf(line, sizeof line, "%.17g\n", v);
        f << line;
      }
    }
  }
  const std::string broken = "1\nh\n1\n0\n1.5\n1\n0\n0\n";  // a pole outside
  std::ofstream(coeffs / "IIRFilter_1.dat") << broken;
  std::ofstream(coeffs / "IIRFilter_4.dat") << broken;
  NoiseShapingCoeffs shaping;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(TOLVANE_TEST_DATA_DIR "/coeffs/NoiseShapingCoeff.dat", shaping).ok());
  const auto input = RandomSignal(4096 + 17, 62);
  std::vector<uint8_t> bytes;
  const Status s = Convert(coeffs.str(), 8, input, bytes);
  ASSERT_TRUE(s) << s;
  FakeContext ctx;
  EXPECT_EQ(bytes, RunLow(ctx, input, 8, StageSections{TestFilter(), TestFilter(), step3}, shaping).bytes);
  EXPECT_NE(bytes, RunLow(ctx, input, 8, TestFilter(), shaping).bytes) << "the file was not read";

  std::ofstream(coeffs / "IIRFilter_2.dat") << broken;
  const Status refused = Convert(coeffs.str(), 8, input, bytes);
  EXPECT_EQ(refused.code, StatusCode::kCoefficientMalformed) << refused;
  EXPECT_EQ(refused.step, Step::kChannel);
  EXPECT_EQ(refused.path, (coeffs / "IIRFilter_2.dat").string());
  EXPECT_TRUE(bytes.empty());
}

// A coefficient file that has gone since the job's check (removed during
// the run) fails the channel with the file's path and nothing written; the
// driver decides what happens to the process.
TEST_F(LowPrecisionFiles, MissingFilterOrShapingFileIsReported) {
  struct Case {
    const char* present;
    const char* missing;
  };
  for (const Case& c : {Case{"NoiseShapingCoeff.dat", "IIRFilter.dat"},
                        Case{"IIRFilter.dat", "NoiseShapingCoeff.dat"}}) {
    SCOPED_TRACE(c.missing);
    TempDir coeffs;
    Copy(coeffs, c.present);
    std::vector<uint8_t> bytes;
    const Status s = Convert(coeffs.str(), 4, RandomSignal(64, 1), bytes);
    EXPECT_EQ(s.code, StatusCode::kCoefficientNotOpened) << s;
    EXPECT_EQ(s.step, Step::kChannel);
    EXPECT_EQ(s.path, (coeffs / c.missing).string());
    EXPECT_EQ(MessageFor(s).text, (coeffs / c.missing).string() + "を開けませんでした");
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(LowPrecisionFiles, MalformedFileIsRefused) {
  TempDir coeffs;
  Copy(coeffs, "IIRFilter.dat");
  {
    std::ofstream f(coeffs / "NoiseShapingCoeff.dat");
    f << "3\n0.5\n0.25\n";  // fewer values than its order
  }
  std::vector<uint8_t> bytes;
  const Status s = Convert(coeffs.str(), 4, RandomSignal(4096, 1), bytes);
  EXPECT_EQ(s.code, StatusCode::kCoefficientMalformed) << s;
  EXPECT_EQ(s.path, (coeffs / "NoiseShapingCoeff.dat").string());
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace tolvane
