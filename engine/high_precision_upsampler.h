// High-precision path: a cascade of 2x interpolation stages, each an FFT
// overlap-add convolution with the taps of FIRFilter.dat, feeding the
// noise-shaping modulator block by block.
//
// Why overlap-add with one transform length per stage: stage k works on
// F = (J+1)*2^(k+1) points, so a block of X = (J+1)/2 source samples fills
// exactly the input of stage 0 and each stage's finished output (F/2 values)
// is exactly the next stage's input. The block result equals the stream
// computation (zero-stuff, convolve, x2 per stage) up to rounding.
//
// ConvertChannelHighPrecision itself is declared in engine/job_context.h.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "engine/coefficient_files.h"

namespace tolvane {

class JobContext;

// Sees every block exactly as the modulator receives it, in order: count
// doubles at the DSD rate and the gain g the modulator applies to them (the
// low-precision path may hand its last block over in several pieces). For
// tests and measurements; the conversion passes none.
using UpsampledBlockSink =
    std::function<void(const double* block, std::size_t count, double gain)>;

// The channel run with its coefficients already loaded. Must be entered
// holding jobLock (the coefficients were read under it); the lock is
// released once set-up is done, and is released on every return.
// Returns false for an even tap count, sizes beyond what FFTW takes,
// allocation or planning failures, a failed read or write, or an abort.
//
// fftThreads: threads per FFTW plan; 0 means half the processor count (at
// least 1), which the conversion uses. FFTW's threaded plans round
// differently for some lengths, so the bit stream of this path depends on
// that count; tests pin it to 1 to compare bit streams across machines.
bool ConvertChannelHighPrecisionWith(JobContext& ctx, std::FILE* oneBitOut,
                                     std::FILE* channelIn, uint32_t ratio,
                                     omp_lock_t* jobLock, const FirTaps& taps,
                                     const NoiseShapingCoeffs& shaping,
                                     const UpsampledBlockSink& sink = {},
                                     int fftThreads = 0);

}  // namespace tolvane
