// One doubling stage of the high-precision path, the DSP block the
// channel's cascade is made of: it doubles the rate of a block of values by
// an FFT overlap-add convolution with the taps of FIRFilter.dat, or, for a
// stage with taps of its own (a per-step file), directly as a polyphase
// interpolator. Which thread runs a stage and when is the schedule's
// (stage_schedule); how many stages and their sizes, the channel run's
// (high_precision_run).
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

// A transform stage zero-stuffs inCount values to F points, multiplies the
// spectrum by the taps' spectrum and adds the previous block's tail. For J
// taps (odd) stage k of the channel works on F = (J+1) x 2^(k+1) points: it
// takes inCount = F/4 values and finishes hop = F/2 outputs per block, the
// next stage's input; the other F/2 points are the tail the next block
// adds. A direct stage computes each output as a dot product of the taps of
// its phase with the stage's latest inputs.
struct InterpolationStage {
  uint32_t F = 0;        // transform length in points (0 for a direct stage)
  uint32_t inCount = 0;  // input values per block
  // Direct stages: output 2p = sum over even taps h[2i] x[p - i], output
  // 2p + 1 = sum over odd taps h[2i + 1] x[p - i], each in increasing tap
  // order, zero taps left out.
  bool direct = false;
  std::vector<uint32_t> evenBack, oddBack;  // i of each non-zero tap
  std::vector<double> evenTap, oddTap;
  uint32_t lookback = 0;        // inputs kept from the previous block
  std::vector<double> history;  // lookback values, then the block's inputs
  uint32_t hop = 0;   // outputs finished per block: F - 2 (F/4)
  uint32_t bins = 0;  // complex bins of a real transform: F/2 + 1
  double* realIn = nullptr;
  fftw_complex* spectrum = nullptr;
  fftw_complex* kernel = nullptr;
  fftw_complex* product = nullptr;  // the planned array; block 0's
  // One product per block in flight: the forward half of a block may run
  // while the inverse half of an earlier one still needs its product.
  std::vector<fftw_complex*> products;
  // This block's inverse transform and the previous block's, in turn.
  double* realOut[2] = {nullptr, nullptr};
  uint32_t turn = 0;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

// product = product * kernel over bins bins, by the fastest loop the
// processor has (every loop gives the same values).
void MultiplyByKernel(fftw_complex* product, const fftw_complex* kernel, uint32_t bins);

// A direct stage on one block: its inputs are in[0, inCount); its 2 x
// inCount outputs go to out (out may be in). Keeps the latest inputs for
// the next block.
void RunDirect(InterpolationStage& s, const double* in, double* out);

// The scalar loops, which the vector ones finish with: the products of bins
// [0, bins), and a direct stage's outputs 2p and 2p + 1 for p in
// [from, count) with x the stage's inputs (x[-lookback] readable).
void MultiplyByKernelPlain(fftw_complex* product, const fftw_complex* kernel,
                           uint32_t bins);
void RunDirectPlain(const InterpolationStage& s, const double* x, double* out,
                    uint32_t from, uint32_t count);

#if defined(__x86_64__) && defined(__GNUC__)
// The same in 256-bit registers (interpolation_stage_avx2), for processors
// with AVX2; callers check for it.
__attribute__((target("avx2"))) void MultiplyByKernelAvx2(
    fftw_complex* product, const fftw_complex* kernel, uint32_t bins);
__attribute__((target("avx2"))) void RunDirectAvx2(const InterpolationStage& s,
                                                   const double* x, double* out,
                                                   uint32_t count);
#endif

template <typename T>
T* FftwAlloc(std::size_t count) {
  return static_cast<T*>(fftw_malloc(sizeof(T) * count));
}

}  // namespace tolvane
