// The modulator's cost per sample at orders 1 ... 12 next to its floor: the chain
// of 2M+1 dependent additions every sample must pass through (M for the
// quantiser input, one for q + v, M for the stored value), timed in the
// same binary with the same flags. The ratio is what the loop costs beyond
// that chain.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/dsp/noise_shaper.h"

namespace {

using tolvane::NoiseShaper;
using tolvane::NoiseShapingCoeffs;

constexpr std::size_t kBlock = 65536;

// ((1 - z^-1) / (1 - 0.9 z^-1))^M: stable on the test input for M <= 8.
NoiseShapingCoeffs Shaping(int M) {
  NoiseShapingCoeffs c;
  c.order = uint32_t(M);
  double binom = 1.0, rk = 1.0;
  for (int k = 1; k <= M; ++k) {
    binom = binom * (M - k + 1) / k;
    rk *= 0.9;
    const double sign = (k % 2) ? 1.0 : -1.0;
    c.n.push_back(sign * binom);
    c.d.push_back(sign * binom * rk);
  }
  return c;
}

std::vector<double> Signal() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> noise(-0.1, 0.1);
  std::vector<double> x(kBlock);
  for (std::size_t t = 0; t < kBlock; ++t)
    x[t] = 0.5 * ((t / 37) % 2 ? 0.7 : -0.7) + noise(rng);
  return x;
}

// 2M+1 dependent additions per sample and nothing else.
__attribute__((noinline)) double DependentAdditions(const double* c,
                                                    std::size_t samples,
                                                    int adds) {
  double acc = 0.0;
  for (std::size_t t = 0; t < samples; ++t)
    for (int i = 0; i < adds; ++i) acc = acc + c[i];
  return acc;
}

void BM_Modulator(benchmark::State& state) {
  const int M = int(state.range(0));
  NoiseShaper shaper(Shaping(M), 0.5, std::size_t(M) + 1);
  const auto x = Signal();
  std::vector<uint8_t> out(kBlock);
  for (auto _ : state) {
    shaper.Modulate(x.data(), out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
  state.counters["ns_per_sample"] = benchmark::Counter(
      double(state.iterations()) * kBlock,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Every order a shipped design may have (bench/run.sh picks those it needs).
BENCHMARK(BM_Modulator)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);

void BM_DependentAdditionFloor(benchmark::State& state) {
  const int M = int(state.range(0));
  std::vector<double> c(2 * M + 1, 1e-9);
  for (auto _ : state) {
    double r = DependentAdditions(c.data(), kBlock, 2 * M + 1);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlock);
  state.counters["ns_per_sample"] = benchmark::Counter(
      double(state.iterations()) * kBlock,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DependentAdditionFloor)->DenseRange(1, 12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
