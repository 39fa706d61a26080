// FFTW's process-wide set-up, made once by every program and test that
// plans transforms: its thread support, and a planner that may be entered
// from several threads (the channels of a job, a job's planning ahead, the
// jobs of a parallel batch, a test's probe of the wisdom).
#pragma once

namespace tolvane {

// Safe to call any number of times, from any thread.
void InitFftw();

}  // namespace tolvane
