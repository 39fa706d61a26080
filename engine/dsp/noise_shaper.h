// One-bit noise-shaping modulator: a two-level quantiser inside an
// error-feedback loop whose filter comes from NoiseShapingCoeff.dat.
//
//   y = g*x + e * (1 - N(z)) / (1 - D(z)),  e the quantisation error.
//
// Every product is rounded before it is added and every sum is formed in
// the fixed order below, so the bit stream is reproducible across machines
// and builds (the engine is compiled with -ffp-contract=off). There is no
// dither.
//
// Limiting: a design may name the largest |g*x| its loop holds (its stable
// range, L). A scaled input beyond +-L is replaced by +-L before the loop
// uses it, a clean clip instead of an overload; inputs within +-L (and every
// input when the design names no limit) give exactly the bytes of the plain
// steps.
//
// Last guard: a quantiser input far outside what a working loop produces
// (or not a number) means the loop has run away, and it restarts from a
// zero history at that sample, so an overload costs a short glitch instead
// of the rest of the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/coefficient_files.h"

namespace tolvane {

class NoiseShaper {
 public:
  // gain: g, fixed for the run. historyCapacity: M+1 in the high-precision
  // path, 13 in the low-precision path (which refuses orders above 12); a
  // smaller capacity is raised to M+1.
  NoiseShaper(const NoiseShapingCoeffs& coeffs, double gain,
              std::size_t historyCapacity);

  // Modulates count samples into count bytes (1 for +1, 0 for -1). The state
  // carries over to the next call.
  void Modulate(const double* x, uint8_t* out, std::size_t count);

  uint32_t order() const { return order_; }
  double gain() const { return gain_; }
  // L, infinite when the design names none.
  double limit() const { return limit_; }

  // Since construction: samples whose |g*x| exceeded L (and were clipped),
  // the largest |g*x| before clipping (not-a-number inputs aside), and the
  // loop's restarts from a zero history.
  uint64_t limitedSamples() const { return limited_; }
  double peakInput() const { return peak_; }
  uint64_t restarts() const { return restarts_; }

 private:
  uint32_t order_;
  double gain_;
  double limit_;
  uint64_t limited_ = 0;
  double peak_ = 0.0;
  uint64_t restarts_ = 0;
  std::vector<double> a_;  // a[i] = n[i] - d[i]: quantiser taps
  std::vector<double> b_;  // b[i] = d[i]: state feedback taps
  std::vector<double> w_;  // history, w[0] newest
};

}  // namespace tolvane
