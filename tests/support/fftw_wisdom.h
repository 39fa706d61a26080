// Test probe of FFTW's wisdom: whether it already holds the two transforms
// a high-precision stage of length F plans at the given thread count.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <mutex>

namespace tolvane::testing {

// Plans nothing when the wisdom lacks them. Safe to call from several
// threads: FFTW's planner must not be entered by two at once.
inline bool WisdomHolds(int F, int threads) {
  static std::mutex planner;
  std::lock_guard<std::mutex> hold(planner);
  double* real = fftw_alloc_real(std::size_t(F));
  fftw_complex* spectrum = fftw_alloc_complex(std::size_t(F) / 2 + 1);
  fftw_plan_with_nthreads(threads);
  fftw_plan forward = fftw_plan_dft_r2c_1d(F, real, spectrum, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
  fftw_plan_with_nthreads(threads);
  fftw_plan inverse = fftw_plan_dft_c2r_1d(F, spectrum, real, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
  const bool held = forward != nullptr && inverse != nullptr;
  if (forward) fftw_destroy_plan(forward);
  if (inverse) fftw_destroy_plan(inverse);
  fftw_free(real);
  fftw_free(spectrum);
  return held;
}

}  // namespace tolvane::testing
