// The DSD reader's decimation: one second of a stereo DSDIFF stream at
// DSD64 ... DSD512 turned into 352.8 kHz PCM with the shipped filters.
// Reported as DSD seconds per wall second (x real time) and PCM frames/s;
// the file is in the page cache, so this is the filter's cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/sources/dsd_input.h"
#include "engine/sources/source_input.h"

namespace {

void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutId(std::vector<uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// A stereo DSDIFF of `seconds` of random bits at rate.
std::string WriteStream(uint32_t rate, double seconds) {
  const uint64_t bytes = uint64_t(rate * seconds) / 8 * 2;
  std::vector<uint8_t> f;
  PutId(f, "FRM8");
  PutBE(f, 4 + 16 + (12 + 4 + 12 + 4 + 12 + 10 + 12 + 4) + 12 + bytes, 8);
  PutId(f, "DSD ");
  PutId(f, "FVER"); PutBE(f, 4, 8); PutBE(f, 0x01050000, 4);
  PutId(f, "PROP"); PutBE(f, 4 + 12 + 4 + 12 + 10 + 12 + 4, 8); PutId(f, "SND ");
  PutId(f, "FS  "); PutBE(f, 4, 8); PutBE(f, rate, 4);
  PutId(f, "CHNL"); PutBE(f, 10, 8); PutBE(f, 2, 2); PutId(f, "SLFT"); PutId(f, "SRGT");
  PutId(f, "CMPR"); PutBE(f, 4, 8); PutId(f, "DSD ");
  PutId(f, "DSD "); PutBE(f, bytes, 8);
  std::mt19937_64 rng{uint64_t(rate)};
  for (uint64_t i = 0; i < bytes; ++i) f.push_back(uint8_t(rng()));
  const std::string path = "/tmp/tolvane_dsd_bench_" + std::to_string(rate) + ".dff";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(f.data(), 1, f.size(), out);
  std::fclose(out);
  return path;
}

void Decimate(benchmark::State& state) {
  const uint32_t multiple = uint32_t(state.range(0));
  const std::string path = WriteStream(44100 * multiple, 1.0);
  tolvane::SourceInfo info;
  if (!tolvane::ProbeSource(path, info)) {
    state.SkipWithError("probe failed");
    return;
  }
  tolvane::FirTaps taps;
  tolvane::LoadFirTaps(std::string(TOLVANE_SOURCE_DIR) + "/coefficients/" +
                           tolvane::DsdDecimatorFileName(multiple),
                       taps);
  double sink = 0;
  for (auto _ : state) {
    const tolvane::Status st = tolvane::DecodeDsdFile(
        path, info.sampleRate, info.frames, taps.h,
        [&](const double* l, const double* r, std::size_t n) {
          sink += l[n - 1] + r[n - 1];
          return true;
        },
        [] { return true; });
    if (!st.ok()) state.SkipWithError(st.reason.c_str());
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(info.frames));
  state.counters["x_real_time"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  std::remove(path.c_str());
}
BENCHMARK(Decimate)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
