#include "engine/dsp/section_cascade.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <utility>

#include "engine/dsp/section_cascade_lanes.h"
#include "engine/job/channel_run.h"

namespace tolvane {
namespace {

// The frequency of the source at which the low-precision path's delay is
// compensated exactly.
constexpr double kAlignmentHz = 1000.0;

// One section's two formulas, in their order of operations.
inline double Section(const double* c, SectionState& st, double x) {
  const double t = (c[0] * x - c[1] * st.w1) - c[2] * st.w2;
  const double y = (c[3] * t + c[4] * st.w1) + c[5] * st.w2;
  st.w2 = st.w1;
  st.w1 = t;
  return y;
}

// The cascade for a fixed section count, skewed: at step n section s works
// on sample n - s, taking what section s-1 produced at step n-1. The Q
// recursions of a step do not depend on one another, so they run side by
// side instead of each sample waiting for the whole cascade; each section
// still sees its own samples in order with its own state, so every value
// is the one the sample-by-sample cascade computes.
template <std::size_t Q>
void CascadeFixed(double* x, std::size_t count, const IirSection* sections,
                  SectionState* states) {
  double c[Q][6];
  SectionState st[Q];
  double carry[Q];  // carry[s]: output of section s at the previous step
  for (std::size_t s = 0; s < Q; ++s) {
    std::copy(sections[s].c, sections[s].c + 6, c[s]);
    st[s] = states[s];
  }
  const std::size_t steps = count + Q - 1;
  const std::size_t fullFrom = Q - 1, fullTo = count;  // every section busy
  for (std::size_t n = 0; n < steps; ++n) {
    if (n >= fullFrom && n < fullTo) {
#pragma GCC unroll 16
      for (std::size_t s = Q - 1; s >= 1; --s)
        carry[s] = Section(c[s], st[s], carry[s - 1]);
      carry[0] = Section(c[0], st[0], x[n]);
      x[n - (Q - 1)] = carry[Q - 1];
      continue;
    }
    // Filling and draining: only sections lo ... hi have a sample.
    const std::size_t lo = n >= count ? n - count + 1 : 0;
    const std::size_t hi = std::min(n, Q - 1);
    for (std::size_t s = hi + 1; s-- > lo;)
      carry[s] = Section(c[s], st[s], s == 0 ? x[n] : carry[s - 1]);
    if (hi == Q - 1 && lo <= Q - 1) x[n - (Q - 1)] = carry[Q - 1];
  }
  for (std::size_t s = 0; s < Q; ++s) states[s] = st[s];
}

// Any section count: sample by sample through the whole cascade.
void CascadeAnyCount(double* x, std::size_t count, const IirSection* sections,
                     SectionState* states, std::size_t Q) {
  for (std::size_t i = 0; i < count; ++i) {
    double v = x[i];
    for (std::size_t s = 0; s < Q; ++s) v = Section(sections[s].c, states[s], v);
    x[i] = v;
  }
}

template <std::size_t... Qs>
constexpr std::array<CascadeLoop, sizeof...(Qs)> MakeCascades(
    std::index_sequence<Qs...>) {
  return {&CascadeFixed<Qs + 1>...};
}

// Section counts 1 ... 16 have a skewed loop.
constexpr auto kCascades = MakeCascades(std::make_index_sequence<16>{});

// A zero after each of the first L values of a, in place, from the end.
// Four values are read before their eight places are written: those lie
// at or above the values still to be read, so the loop need not wait on
// each store before the next load.
__attribute__((target("prfchw"))) void StuffZeros(double* a, uint64_t L) {
  uint64_t j = L;
  while (j >= 4) {
    j -= 4;
    if (2 * j >= 256) __builtin_prefetch(a + 2 * j - 256, 1, 3);
    const double v0 = a[j], v1 = a[j + 1], v2 = a[j + 2], v3 = a[j + 3];
    double* out = a + 2 * j;
    out[0] = v0;
    out[1] = 0.0;
    out[2] = v1;
    out[3] = 0.0;
    out[4] = v2;
    out[5] = 0.0;
    out[6] = v3;
    out[7] = 0.0;
  }
  while (j-- > 0) {
    a[2 * j + 1] = 0.0;
    a[2 * j] = a[j];
  }
}

}  // namespace

void RunCascade(double* x, std::size_t count, const IirSection* sections,
                SectionState* states, std::size_t Q, CascadeLoopKind kind) {
  if (Q == 0) return;
  if (kind == CascadeLoopKind::Plain) return CascadeAnyCount(x, count, sections, states, Q);
  const CascadeLoop lanes = kind == CascadeLoopKind::Best ? LanesCascadeLoop(Q) : nullptr;
  if (lanes)
    lanes(x, count, sections, states);
  else if (Q <= kCascades.size())
    kCascades[Q - 1](x, count, sections, states);
  else
    CascadeAnyCount(x, count, sections, states, Q);
}

void FilterThroughSections(double* x, std::size_t count,
                           const std::vector<IirSection>& sections,
                           std::vector<SectionState>& states, CascadeLoopKind loop) {
  states.resize(sections.size());
  RunCascade(x, count, sections.data(), states.data(), sections.size(), loop);
}

void RunDoublingStages(double* a, uint64_t in, uint32_t first, uint32_t last,
                       const StageSections& sections,
                       std::vector<std::vector<SectionState>>& states,
                       CascadeLoopKind loop) {
  uint64_t L = in << first;
  for (uint32_t G = first; G < last; ++G) {
    StuffZeros(a, L);
    RunCascade(a, 2 * L, sections[G].data(), states[G].data(), sections[G].size(), loop);
    L *= 2;
  }
}

uint64_t LowPrecisionDelay(const std::vector<IirSection>& sections, uint32_t ratio,
                           uint32_t sourceRate) {
  return LowPrecisionDelay(StageSections(StageCount(ratio), sections), ratio, sourceRate);
}

uint64_t LowPrecisionDelay(const StageSections& sections, uint32_t ratio,
                           uint32_t sourceRate) {
  const uint32_t stages = StageCount(ratio);
  if (ratio <= 1 || sourceRate == 0 || sections.size() < stages) return 0;
  // Each section is c0 (c3 + c4 z^-1 + c5 z^-2) / (1 + c1 z^-1 + c2 z^-2).
  auto response = [](const std::vector<IirSection>& cascade, double w) {
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    std::complex<double> h = 1.0;
    for (const IirSection& s : cascade) {
      const double* c = s.c;
      h *= c[0] * (c[3] + c[4] * z1 + c[5] * z2) / (1.0 + c[1] * z1 + c[2] * z2);
    }
    return h;
  };
  // Stage G runs at 2^(G+1) x the source rate and its delay (in its own
  // samples) counts 2^(L-1-G) times at the DSD rate. The delay taken is the
  // phase delay a 1 kHz tone of the source meets, its phase unwrapped from
  // DC so a sign of the cascade's gain does not count.
  double total = 0.0;
  for (uint32_t G = 0; G < stages; ++G) {
    if (sections[G].empty()) continue;
    const double w = 2.0 * M_PI * kAlignmentHz / (double(sourceRate) * double(1u << (G + 1)));
    constexpr int kSteps = 256;
    double phase = 0.0;
    std::complex<double> previous = response(sections[G], 0.0);
    for (int i = 1; i <= kSteps; ++i) {
      const std::complex<double> h = response(sections[G], w * i / kSteps);
      phase += std::arg(h / previous);
      previous = h;
    }
    total += (-phase / w) * double(1u << (stages - 1 - G));
  }
  if (!(total > 0.0) || total > 1e15) return 0;
  return uint64_t(std::llround(total));
}

}  // namespace tolvane
