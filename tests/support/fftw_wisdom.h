// Test probe of FFTW's wisdom: whether it already holds the two transforms
// a high-precision stage of length F plans at the given thread count.
#pragma once

#include <fftw3.h>

#include <cstddef>

#include "engine/fftw_setup.h"

namespace tolvane::testing {

// Plans nothing when the wisdom lacks them. May be called from several
// threads, beside the engine's own planning: InitFftw makes the planner
// safe to enter from any thread.
inline bool WisdomHolds(int F, int threads) {
  InitFftw();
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
