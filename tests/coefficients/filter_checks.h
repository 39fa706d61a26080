// Measurements the interpolation-filter tests make on the common and the
// per-step files alike: responses in dB, the poles and DC gain of an IIR
// cascade, and the cascade run exactly as the low-precision stages run it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/coefficient_files.h"

namespace tolvane::testing {

inline double Db(double magnitude) { return 20.0 * std::log10(magnitude); }

inline std::complex<double> IirResponse(const std::vector<IirSection>& sections, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  std::complex<double> h = 1.0;
  for (const IirSection& s : sections) {
    const double* c = s.c;
    h *= c[0] * (c[3] + c[4] * z1 + c[5] * z1 * z1) / (1.0 + c[1] * z1 + c[2] * z1 * z1);
  }
  return h;
}

// Every pole (root of z^2 + c1 z + c2) inside 0.9999, the DC gain 1.
inline void ExpectPolesInsideAndUnityDc(const std::vector<IirSection>& sections) {
  double dc = 1.0;
  for (const IirSection& s : sections) {
    const double* c = s.c;
    const std::complex<double> disc = std::sqrt(std::complex<double>(c[1] * c[1] - 4.0 * c[2]));
    for (const std::complex<double> p : {(-c[1] + disc) / 2.0, (-c[1] - disc) / 2.0})
      EXPECT_LT(std::abs(p), 0.9999);
    dc *= c[0] * (c[3] + c[4] + c[5]) / (1.0 + c[1] + c[2]);
  }
  EXPECT_NEAR(dc, 1.0, 1e-12);
}

// A unit step and an impulse through the cascade for `samples` samples:
// the step must settle at 1, the impulse die away.
inline void ExpectStepSettlesAndImpulseDies(const std::vector<IirSection>& sections,
                                            int samples) {
  const size_t q = sections.size();
  std::vector<double> w1(q, 0.0), w2(q, 0.0), v1(q, 0.0), v2(q, 0.0);
  double step = 0.0, impulse = 0.0;
  for (int i = 0; i < samples; ++i) {
    double x = 1.0, u = (i == 0) ? 1.0 : 0.0;
    for (size_t s = 0; s < q; ++s) {
      const double* c = sections[s].c;
      const double t = (c[0] * x - c[1] * w1[s]) - c[2] * w2[s];
      x = (c[3] * t + c[4] * w1[s]) + c[5] * w2[s];
      w2[s] = w1[s];
      w1[s] = t;
      const double r = (c[0] * u - c[1] * v1[s]) - c[2] * v2[s];
      u = (c[3] * r + c[4] * v1[s]) + c[5] * v2[s];
      v2[s] = v1[s];
      v1[s] = r;
    }
    step = x;
    impulse = u;
  }
  EXPECT_NEAR(step, 1.0, 1e-12);
  EXPECT_LT(std::fabs(impulse), 1e-15);
}

// One doubling stage: x zero-stuffed to twice its rate, times 2, through the
// cascade.
inline std::vector<double> DoubledThrough(const std::vector<IirSection>& sections,
                                          const std::vector<double>& x) {
  std::vector<double> w1(sections.size(), 0.0), w2(sections.size(), 0.0), y(2 * x.size());
  for (size_t t = 0; t < y.size(); ++t) {
    double v = (t % 2 == 0) ? 2.0 * x[t / 2] : 0.0;
    for (size_t i = 0; i < sections.size(); ++i) {
      const double* c = sections[i].c;
      const double u = (c[0] * v - c[1] * w1[i]) - c[2] * w2[i];
      v = (c[3] * u + c[4] * w1[i]) + c[5] * w2[i];
      w2[i] = w1[i];
      w1[i] = u;
    }
    y[t] = v;
  }
  return y;
}

inline double Peak(const std::vector<double>& x) {
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  return peak;
}

// The extremes of a response over its pass band and the highest level in
// its stop band, in dB.
struct BandExtremes {
  double passMax = -1e9, passMin = 1e9, stopMax = -1e9;
  void Add(double f, double db, double passEdge, double stopEdge) {
    if (f <= passEdge) {
      passMax = std::max(passMax, db);
      passMin = std::min(passMin, db);
    } else if (f >= stopEdge) {
      stopMax = std::max(stopMax, db);
    }
  }
};

}  // namespace tolvane::testing
