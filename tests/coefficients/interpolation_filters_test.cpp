// The shipped interpolation filters, read by the engine's own loaders, meet
// their design figures: FIR (high-precision path) and IIR (low-precision
// path), both 2x interpolation low-passes.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "engine/coefficient_files.h"

namespace tolvane {
namespace {

const std::string kDir = TOLVANE_COEFFICIENTS_DIR;

// Pass band to 0.4535 of the source rate, stop band from 0.5 of it; the
// filters run at twice the source rate.
constexpr double kPassEdge = 0.4535 / 2.0;  // of the filter's own rate
constexpr double kStopEdge = 0.5 / 2.0;

double Db(double magnitude) { return 20.0 * std::log10(magnitude); }

TEST(InterpolationFir, ShapeAndUnityGain) {
  FirTaps taps;
  ASSERT_EQ(LoadFirTaps(kDir + "/FIRFilter.dat", taps), LoadStatus::Ok);
  const size_t j = taps.h.size();
  ASSERT_EQ(j, taps.count);
  EXPECT_EQ(j % 2, 1u) << "block sizes need an odd tap count";
  for (size_t i = 0; i < j / 2; ++i) {
    ASSERT_EQ(taps.h[i], taps.h[j - 1 - i]) << "not symmetric at tap " << i;
  }
  long double sum = 0.0L;
  for (double v : taps.h) sum += v;
  EXPECT_NEAR(double(sum), 1.0, 1e-12);
}

TEST(InterpolationFir, PassAndStopBandByFft) {
  FirTaps taps;
  ASSERT_EQ(LoadFirTaps(kDir + "/FIRFilter.dat", taps), LoadStatus::Ok);
  const int n = 1 << 21;  // thousands of points per lobe of a 383-tap filter
  std::vector<double> in(n, 0.0);
  std::copy(taps.h.begin(), taps.h.end(), in.begin());
  std::vector<std::complex<double>> out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                        FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  double passMax = -1e9, passMin = 1e9, stopMax = -1e9;
  for (int k = 0; k <= n / 2; ++k) {
    const double f = double(k) / n;
    const double db = Db(std::abs(out[k]));
    if (f <= kPassEdge) {
      passMax = std::max(passMax, db);
      passMin = std::min(passMin, db);
    } else if (f >= kStopEdge) {
      stopMax = std::max(stopMax, db);
    }
  }
  EXPECT_LE(passMax, 0.0005);
  EXPECT_GE(passMin, -0.0005);
  EXPECT_LE(stopMax, -200.0);
}

std::complex<double> IirResponse(const std::vector<IirSection>& sections, double omega) {
  const std::complex<double> z1 = std::polar(1.0, -omega);
  std::complex<double> h = 1.0;
  for (const IirSection& s : sections) {
    const double* c = s.c;
    h *= c[0] * (c[3] + c[4] * z1 + c[5] * z1 * z1) / (1.0 + c[1] * z1 + c[2] * z1 * z1);
  }
  return h;
}

TEST(InterpolationIir, PolesInsideAndUnityDcGain) {
  std::vector<IirSection> sections;
  ASSERT_EQ(LoadIirSections(kDir + "/IIRFilter.dat", sections), LoadStatus::Ok);
  ASSERT_FALSE(sections.empty());
  double dc = 1.0;
  for (const IirSection& s : sections) {
    const double* c = s.c;
    // Poles: roots of z^2 + c1 z + c2.
    const std::complex<double> disc = std::sqrt(std::complex<double>(c[1] * c[1] - 4.0 * c[2]));
    for (const std::complex<double> p : {(-c[1] + disc) / 2.0, (-c[1] - disc) / 2.0}) {
      EXPECT_LT(std::abs(p), 0.9999);
    }
    dc *= c[0] * (c[3] + c[4] + c[5]) / (1.0 + c[1] + c[2]);
  }
  EXPECT_NEAR(dc, 1.0, 1e-12);

  // The cascade run exactly as the low-precision stages run it: a step
  // settles at 1 and an impulse dies away.
  std::vector<double> w1(sections.size(), 0.0), w2(sections.size(), 0.0);
  std::vector<double> v1(sections.size(), 0.0), v2(sections.size(), 0.0);
  double step = 0.0, impulse = 0.0;
  for (int i = 0; i < 40000; ++i) {
    double x = 1.0, u = (i == 0) ? 1.0 : 0.0;
    for (size_t s = 0; s < sections.size(); ++s) {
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

TEST(InterpolationIir, PassAndStopBand) {
  std::vector<IirSection> sections;
  ASSERT_EQ(LoadIirSections(kDir + "/IIRFilter.dat", sections), LoadStatus::Ok);
  const int n = 1 << 18;
  double passMax = -1e9, passMin = 1e9, stopMax = -1e9;
  for (int k = 0; k < n; ++k) {
    const double f = 0.5 * k / n;  // of the filter's own rate
    const double db = Db(std::abs(IirResponse(sections, 2.0 * M_PI * f)));
    if (f <= kPassEdge) {
      passMax = std::max(passMax, db);
      passMin = std::min(passMin, db);
    } else if (f >= kStopEdge) {
      stopMax = std::max(stopMax, db);
    }
  }
  EXPECT_LE(passMax, 0.01);
  EXPECT_GE(passMin, -0.01);
  EXPECT_LE(stopMax, -120.0);
}

TEST(InterpolationIir, PhaseEqualisedSquareWaveStaysNearFullScale) {
  // A full-scale 1 kHz square through three doubling stages. The elliptic
  // sections alone disperse its edges to a peak of 1.57 (0.78 at the
  // modulator, past what the one-bit loop can hold on a long plateau); the
  // all-pass sections after them bring it to 1.28.
  std::vector<IirSection> sections;
  ASSERT_EQ(LoadIirSections(kDir + "/IIRFilter.dat", sections), LoadStatus::Ok);
  std::vector<double> x(8000);
  for (size_t t = 0; t < x.size(); ++t) x[t] = std::fmod(t * 1000.0 / 44100.0, 1.0) < 0.5 ? 1.0 : -1.0;
  for (int stage = 0; stage < 3; ++stage) {
    std::vector<double> w1(sections.size(), 0.0), w2(sections.size(), 0.0), y(2 * x.size());
    for (size_t t = 0; t < y.size(); ++t) {
      double v = (t % 2 == 0) ? 2.0 * x[t / 2] : 0.0;
      for (size_t s = 0; s < sections.size(); ++s) {
        const double* c = sections[s].c;
        const double u = (c[0] * v - c[1] * w1[s]) - c[2] * w2[s];
        v = (c[3] * u + c[4] * w1[s]) + c[5] * w2[s];
        w2[s] = w1[s];
        w1[s] = u;
      }
      y[t] = v;
    }
    x.swap(y);
  }
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 1.0);  // the band-limited edges do overshoot
  EXPECT_LT(peak, 1.35);
}

}  // namespace
}  // namespace tolvane
