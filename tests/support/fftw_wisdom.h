// Test probe of FFTW's wisdom: whether it already holds the two transforms
// a high-precision stage of length F plans at the given thread count.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <mutex>

#include "engine/common/fftw_setup.h"

namespace tolvane::testing {

// Plans nothing when the wisdom lacks them. InitFftw makes the planner
// itself safe to enter from several threads, but the thread count set by
// fftw_plan_with_nthreads is one value of the whole planner, outside its
// lock, and the planner changes it while it plans the parts of a threaded
// transform: two probes at once (the two channels of a job) can make each
// other look up plans for the wrong count and miss. Hence the lock, held
// from setting the count to the end of planning.
inline bool WisdomHolds(int F, int threads) {
  InitFftw();
  static std::mutex probe;
  std::lock_guard<std::mutex> hold(probe);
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
