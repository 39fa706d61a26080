#include "engine/dsp/noise_shaper.h"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/dsp/modulator_loop.h"

namespace tolvane {
namespace {

namespace loop = modulator_loop;

struct Counts {
  uint64_t limited;
  double peak;
  uint64_t restarts;
};

// g*x clipped to +-limit (unchanged within it, -0.0 included; a NaN stays a
// NaN), counted on the way. None of this lies on the chain of additions
// through the history, so it costs no latency.
inline double LimitedInput(double gx, double limit, uint64_t& limited,
                           double& peak) {
  const double m = std::fabs(gx);
  peak = std::max(peak, m);  // a NaN leaves the peak as it was
  limited += uint64_t(m > limit);
  return std::min(std::max(gx, -limit), limit);
}

// The loop at a fixed order: the history lives in registers, so the shift
// is a renaming, and the products of the older values are formed while the
// chain of additions runs. The steps are modulator_loop's; with SSE2 the
// decision forms u = q + v for both levels while it is made and picks one
// (the same sums, so the same bits).
template <uint32_t M>
void ModulateFixed(const double* x, uint8_t* out, std::size_t count,
                   double gain, double limit, const double* aIn,
                   const double* bIn, double* wIo, Counts& counts) {
  std::array<double, M + 1> w;
  std::array<double, M + 1> a{}, b{};  // one spare so M = 0 compiles
  for (uint32_t i = 0; i <= M; ++i) w[i] = wIo[i];
  for (uint32_t i = 0; i < M; ++i) {
    a[i] = aIn[i];
    b[i] = bIn[i];
  }
  uint64_t limited = counts.limited, restarts = counts.restarts;
  double peak = counts.peak;
  for (std::size_t t = 0; t < count; ++t) {
    const double in = LimitedInput(gain * x[t], limit, limited, peak);
    double v = loop::QuantiserInput(in, w, a.data(), M);
    if (loop::RunAway(v)) [[unlikely]] {
      w.fill(0.0);
      v = in;
      ++restarts;
    }
#if defined(__SSE2__)
    const __m128d vv = _mm_set_sd(v);
    // Ordered compare: NaN gives false, -0.0 >= 0.0 gives true.
    const __m128d ge = _mm_cmpge_sd(vv, _mm_setzero_pd());
    const __m128d low = _mm_add_sd(_mm_set_sd(-1.0), vv);  // q = -1: byte 1
    const __m128d high = _mm_add_sd(_mm_set_sd(1.0), vv);  // q = +1: byte 0
    double u = _mm_cvtsd_f64(
        _mm_or_pd(_mm_and_pd(ge, low), _mm_andnot_pd(ge, high)));
    out[t] = uint8_t(_mm_movemask_pd(ge) & 1);
#else
    double u;
    out[t] = loop::Decide(v, u);
#endif
    loop::Advance(w, u, b.data(), M);
  }
  for (uint32_t i = 0; i <= M; ++i) wIo[i] = w[i];
  counts = {limited, peak, restarts};
}

// Any order: the plain loop.
void ModulateAnyOrder(const double* x, uint8_t* out, std::size_t count,
                      double gain, double limit, uint32_t M, const double* a,
                      const double* b, double* w, Counts& counts) {
  for (std::size_t t = 0; t < count; ++t) {
    const double in =
        LimitedInput(gain * x[t], limit, counts.limited, counts.peak);
    double v = loop::QuantiserInput(in, w, a, M);
    if (loop::RunAway(v)) [[unlikely]] {
      std::fill(w, w + M + 1, 0.0);
      v = in;
      ++counts.restarts;
    }
    double u;
    out[t] = loop::Decide(v, u);
    loop::Advance(w, u, b, M);
  }
}

using FixedLoop = void (*)(const double*, uint8_t*, std::size_t, double,
                           double, const double*, const double*, double*,
                           Counts&);

template <uint32_t... Ms>
constexpr std::array<FixedLoop, sizeof...(Ms)> MakeLoops(
    std::integer_sequence<uint32_t, Ms...>) {
  return {&ModulateFixed<Ms>...};
}

// Orders with a register-resident loop: 0 ... 16.
constexpr auto kFixedLoops =
    MakeLoops(std::make_integer_sequence<uint32_t, 17>{});

}  // namespace

NoiseShaper::NoiseShaper(const NoiseShapingCoeffs& coeffs, double gain,
                         std::size_t historyCapacity)
    : order_(coeffs.order), gain_(gain), limit_(coeffs.limit),
      a_(coeffs.order), b_(coeffs.order),
      w_(std::max(historyCapacity, std::size_t(coeffs.order) + 1), 0.0) {
  for (uint32_t i = 0; i < order_; ++i) {
    a_[i] = coeffs.n[i] - coeffs.d[i];
    b_[i] = coeffs.d[i];
  }
}

void NoiseShaper::Modulate(const double* x, uint8_t* out, std::size_t count) {
  Counts counts{limited_, peak_, restarts_};
  if (order_ < kFixedLoops.size())
    kFixedLoops[order_](x, out, count, gain_, limit_, a_.data(), b_.data(),
                        w_.data(), counts);
  else
    ModulateAnyOrder(x, out, count, gain_, limit_, order_, a_.data(),
                     b_.data(), w_.data(), counts);
  limited_ = counts.limited;
  peak_ = counts.peak;
  restarts_ = counts.restarts;
}

}  // namespace tolvane
