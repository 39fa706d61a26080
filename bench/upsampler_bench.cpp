// Channel runs of both paths in DSD samples per second, per ratio (so per
// stage count: log2 of the ratio). "Shaped" runs an order-8 modulator;
// "SignOnly" uses order 0, so what remains is mostly the upsampling itself.
// Coefficients: $TOLVANE_BENCH_COEFFS, else the default set in
// coefficients/ when present, else the small test set; the per-step files
// of the folder are used as a conversion uses them.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/common/fftw_setup.h"
#include "engine/job/channel_run.h"
#include "engine/dsp/high_precision_upsampler.h"
#include "engine/job/job_context.h"
#include "engine/dsp/low_precision_upsampler.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

class BenchContext : public JobContext {
 public:
  void SetUpperLine(const std::string&) override {}
  void SetStageText(const std::string&) override {}
  void SetProgressRange(int32_t) override {}
  void SetProgressPosition(int32_t) override {}
  bool MayContinue() override { return true; }
  bool Ask(const std::string&, const std::string&) override { return false; }
  void Tell(const std::string&, const std::string&) override {}
};

std::string CoefficientDir() {
  if (const char* env = getenv("TOLVANE_BENCH_COEFFS")) return env;
  const std::string def = TOLVANE_SOURCE_DIR "/coefficients";
  if (fs::exists(def + "/FIRFilter.dat")) return def;
  return TOLVANE_SOURCE_DIR "/tests/data/coeffs";
}

// Stage G's sections: IIRFilter_<G+1>.dat where the folder has it (not for
// stage 0), else the common file's.
StageSections SectionsFor(const std::vector<IirSection>& common, uint32_t ratio) {
  StageSections stages(StageCount(ratio), common);
  for (uint32_t G = 1; G < stages.size(); ++G) {
    const std::string path = CoefficientDir() + "/" + StepIirFileName(G + 1);
    if (fs::exists(path) && !LoadIirSections(path, stages[G]).ok())
      stages[G] = common;
  }
  return stages;
}

struct Coefficients {
  FirTaps fir;
  std::vector<IirSection> iir;
  NoiseShapingCoeffs shaped, sign;
  bool ok = false;
};

const Coefficients& Loaded() {
  static Coefficients c = [] {
    Coefficients c;
    const std::string dir = CoefficientDir();
    // Order 8 for the shaped runs whatever the set ships, so figures from
    // different sets compare.
    c.shaped.order = 8;
    double binom = 1.0, rk = 1.0;
    for (int k = 1; k <= 8; ++k) {
      binom = binom * (8 - k + 1) / k;
      rk *= 0.9;
      const double sign = (k % 2) ? 1.0 : -1.0;
      c.shaped.n.push_back(sign * binom);
      c.shaped.d.push_back(sign * binom * rk);
    }
    c.ok = LoadFirTaps(dir + "/" + kFirFileName, c.fir).ok() &&
           LoadIirSections(dir + "/" + kIirFileName, c.iir).ok();
    InitFftw();
    return c;
  }();
  return c;
}

// A channel work file of n samples of noise, kept for the process.
std::string InputFile(std::size_t n) {
  static std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "tolvane-bench-XXXXXX");
    return std::string(mkdtemp(t.data()));
  }();
  const std::string path = dir + "/in" + std::to_string(n);
  if (!fs::exists(path)) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> v(-0.5, 0.5);
    std::vector<double> x(n);
    for (auto& s : x) s = v(rng);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(x.data(), 8, n, f);
    std::fclose(f);
  }
  return path;
}

constexpr uint64_t kTargetOutput = uint64_t(1) << 24;

void HighPrecision(benchmark::State& state, bool shaped) {
  const auto& c = Loaded();
  if (!c.ok) return state.SkipWithError("coefficients not found");
  const uint32_t R = uint32_t(state.range(0));
  const uint64_t N = uint64_t(R) * (c.fir.count + 1);
  const uint64_t blocksOfN = std::max<uint64_t>(1, kTargetOutput / (N * R));
  const uint64_t T = N * blocksOfN;
  const std::string in = InputFile(T);
  BenchContext ctx;
  std::vector<FirTaps> stepTaps;
  if (!LoadStepFirTaps(CoefficientDir(), R, stepTaps)) return state.SkipWithError("per-step files unusable");
  for (auto _ : state) {
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen("/dev/null", "wb");
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    ChannelTask task;
    task.oneBitOut = fout;
    task.channelIn = fin;
    task.ratio = R;
    task.jobLock = &lock;
    task.outputSamples = T * R;  // the whole channel, as a conversion writes it
    if (!ConvertChannelHighPrecisionWith(ctx, task, c.fir, stepTaps,
                                         shaped ? c.shaped : c.sign))
      state.SkipWithError("run failed");
    omp_destroy_lock(&lock);
    std::fclose(fin);
    std::fclose(fout);
  }
  state.counters["dsd_samples_per_s"] = benchmark::Counter(
      double(state.iterations()) * double(T * R), benchmark::Counter::kIsRate);
  state.counters["stages"] = double(std::bit_width(R) - 1);
  state.counters["taps"] = double(c.fir.count);
  state.counters["direct_stages"] = double(std::count_if(
      stepTaps.begin(), stepTaps.end(), [](const FirTaps& t) { return t.count > 0; }));
}

void LowPrecision(benchmark::State& state, bool shaped) {
  const auto& c = Loaded();
  if (!c.ok) return state.SkipWithError("coefficients not found");
  const uint32_t R = uint32_t(state.range(0));
  const uint64_t T = std::max<uint64_t>(4096, kTargetOutput / R);
  const std::string in = InputFile(T);
  BenchContext ctx;
  const StageSections sections = SectionsFor(c.iir, R);
  for (auto _ : state) {
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen("/dev/null", "wb");
    ChannelTask task;
    task.oneBitOut = fout;
    task.channelIn = fin;
    task.ratio = R;
    task.outputSamples = T * R;
    task.sourceRate = 44100;
    if (!ConvertChannelLowPrecisionWith(ctx, task, sections, shaped ? c.shaped : c.sign))
      state.SkipWithError("run failed");
    std::fclose(fin);
    std::fclose(fout);
  }
  state.counters["dsd_samples_per_s"] = benchmark::Counter(
      double(state.iterations()) * double(T * R), benchmark::Counter::kIsRate);
  state.counters["stages"] = double(std::bit_width(R) - 1);
  state.counters["sections"] = double(c.iir.size());
}

// The section cascade of one doubling stage, per sample, next to its
// floor: one section's recursion (t depends on the previous t through a
// product and two subtractions), which no arrangement of the sections can
// beat since each section must see its samples in order.
void BM_SectionCascade(benchmark::State& state) {
  const auto& c = Loaded();
  if (!c.ok) return state.SkipWithError("coefficients not found");
  std::vector<double> x(65536);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> v(-0.5, 0.5);
  for (std::size_t i = 0; i < x.size(); i += 2) x[i] = v(rng);  // stuffed
  std::vector<SectionState> states;
  std::vector<double> work(x.size());
  for (auto _ : state) {
    // The fresh copy of the input (1 MiB of traffic) is not the cascade's.
    state.PauseTiming();
    work = x;
    state.ResumeTiming();
    FilterThroughSections(work.data(), work.size(), c.iir, states);
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      double(state.iterations()) * double(x.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["sections"] = double(c.iir.size());
}
BENCHMARK(BM_SectionCascade)->Unit(benchmark::kMicrosecond);

__attribute__((noinline)) double SectionRecursion(const double* x,
                                                  std::size_t n, double c0,
                                                  double c1, double c2) {
  double w1 = 0.0, w2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = (c0 * x[i] - c1 * w1) - c2 * w2;
    w2 = w1;
    w1 = t;
  }
  return w1;
}

void BM_SectionRecursionFloor(benchmark::State& state) {
  std::vector<double> x(65536, 1e-3);
  for (auto _ : state) {
    double r = SectionRecursion(x.data(), x.size(), 0.5, -0.3, 0.2);
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns_per_sample"] = benchmark::Counter(
      double(state.iterations()) * double(x.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SectionRecursionFloor)->Unit(benchmark::kMicrosecond);

void BM_HighPrecisionShaped(benchmark::State& s) { HighPrecision(s, true); }
void BM_HighPrecisionSignOnly(benchmark::State& s) { HighPrecision(s, false); }
void BM_LowPrecisionShaped(benchmark::State& s) { LowPrecision(s, true); }
void BM_LowPrecisionSignOnly(benchmark::State& s) { LowPrecision(s, false); }

#define RATIOS ->Arg(4)->Arg(16)->Arg(64)->Arg(256)
BENCHMARK(BM_HighPrecisionShaped) RATIOS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HighPrecisionSignOnly) RATIOS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LowPrecisionShaped) RATIOS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LowPrecisionSignOnly) RATIOS->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
