// The vector loops of the interpolation stages, apart because they are one
// instruction set's: each computes every value with exactly the scalar
// loop's operations in the same order (AVX2 only, no FMA, so no product is
// fused into its sum), and the stages fall back to the scalar loops where
// the processor lacks AVX2.
#include "engine/dsp/interpolation_stage.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace tolvane {
namespace {

// Outputs p + q of both phases, lane by lane, for four vectors of four
// outputs at once (U = 4) or one (U = 1): lane q computes output p + q with
// exactly the scalar sum's operations (AVX2 only, no FMA). Each sum is a
// chain of dependent additions; the 2U sums of a group are independent, so
// they run side by side instead of each waiting for the adder's latency.
template <int U>
__attribute__((target("avx2"), always_inline)) inline void DirectGroupAvx2(
    const InterpolationStage& s, const double* at, double* out) {
  const std::size_t ne = s.evenTap.size(), no = s.oddTap.size();
  const double* const et = s.evenTap.data();
  const double* const ot = s.oddTap.data();
  const uint32_t* const eb = s.evenBack.data();
  const uint32_t* const ob = s.oddBack.data();
  __m256d even[U], odd[U];
  {
    const __m256d t = _mm256_set1_pd(et[0]);
    const double* q = at - eb[0];
    for (int u = 0; u < U; ++u) even[u] = _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u));
  }
  for (std::size_t k = 1; k < ne; ++k) {
    const __m256d t = _mm256_set1_pd(et[k]);
    const double* q = at - eb[k];
    for (int u = 0; u < U; ++u)
      even[u] = _mm256_add_pd(even[u], _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u)));
  }
  {
    const __m256d t = _mm256_set1_pd(ot[0]);
    const double* q = at - ob[0];
    for (int u = 0; u < U; ++u) odd[u] = _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u));
  }
  for (std::size_t k = 1; k < no; ++k) {
    const __m256d t = _mm256_set1_pd(ot[k]);
    const double* q = at - ob[k];
    for (int u = 0; u < U; ++u)
      odd[u] = _mm256_add_pd(odd[u], _mm256_mul_pd(t, _mm256_loadu_pd(q + 4 * u)));
  }
  for (int u = 0; u < U; ++u) {
    // e0 o0 e1 o1 | e2 o2 e3 o3
    const __m256d lo = _mm256_unpacklo_pd(even[u], odd[u]);  // e0 o0 e2 o2
    const __m256d hi = _mm256_unpackhi_pd(even[u], odd[u]);  // e1 o1 e3 o3
    _mm256_storeu_pd(out + 8 * u, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 8 * u + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
}

}  // namespace

__attribute__((target("avx2"))) void RunDirectAvx2(const InterpolationStage& s,
                                                   const double* x, double* out,
                                                   uint32_t count) {
  uint32_t p = 0;
  for (; p + 16 <= count; p += 16) DirectGroupAvx2<4>(s, x + p, out + 2 * p);
  for (; p + 4 <= count; p += 4) DirectGroupAvx2<1>(s, x + p, out + 2 * p);
  _mm256_zeroupper();  // as in MultiplyByKernelAvx2
  RunDirectPlain(s, x, out, p, count);
}


// The same two bins at a time in 256-bit registers: the products rounded
// one by one as above, then one subtraction (real part) and one addition
// (imaginary part, ai*br + ar*bi: a sum of two terms is the same in either
// order). AVX2 only, no FMA, so no product is fused into its sum.
__attribute__((target("avx2"))) void MultiplyByKernelAvx2(
    fftw_complex* product, const fftw_complex* kernel, uint32_t bins) {
  uint32_t m = 0;
  for (; m + 2 <= bins; m += 2) {
    const __m256d p = _mm256_loadu_pd(&product[m][0]);  // ar ai ar ai
    const __m256d k = _mm256_loadu_pd(&kernel[m][0]);   // br bi br bi
    const __m256d re = _mm256_mul_pd(p, _mm256_movedup_pd(k));  // ar*br ai*br
    const __m256d im = _mm256_mul_pd(_mm256_permute_pd(p, 0x5),
                                     _mm256_permute_pd(k, 0xF));  // ai*bi ar*bi
    _mm256_storeu_pd(&product[m][0], _mm256_addsub_pd(re, im));
  }
  // The plain code after it is not VEX-encoded: with the upper halves of
  // the registers left dirty, every SSE instruction on this thread
  // afterwards (the modulator's included) waits on them. The compiler
  // leaves this out before a tail call.
  _mm256_zeroupper();
  MultiplyByKernelPlain(product + m, kernel + m, bins - m);
}

}  // namespace tolvane

#endif
