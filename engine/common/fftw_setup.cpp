/*
 * Makes FFTW's two threading calls once; concurrent callers wait until both have finished.
 */
#include "engine/common/fftw_setup.h"

#include <fftw3.h>

#include <mutex>

namespace tolvane {

void InitFftw() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftw_init_threads();
    fftw_make_planner_thread_safe();
  });
}

}  // namespace tolvane
