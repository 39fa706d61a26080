// One step of the one-bit noise-shaping loop, the single definition that
// NoiseShaper's loops and the design tools' simulators share (header only,
// so the tools compile it without the engine library).
//
//   v = in + sum_i w[i] a[i]          the quantiser input
//   out = v >= 0, q = out ? -1 : +1   the decision
//   w shifts by one, w[0] = (q + v) + sum_i w[i+1] b[i]
//
// with a[i] = n[i] - d[i] and b[i] = d[i] of the design. Every product is
// rounded before it is added, in this order, so the bits are reproducible
// (built with -ffp-contract=off). History is any indexable store of M + 1
// doubles: an array held in registers or a vector.
#pragma once

#include <cmath>
#include <cstdint>

namespace tolvane::modulator_loop {

// A working loop keeps its quantiser input within a few units (the shipped
// sets stay below 2.6 on full-scale DC, squares, sines and noise). Beyond
// this it has been overloaded past recovery and its history would only
// grow, so it restarts from rest at this sample.
inline constexpr double kRecoveryLimit = 8.0;

template <typename History>
inline double QuantiserInput(double in, const History& w, const double* a, uint32_t M) {
  double v = in;
  for (uint32_t i = 0; i < M; ++i) v = v + w[i] * a[i];
  return v;
}

// Not "> limit": a value that is not a number has run away too.
inline bool RunAway(double v) { return !(std::fabs(v) <= kRecoveryLimit); }

// The decision: 1 for v >= 0 (-0.0 included; not a NaN), and u = q + v.
inline uint8_t Decide(double v, double& u) {
  const bool one = v >= 0.0;
  u = (one ? -1.0 : 1.0) + v;
  return one ? 1 : 0;
}

// Shifts the history and stores the new error state from u = q + v.
template <typename History>
inline void Advance(History& w, double u, const double* b, uint32_t M) {
  for (uint32_t i = M; i >= 1; --i) w[i] = w[i - 1];
  for (uint32_t i = 0; i < M; ++i) u = u + w[i + 1] * b[i];
  w[0] = u;
}

}  // namespace tolvane::modulator_loop
