// Channel runs of both paths in DSD samples per second, per ratio (so per
// stage count: log2 of the ratio). "Shaped" runs the order-8 modulator as a
// conversion does; "SignOnly" uses order 0, so what remains is mostly the
// upsampling itself. Coefficients: $TOLVANE_BENCH_COEFFS, else the default
// set in coefficients/ when present, else the small test set.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <omp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/coefficient_files.h"
#include "engine/high_precision_upsampler.h"
#include "engine/job_context.h"
#include "engine/low_precision_upsampler.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

class BenchContext : public JobContext {
 public:
  int RateIndex() override { return 2; }
  int Precision() override { return 0; }
  std::string CellText(int, int) override { return {}; }
  std::string OutputFolder() override { return {}; }
  std::string CoefficientFolder() override { return {}; }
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
    c.ok = LoadFirTaps(dir + "/" + kFirFileName, c.fir) == LoadStatus::Ok &&
           LoadIirSections(dir + "/" + kIirFileName, c.iir) == LoadStatus::Ok;
    fftw_init_threads();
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
  for (auto _ : state) {
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen("/dev/null", "wb");
    omp_lock_t lock;
    omp_init_lock(&lock);
    omp_set_lock(&lock);
    if (!ConvertChannelHighPrecisionWith(ctx, fout, fin, R, &lock, c.fir,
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
}

void LowPrecision(benchmark::State& state, bool shaped) {
  const auto& c = Loaded();
  if (!c.ok) return state.SkipWithError("coefficients not found");
  const uint32_t R = uint32_t(state.range(0));
  const uint64_t T = std::max<uint64_t>(4096, kTargetOutput / R);
  const std::string in = InputFile(T);
  BenchContext ctx;
  for (auto _ : state) {
    std::FILE* fin = std::fopen(in.c_str(), "rb");
    std::FILE* fout = std::fopen("/dev/null", "wb");
    if (!ConvertChannelLowPrecisionWith(ctx, fout, fin, R, c.iir,
                                        shaped ? c.shaped : c.sign))
      state.SkipWithError("run failed");
    std::fclose(fin);
    std::fclose(fout);
  }
  state.counters["dsd_samples_per_s"] = benchmark::Counter(
      double(state.iterations()) * double(T * R), benchmark::Counter::kIsRate);
  state.counters["stages"] = double(std::bit_width(R) - 1);
  state.counters["sections"] = double(c.iir.size());
}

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
