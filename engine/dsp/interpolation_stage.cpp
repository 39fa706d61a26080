#include "engine/dsp/interpolation_stage.h"

#include <cstring>

namespace tolvane {
namespace {

// One output of a direct stage: the phase's taps against the inputs they
// meet, in increasing tap order, each product rounded before it is added.
inline double PhaseSum(const double* x, const uint32_t* back, const double* tap,
                       std::size_t taps) {
  double acc = tap[0] * x[-std::ptrdiff_t(back[0])];
  for (std::size_t k = 1; k < taps; ++k) acc = acc + tap[k] * x[-std::ptrdiff_t(back[k])];
  return acc;
}

}  // namespace

void RunDirectPlain(const InterpolationStage& s, const double* x, double* out,
                    uint32_t from, uint32_t count) {
  for (uint32_t p = from; p < count; ++p) {
    out[2 * p] = PhaseSum(x + p, s.evenBack.data(), s.evenTap.data(), s.evenTap.size());
    out[2 * p + 1] = PhaseSum(x + p, s.oddBack.data(), s.oddTap.data(), s.oddTap.size());
  }
}

void MultiplyByKernel(fftw_complex* product, const fftw_complex* kernel,
                      uint32_t bins) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2) return MultiplyByKernelAvx2(product, kernel, bins);
#endif
  MultiplyByKernelPlain(product, kernel, bins);
}

// product = product * kernel, bin by bin, each part as
// (ar*br - ai*bi, ar*bi + ai*br).
void MultiplyByKernelPlain(fftw_complex* product, const fftw_complex* kernel,
                           uint32_t bins) {
  for (uint32_t m = 0; m < bins; ++m) {
    const double ar = product[m][0], ai = product[m][1];
    const double br = kernel[m][0], bi = kernel[m][1];
    product[m][0] = ar * br - ai * bi;
    product[m][1] = ar * bi + ai * br;
  }
}

// A direct stage on one block: its inputs are in[0, m); its 2m outputs go
// to out[0, 2m) (out may be in).
void RunDirect(InterpolationStage& s, const double* in, double* out) {
  const uint32_t m = s.inCount;
  double* x = s.history.data() + s.lookback;
  std::memcpy(x, in, sizeof(double) * m);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  if (avx2)
    RunDirectAvx2(s, x, out, m);
  else
#endif
    RunDirectPlain(s, x, out, 0, m);
  // The latest inputs stay for the next block's first outputs.
  std::memmove(s.history.data(), s.history.data() + m, sizeof(double) * s.lookback);
}

}  // namespace tolvane
