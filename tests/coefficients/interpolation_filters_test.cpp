// The shipped interpolation filters, read by the engine's own loaders, meet
// their design figures: FIR (high-precision path) and IIR (low-precision
// path), both 2x interpolation low-passes.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "coefficients/filter_checks.h"
#include "engine/dsp/coefficient_files.h"

namespace tolvane {
namespace {

using testing::BandExtremes;
using testing::Db;
using testing::IirResponse;

const std::string kDir = TOLVANE_COEFFICIENTS_DIR;

// Pass band to 0.4535 of the source rate, stop band from 0.5 of it; the
// filters run at twice the source rate.
constexpr double kPassEdge = 0.4535 / 2.0;  // of the filter's own rate
constexpr double kStopEdge = 0.5 / 2.0;

TEST(InterpolationFir, ShapeAndUnityGain) {
  FirTaps taps;
  ASSERT_TRUE(LoadFirTaps(kDir + "/FIRFilter.dat", taps).ok());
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
  ASSERT_TRUE(LoadFirTaps(kDir + "/FIRFilter.dat", taps).ok());
  const int n = 1 << 21;  // thousands of points per lobe of a 479-tap filter
  std::vector<double> in(n, 0.0);
  std::copy(taps.h.begin(), taps.h.end(), in.begin());
  std::vector<std::complex<double>> out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                        FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  BandExtremes band;
  for (int k = 0; k <= n / 2; ++k) band.Add(double(k) / n, Db(std::abs(out[k])), kPassEdge, kStopEdge);
  EXPECT_LE(band.passMax, 1e-6);
  EXPECT_GE(band.passMin, -1e-6);
  EXPECT_LE(band.stopMax, -200.0);
}

TEST(InterpolationIir, PolesInsideAndUnityDcGain) {
  std::vector<IirSection> sections;
  ASSERT_TRUE(LoadIirSections(kDir + "/IIRFilter.dat", sections).ok());
  ASSERT_FALSE(sections.empty());
  testing::ExpectPolesInsideAndUnityDc(sections);
  testing::ExpectStepSettlesAndImpulseDies(sections, 40000);
}

TEST(InterpolationIir, PassAndStopBand) {
  std::vector<IirSection> sections;
  ASSERT_TRUE(LoadIirSections(kDir + "/IIRFilter.dat", sections).ok());
  const int n = 1 << 18;
  BandExtremes band;
  for (int k = 0; k < n; ++k) {
    const double f = 0.5 * k / n;  // of the filter's own rate
    band.Add(f, Db(std::abs(IirResponse(sections, 2.0 * M_PI * f))), kPassEdge, kStopEdge);
  }
  EXPECT_LE(band.passMax, 0.01);
  EXPECT_GE(band.passMin, -0.01);
  EXPECT_LE(band.stopMax, -120.0);
}

TEST(InterpolationIir, PhaseEqualisedSquareWaveStaysNearFullScale) {
  // A full-scale 1 kHz square through three doubling stages. The elliptic
  // sections alone disperse its edges to a peak of 1.57 (0.78 at the
  // modulator, past what the one-bit loop can hold on a long plateau); the
  // all-pass sections after them bring it to 1.28.
  std::vector<IirSection> sections;
  ASSERT_TRUE(LoadIirSections(kDir + "/IIRFilter.dat", sections).ok());
  std::vector<double> x(8000);
  for (size_t t = 0; t < x.size(); ++t) x[t] = std::fmod(t * 1000.0 / 44100.0, 1.0) < 0.5 ? 1.0 : -1.0;
  for (int stage = 0; stage < 3; ++stage) x = testing::DoubledThrough(sections, x);
  const double peak = testing::Peak(x);
  EXPECT_GT(peak, 1.0);  // the band-limited edges do overshoot
  EXPECT_LT(peak, 1.35);
}

}  // namespace
}  // namespace tolvane
