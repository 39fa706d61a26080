#include "engine/dsp/section_cascade_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tolvane {
namespace {

// The stage's samples are cut into chunks of kChunk; in round r lane s
// filters chunk r - s, reading what lane s-1 wrote for that chunk in round
// r-1. So every section still filters its own samples in order with its
// own state, by the same two formulas lane by lane (vector lanes round
// exactly as scalar operations), while the Q recursions of a round run side
// by side and no round waits for a sample to cross the whole cascade. A
// lane with no sample at a step keeps its state.
using V4 = double __attribute__((vector_size(32)));
using M4 = long long __attribute__((vector_size(32)));
constexpr std::size_t kChunk = 64;

#define TOLVANE_LANES_INLINE inline __attribute__((always_inline))

// Values of chunk j of count values (none outside the chunks).
TOLVANE_LANES_INLINE std::size_t ChunkLength(std::ptrdiff_t j, std::size_t chunks,
                                             std::size_t count) {
  if (j < 0 || std::size_t(j) >= chunks) return 0;
  return std::min(kChunk, count - std::size_t(j) * kChunk);
}

// Q sections in V vectors of four lanes. A buffer row holds one value per
// lane and one spare lane (stride values): lane s reads its input at s and
// writes its output at s + 1, where lane s + 1 reads it in the next round.
template <std::size_t Q>
struct LanesOf {
  static constexpr std::size_t V = (Q + 3) / 4;
  static constexpr std::size_t lanes = 4 * V;
  static constexpr std::size_t stride = lanes + 4;
};

template <std::size_t Q, std::size_t V = LanesOf<Q>::V>
TOLVANE_LANES_INLINE void LoadLanes(V4 (&c)[6][V], V4 (&w1)[V], V4 (&w2)[V],
                                    const IirSection* sections, const SectionState* states) {
  constexpr std::size_t lanes = LanesOf<Q>::lanes;
  alignas(32) double coef[6][lanes] = {};
  alignas(32) double w1s[lanes] = {}, w2s[lanes] = {};
  for (std::size_t s = 0; s < Q; ++s) {
    for (int k = 0; k < 6; ++k) coef[k][s] = sections[s].c[k];
    w1s[s] = states[s].w1;
    w2s[s] = states[s].w2;
  }
  for (std::size_t v = 0; v < V; ++v) {
    for (int k = 0; k < 6; ++k) std::memcpy(&c[k][v], &coef[k][4 * v], 32);
    std::memcpy(&w1[v], &w1s[4 * v], 32);
    std::memcpy(&w2[v], &w2s[4 * v], 32);
  }
}

template <std::size_t Q, std::size_t V = LanesOf<Q>::V>
TOLVANE_LANES_INLINE void StoreLanes(const V4 (&w1)[V], const V4 (&w2)[V],
                                     SectionState* states) {
  constexpr std::size_t lanes = LanesOf<Q>::lanes;
  alignas(32) double w1s[lanes] = {}, w2s[lanes] = {};
  for (std::size_t v = 0; v < V; ++v) {
    std::memcpy(&w1s[4 * v], &w1[v], 32);
    std::memcpy(&w2s[4 * v], &w2[v], 32);
  }
  for (std::size_t s = 0; s < Q; ++s) {
    states[s].w1 = w1s[s];
    states[s].w2 = w2s[s];
  }
}

// Each lane's samples in round r of a cascade over `chunks` chunks of
// count values (lanes past Q take whole chunks); true when every lane has a
// whole chunk.
template <std::size_t Q>
TOLVANE_LANES_INLINE bool RoundLengths(std::size_t r, std::size_t chunks, std::size_t count,
                                       long long* len) {
  bool full = true;
  for (std::size_t s = 0; s < LanesOf<Q>::lanes; ++s) {
    len[s] = s < Q ? (long long)ChunkLength(std::ptrdiff_t(r) - std::ptrdiff_t(s), chunks, count)
                   : (long long)kChunk;
    if (len[s] != (long long)kChunk) full = false;
  }
  return full;
}

// count values of x in place through Q sections, in rounds of chunks as
// described above.
template <std::size_t Q>
TOLVANE_LANES_INLINE void CascadeLanesBody(double* x, std::size_t count,
                                           const IirSection* sections,
                                           SectionState* states) {
  constexpr std::size_t V = LanesOf<Q>::V, lanes = LanesOf<Q>::lanes;
  constexpr std::size_t stride = LanesOf<Q>::stride;
  // Rows start 3 values past a 32-byte boundary, so that the outputs (one
  // lane up) are stored aligned; the inputs are loaded unaligned instead.
  alignas(32) double bufA0[kChunk * stride + 4] = {};
  alignas(32) double bufB0[kChunk * stride + 4] = {};
  double* cur = bufA0 + 3;
  double* next = bufB0 + 3;
  V4 c[6][V], w1[V], w2[V];
  LoadLanes<Q>(c, w1, w2, sections, states);
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  for (std::size_t r = 0; r + 1 < chunks + Q; ++r) {
    alignas(32) long long len[lanes] = {};
    const bool full = RoundLengths<Q>(r, chunks, count, len);
    // Lane Q-1 finishes chunk r - (Q-1).
    const std::ptrdiff_t done = std::ptrdiff_t(r) - std::ptrdiff_t(Q - 1);
    if (full) {
      // Every chunk is whole: lane 0 takes its samples straight from x and
      // lane Q-1's results go straight back (chunk r - (Q-1) is no longer
      // read), without a copy through the buffers.
      const double* fresh = x + r * kChunk;
      double* finished = x + std::size_t(done) * kChunk;
      for (std::size_t i = 0; i < kChunk; ++i) {
        const double* in = cur + i * stride;
        double* out = next + i * stride + 1;
        const double sample = fresh[i];
        for (std::size_t v = 0; v < V; ++v) {
          V4 xin;
          std::memcpy(&xin, in + 4 * v, 32);
          if (v == 0) xin[0] = sample;
          const V4 t = (c[0][v] * xin - c[1][v] * w1[v]) - c[2][v] * w2[v];
          const V4 y = (c[3][v] * t + c[4][v] * w1[v]) + c[5][v] * w2[v];
          w2[v] = w1[v];
          w1[v] = t;
          std::memcpy(out + 4 * v, &y, 32);
          if (v == (Q - 1) / 4) finished[i] = y[(Q - 1) % 4];
        }
      }
      std::swap(cur, next);
      continue;
    }
    // Filling and draining: through the buffers, and a lane without a
    // sample at a step keeps its state.
    const std::size_t inLen = ChunkLength(std::ptrdiff_t(r), chunks, count);
    for (std::size_t i = 0; i < inLen; ++i) cur[i * stride] = x[r * kChunk + i];
    M4 lenv[V];
    for (std::size_t v = 0; v < V; ++v) std::memcpy(&lenv[v], &len[4 * v], 32);
    long long most = 0;
    for (std::size_t s = 0; s < Q; ++s) most = std::max(most, len[s]);
    for (std::size_t i = 0; i < std::size_t(most); ++i) {
      const double* in = cur + i * stride;
      double* out = next + i * stride + 1;
      const M4 iv = M4{} + (long long)i;
      for (std::size_t v = 0; v < V; ++v) {
        V4 xin;
        std::memcpy(&xin, in + 4 * v, 32);
        const V4 t = (c[0][v] * xin - c[1][v] * w1[v]) - c[2][v] * w2[v];
        const V4 y = (c[3][v] * t + c[4][v] * w1[v]) + c[5][v] * w2[v];
        const M4 active = iv < lenv[v];
        w2[v] = active ? w1[v] : w2[v];
        w1[v] = active ? t : w1[v];
        std::memcpy(out + 4 * v, &y, 32);
      }
    }
    const std::size_t doneLen = ChunkLength(done, chunks, count);
    for (std::size_t i = 0; i < doneLen; ++i)
      x[std::size_t(done) * kChunk + i] = next[i * stride + Q];
    std::swap(cur, next);
  }
  StoreLanes<Q>(w1, w2, states);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with 256-bit registers. Only AVX2 proper is enabled, no
// FMA, so no product can be fused into a sum whatever the compiler does.
template <std::size_t Q>
__attribute__((target("avx2"))) void CascadeLanesAvx2(
    double* x, std::size_t count, const IirSection* sections,
    SectionState* states) {
  CascadeLanesBody<Q>(x, count, sections, states);
}

template <std::size_t... Qs>
constexpr std::array<CascadeLoop, sizeof...(Qs)> MakeLanesLoops(
    std::index_sequence<Qs...>) {
  return {&CascadeLanesAvx2<Qs + 1>...};
}
#endif

}  // namespace

// Up to 16 sections in lanes (four vectors) where the processor has AVX2;
// elsewhere (where 256-bit vectors would be split badly) none.
CascadeLoop LanesCascadeLoop(std::size_t Q) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  static constexpr auto loops = MakeLanesLoops(std::make_index_sequence<16>{});
  if (avx2 && Q >= 1 && Q <= loops.size()) return loops[Q - 1];
#else
  (void)Q;
#endif
  return nullptr;
}

}  // namespace tolvane
