/*
 * Turns doubles into one-bit samples, stored as bytes of 0 or 1, feeding each quantisation error
 * back through a recursive filter. The history outlives each Modulate call, so an object serves
 * one channel, block after block.
 */
#include "engine/noise_shaper.h"

#include <cassert>

namespace tolvane {

NoiseShaper::NoiseShaper(const NoiseShapingCoeffs& coeffs, double gain,
                         std::size_t historyCapacity)
    : order_(coeffs.order), gain_(gain), a_(coeffs.order), b_(coeffs.order),
      w_(historyCapacity, 0.0) {
  assert(historyCapacity >= std::size_t(order_) + 1);
  for (uint32_t i = 0; i < order_; ++i) {
    a_[i] = coeffs.n[i] - coeffs.d[i];
    b_[i] = coeffs.d[i];
  }
}

void NoiseShaper::Modulate(const double* x, uint8_t* out, std::size_t count) {
  const uint32_t M = order_;
  const double* a = a_.data();
  const double* b = b_.data();
  double* w = w_.data();
  for (std::size_t t = 0; t < count; ++t) {
    double v = gain_ * x[t];
    for (uint32_t i = 0; i < M; ++i) v = v + w[i] * a[i];
    double q;
    if (v >= 0.0) {  // -0.0 takes this branch too; NaN does not
      out[t] = 1;
      // q is the negated output level: v = 0.3 gives bit 1 and an error of -0.7.
      q = -1.0;
    } else {
      out[t] = 0;
      q = 1.0;
    }
    // Writes up to w[M], hence the capacity of order + 1.
    for (uint32_t i = M; i >= 1; --i) w[i] = w[i - 1];
    double u = q + v;
    for (uint32_t i = 0; i < M; ++i) u = u + w[i + 1] * b[i];
    w[0] = u;
  }
}

}  // namespace tolvane
