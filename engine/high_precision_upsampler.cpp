/*
 * Raises one channel of raw doubles to the DSD rate by fast convolution and turns the result into
 * modulator output, block by block. HighPrecisionRun holds the buffers, plans and carried-over
 * tails; the conversion loop reads X values, doubles them in place stage by stage to H values,
 * shows them to the optional sink, modulates them and writes H bytes. Tails and modulator state
 * pass from block to block, so blocks must run in file order. The job lock is held on entry to
 * ConvertChannelHighPrecisionWith, covers planning and plan destruction, is free during the
 * conversion itself and is released on return.
 */
#include "engine/high_precision_upsampler.h"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/job_context.h"
#include "engine/noise_shaper.h"

namespace tolvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "channel work files are read as native doubles");

constexpr const char* kStageConverting = "DSD変換中";
constexpr const char* kStageWriting = "書き出し中";

// One doubling stage: zero-stuff inCount values to F points, multiply the
// spectrum by the taps' spectrum, add the previous block's tail.
struct InterpolationStage {
  uint32_t F = 0;
  uint32_t inCount = 0;
  // Finished values per block: F / 2, which is twice inCount and exactly the next stage's inCount.
  uint32_t hop = 0;
  uint32_t bins = 0;
  double* realIn = nullptr;
  fftw_complex* spectrum = nullptr;
  // The taps' spectrum, computed once in SetUp and only read afterwards.
  fftw_complex* kernel = nullptr;
  // Refilled for every block, because FFTW's complex-to-real transform may destroy its input.
  fftw_complex* product = nullptr;
  double* realOut = nullptr;
  // The F - hop output values past the hop, kept to be added to the next block.
  double* overlap = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

template <typename T>
T* FftwAlloc(std::size_t count) {
  // FFTW's allocator gives the alignment its SIMD code wants and returns null instead of throwing,
  // so callers test the result; release goes through fftw_free.
  return static_cast<T*>(fftw_malloc(sizeof(T) * count));
}

// Everything one channel run holds. Buffers are freed by the destructor;
// plans must be destroyed under the job's lock, so DestroyPlans is separate.
class HighPrecisionRun {
 public:
  ~HighPrecisionRun() {
    for (auto& s : stages_) {
      fftw_free(s.realIn);
      fftw_free(s.spectrum);
      fftw_free(s.kernel);
      fftw_free(s.product);
      fftw_free(s.realOut);
      fftw_free(s.overlap);
    }
    fftw_free(block_);
    fftw_free(bytes_);
  }

  // Sizes, buffers, plans and kernel spectra. Called under the job's lock.
  bool SetUp(uint32_t ratio, const FirTaps& taps, int threads) {
    const uint32_t J = taps.count;
    if (J % 2 == 0 || taps.h.size() != J || ratio == 0) return false;
    // N is an FFT length (int in FFTW) and H a byte count per block.
    const uint64_t n64 = uint64_t(ratio) * (uint64_t(J) + 1);
    // FFTW takes int lengths, and the last stage's transform is N points long.
    if (n64 > uint64_t(INT_MAX)) return false;
    ratio_ = ratio;
    L_ = uint32_t(std::log(double(ratio)) / std::log(2.0));
    N_ = uint32_t(n64);
    H_ = N_ / 2;
    // With J = 7 taps and ratio 4: N = 32, H = 16 and X = 4, that is (J + 1) / 2 input values per
    // block.
    X_ = H_ / ratio;

    try {
      stages_.resize(L_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    gain_ = 1.0;
    for (uint32_t k = 0; k < L_; ++k) {
      InterpolationStage& s = stages_[k];
      // In the same example stage 0 has F = 16, inCount = 4, hop = 8 and stage 1 has F = 32,
      // inCount = 8, hop = 16 = H. The stuffed input spans F / 2 points and J is below F / 2, so
      // the convolution fits in F points and the circular transform does not wrap around.
      s.F = N_ / (ratio / (1u << (k + 1)));
      s.inCount = s.F / 4;
      s.hop = s.F - 2 * (s.F / 4);
      s.bins = s.F / 2 + 1;
      // FFTW's inverse is unnormalised and scales by F, and zero-stuffing halves the signal level;
      // 2 / F undoes both. The samples themselves stay unscaled, and the gain travels beside them
      // to the shaper and the sink.
      gain_ = gain_ * (2.0 / double(s.F));
    }
    gain_ = gain_ * 0.5;

    block_ = FftwAlloc<double>(N_);
    bytes_ = FftwAlloc<uint8_t>(std::max<uint32_t>(H_, 1));
    if (!block_ || !bytes_) return false;
    std::memset(block_, 0, sizeof(double) * N_);
    for (auto& s : stages_) {
      s.realIn = FftwAlloc<double>(s.F);
      s.spectrum = FftwAlloc<fftw_complex>(s.bins);
      s.kernel = FftwAlloc<fftw_complex>(s.bins);
      s.product = FftwAlloc<fftw_complex>(s.bins);
      s.realOut = FftwAlloc<double>(s.F);
      s.overlap = FftwAlloc<double>(s.F - s.hop);
      if (!s.realIn || !s.spectrum || !s.kernel || !s.product || !s.realOut ||
          !s.overlap)
        return false;
      std::memset(s.realIn, 0, sizeof(double) * s.F);
      std::memset(s.realOut, 0, sizeof(double) * s.F);
      // A zero tail lets the first block go through the same addition as every later one.
      std::memset(s.overlap, 0, sizeof(double) * (s.F - s.hop));
    }

    for (auto& s : stages_) {
      // The thread count is planner-wide state that applies to plans made afterwards, one reason
      // why planning stays under the job's lock.
      fftw_plan_with_nthreads(threads);
      s.forward = fftw_plan_dft_r2c_1d(int(s.F), s.realIn, s.spectrum,
                                       FFTW_ESTIMATE);
      if (!s.forward) return false;
      fftw_plan_with_nthreads(threads);
      s.inverse = fftw_plan_dft_c2r_1d(int(s.F), s.product, s.realOut,
                                       FFTW_ESTIMATE);
      if (!s.inverse) return false;
    }

    for (auto& s : stages_) {
      std::memcpy(s.realIn, taps.h.data(), sizeof(double) * J);
      std::memset(s.realIn + J, 0, sizeof(double) * (s.F - J));
      // The stage's own forward plan transforms the zero-padded taps; the result must be copied
      // out, since each block overwrites spectrum.
      fftw_execute(s.forward);
      std::memcpy(s.kernel, s.spectrum, sizeof(fftw_complex) * s.bins);
    }
    return true;
  }

  void DestroyPlans() {
    for (auto& s : stages_) {
      // The null checks let this run after a SetUp that stopped halfway, and resetting the
      // pointers makes a second call harmless.
      if (s.forward) fftw_destroy_plan(s.forward);
      if (s.inverse) fftw_destroy_plan(s.inverse);
      s.forward = s.inverse = nullptr;
    }
  }

  // Raises the X values at the start of block to H values at the DSD rate.
  void UpsampleBlock(double* block) {
    for (auto& s : stages_) {
      for (uint32_t m = 0; m < s.inCount; ++m) {
        // All input is copied out of block before the stage writes its doubled output over the
        // same place.
        s.realIn[2 * m] = block[m];
        s.realIn[2 * m + 1] = 0.0;
      }
      std::memset(s.realIn + 2 * s.inCount, 0,
                  sizeof(double) * (s.F - 2 * s.inCount));
      fftw_execute(s.forward);
      for (uint32_t m = 0; m < s.bins; ++m) {
        const double ar = s.spectrum[m][0], ai = s.spectrum[m][1];
        const double br = s.kernel[m][0], bi = s.kernel[m][1];
        s.product[m][0] = ar * br - ai * bi;
        s.product[m][1] = ar * bi + ai * br;
      }
      fftw_execute(s.inverse);
      // The old tail must be added before the next loop replaces it. Both halves are F / 2 long,
      // so a tail reaches only one block ahead.
      for (uint32_t m = 0; m < s.hop; ++m)
        block[m] = s.realOut[m] + s.overlap[m];
      for (uint32_t m = s.hop; m < s.F; ++m)
        s.overlap[m - s.hop] = s.realOut[m];
    }
  }

  uint32_t X() const { return X_; }
  uint32_t H() const { return H_; }
  double gain() const { return gain_; }
  double* block() { return block_; }
  uint8_t* bytes() { return bytes_; }

 private:
  uint32_t ratio_ = 0, L_ = 0, N_ = 0, H_ = 0, X_ = 0;
  double gain_ = 0.5;
  std::vector<InterpolationStage> stages_;
  double* block_ = nullptr;
  uint8_t* bytes_ = nullptr;
};

}  // namespace

bool ConvertChannelHighPrecisionWith(JobContext& ctx, std::FILE* oneBitOut,
                                     std::FILE* channelIn, uint32_t ratio,
                                     omp_lock_t* jobLock, const FirTaps& taps,
                                     const NoiseShapingCoeffs& shaping,
                                     const UpsampledBlockSink& sink,
                                     int fftThreads) {
  std::unique_ptr<HighPrecisionRun> run;
  std::unique_ptr<NoiseShaper> shaper;
  // Set-up failures leave with the lock released and nothing written.
  auto failSetUp = [&] {
    if (run) run->DestroyPlans();
    omp_unset_lock(jobLock);
    return false;
  };
  try {
    run = std::make_unique<HighPrecisionRun>();
    const int threads =
        fftThreads > 0 ? fftThreads : std::max(1, omp_get_num_procs() / 2);
    if (!run->SetUp(ratio, taps, threads)) return failSetUp();
    shaper = std::make_unique<NoiseShaper>(shaping, run->gain(),
                                           std::size_t(shaping.order) + 1);
  } catch (const std::bad_alloc&) {
    return failSetUp();
  }

  if (std::fseek(channelIn, 0, SEEK_END) != 0) return failSetUp();
  const long long bytes = std::ftell(channelIn);
  if (bytes < 0 || std::fseek(channelIn, 0, SEEK_SET) != 0) return failSetUp();
  const uint64_t T = uint64_t(bytes) / 8;
  // Only whole groups of H input values count. With H = 16, X = 4, ratio 4 and T = 100, B is 6 * 4
  // = 24 blocks, reading 96 values; with T below H there are no blocks and the call succeeds
  // without output.
  const uint64_t B = (T / run->H()) * ratio;
  omp_unset_lock(jobLock);

  const uint32_t X = run->X(), H = run->H();
  double* block = run->block();
  uint8_t* out = run->bytes();
  bool ok = true;
  for (uint64_t i = 1; i <= B; ++i) {
    ctx.SetProgressRange(int32_t(B));
    ctx.SetProgressPosition(int32_t(i));
    // Tested first, so a single-block channel shows the writing text.
    if (i == B)
      ctx.SetStageText(kStageWriting);
    else if (i == 1)
      ctx.SetStageText(kStageConverting);

    if (std::fread(block, sizeof(double), X, channelIn) != X) {
      ok = false;
      break;
    }
    run->UpsampleBlock(block);
    if (sink) sink(block, H, run->gain());
    shaper->Modulate(block, out, H);
    // A short write (full disk) must not end as a converted channel.
    if (std::fwrite(out, 1, H, oneBitOut) != H) {
      ok = false;
      break;
    }
    if (!ctx.MayContinue()) {
      ok = false;
      break;
    }
  }
  // Buffered bytes may fail to reach the disk only here, so success waits for the flush.
  if (ok && std::fflush(oneBitOut) != 0) ok = false;

  // FFTW's planner calls, destruction included, are not thread-safe; fftw_execute is, which lets
  // the loop run unlocked.
  omp_set_lock(jobLock);
  run->DestroyPlans();
  omp_unset_lock(jobLock);
  return ok;
}

bool ConvertChannelHighPrecision(JobContext& ctx, std::FILE* oneBitOut,
                                 std::FILE* channelIn, uint32_t ratio,
                                 omp_lock_t* jobLock) {
  omp_set_lock(jobLock);
  FirTaps taps;
  NoiseShapingCoeffs shaping;
  try {
    if (LoadFirTaps(CoefficientPath(ctx, kFirFileName), taps) !=
        LoadStatus::Ok) {
      omp_unset_lock(jobLock);
      return false;
    }
    const LoadStatus ns =
        LoadNoiseShapingCoeffs(NoiseShapingPathFor(ctx), shaping);
    // An unopenable noise-shaping file ends the whole process without running destructors; other
    // load failures fail just this channel.
    if (ns == LoadStatus::NotOpened) std::_Exit(1);
    if (ns != LoadStatus::Ok) {
      omp_unset_lock(jobLock);
      return false;
    }
  } catch (const std::bad_alloc&) {
    omp_unset_lock(jobLock);
    return false;
  }
  // The lock is still held here, and the callee releases it on every return path.
  return ConvertChannelHighPrecisionWith(ctx, oneBitOut, channelIn, ratio,
                                         jobLock, taps, shaping);
}

}  // namespace tolvane
