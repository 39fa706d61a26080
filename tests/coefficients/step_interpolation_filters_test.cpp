// The shipped per-step interpolation filters FIRFilter_<k>.dat and
// IIRFilter_<k>.dat (steps k = 2..11), read by the engine's own loaders,
// meet their design figures, and the chain they make with the common files
// at step 1 keeps the common files' pass-band figures.
//
// Step k zero-stuffs from 2^(k-1) to 2^k times the source rate. Its pass
// band runs to 0.4535 of the source rate, its stop band from its first
// image (input rate minus the pass edge). Step 2 covers more: the FIR's
// stop band starts at the image of the source's Nyquist frequency, the
// IIR's at the source rate, as the common file's does.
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
constexpr int kFirstStep = 2;
constexpr int kLastStep = 11;
constexpr double kPassOfSource = 0.4535;

std::string StepFile(const char* base, int k) {
  return kDir + "/" + base + "_" + std::to_string(k) + ".dat";
}

// FIR pass-band edge, of the source rate: step 2 takes the whole source
// band, so that the images of what passes step 1's transition band fall in
// its stop band.
double FirPassOfSource(int k) { return k == 2 ? 0.5 : kPassOfSource; }

// Stop-band attenuation each step was designed for (dB).
double FirAttenuation(int k) { return k == 2 ? 220.0 : 200.0; }
double IirAttenuation(int k) { return k == 2 ? 220.0 : k == 3 ? 180.0 : 140.0; }

FirTaps LoadFir(const std::string& path) {
  FirTaps taps;
  EXPECT_TRUE(LoadFirTaps(path, taps).ok()) << path;
  return taps;
}

std::vector<IirSection> LoadIir(const std::string& path) {
  std::vector<IirSection> sections;
  EXPECT_TRUE(LoadIirSections(path, sections).ok()) << path;
  return sections;
}

// Zero-phase amplitude of a symmetric FIR at omega (radians per sample).
double FirAmplitude(const std::vector<double>& h, double omega) {
  const size_t c = h.size() / 2;
  double a = h[c];
  for (size_t m = 1; m <= c; ++m) a += 2.0 * h[c + m] * std::cos(double(m) * omega);
  return a;
}

// The gain of steps 1..11 in cascade over the pass band, 0..0.4535 of the
// source rate; stepDb(k, omega) is step k's gain in dB at omega radians per
// sample of its own output rate.
struct ChainRange {
  double min = 1e9, max = -1e9;
};
template <class StepDb>
ChainRange ChainPassBand(StepDb stepDb) {
  ChainRange range;
  for (int i = 0; i <= 4000; ++i) {
    const double f = kPassOfSource * i / 4000.0;  // of the source rate
    double db = 0.0;
    for (int k = 1; k <= kLastStep; ++k) db += stepDb(k, 2.0 * M_PI * f / std::ldexp(1.0, k));
    range.max = std::max(range.max, db);
    range.min = std::min(range.min, db);
  }
  return range;
}

TEST(StepInterpolationFir, HalfBandShapeAndUnityGainPerPhase) {
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("FIRFilter_" + std::to_string(k));
    const FirTaps taps = LoadFir(StepFile("FIRFilter", k));
    const std::vector<double>& h = taps.h;
    const size_t j = h.size();
    ASSERT_EQ(j, taps.count);
    // 4n - 1 taps: odd (linear phase, the engine's block sizes), the centre
    // at an odd index so that the outer taps are not zero.
    ASSERT_EQ(j % 4, 3u);
    const size_t c = j / 2;
    for (size_t i = 0; i < j; ++i) ASSERT_EQ(h[i], h[j - 1 - i]) << "not symmetric at tap " << i;
    EXPECT_EQ(h[c], 0.5);
    for (size_t d = 2; d <= c; d += 2) EXPECT_EQ(h[c + d], 0.0) << "tap " << c + d;
    for (size_t d = 1; d <= c; d += 2) EXPECT_NE(h[c + d], 0.0) << "tap " << c + d;
    // Each polyphase branch, times the step's factor 2, passes DC at 1.
    long double even = 0.0L, all = 0.0L;
    for (size_t i = 0; i < j; ++i) {
      all += h[i];
      if (i % 2 == 0) even += h[i];
    }
    EXPECT_NEAR(double(all), 1.0, 1e-15);
    EXPECT_NEAR(double(even), 0.5, 1e-16);
  }
}

TEST(StepInterpolationFir, PassAndStopBandByFft) {
  const int n = 1 << 18;  // thousands of points per lobe of a 47-tap filter
  std::vector<double> in(n);
  std::vector<std::complex<double>> out(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(n, in.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                        FFTW_ESTIMATE);
  ASSERT_NE(plan, nullptr);
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("FIRFilter_" + std::to_string(k));
    const FirTaps taps = LoadFir(StepFile("FIRFilter", k));
    std::fill(in.begin(), in.end(), 0.0);
    std::copy(taps.h.begin(), taps.h.end(), in.begin());
    fftw_execute(plan);
    const double passEdge = FirPassOfSource(k) / std::ldexp(1.0, k);  // of the output rate
    BandExtremes band;
    for (int i = 0; i <= n / 2; ++i)
      band.Add(double(i) / n, Db(std::abs(out[i])), passEdge, 0.5 - passEdge);
    // A half-band filter's pass-band error is its stop-band error.
    EXPECT_LE(band.passMax, 1e-8);
    EXPECT_GE(band.passMin, -1e-8);
    EXPECT_LE(band.stopMax, -FirAttenuation(k));
  }
  fftw_destroy_plan(plan);
}

TEST(StepInterpolationFir, ChainKeepsTheCommonPassBand) {
  // Step 1 on FIRFilter.dat, steps 2..11 on their own files: the cascade's
  // pass band 0..0.4535 of the source rate stays within +-1e-6 dB, flat
  // enough for a null test against the source to reach the modulator's noise.
  std::vector<std::vector<double>> step(kLastStep + 1);
  step[1] = LoadFir(kDir + "/FIRFilter.dat").h;
  for (int k = kFirstStep; k <= kLastStep; ++k) step[k] = LoadFir(StepFile("FIRFilter", k)).h;
  for (int k = 1; k <= kLastStep; ++k) ASSERT_FALSE(step[k].empty()) << "step " << k;
  const ChainRange chain = ChainPassBand(
      [&](int k, double omega) { return Db(std::fabs(FirAmplitude(step[k], omega))); });
  EXPECT_LE(chain.max, 1e-6);
  EXPECT_GE(chain.min, -1e-6);
}

TEST(StepInterpolationFir, PolyphaseStepPassesTheInputAndDc) {
  // Run as a 2x interpolator: output 2m from the even taps, 2m+1 from the
  // odd ones, each a dot product in increasing tap order, times 2. The odd
  // outputs are the input samples themselves (only the centre, 0.5, is
  // there); a DC input settles at 1 in both.
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("FIRFilter_" + std::to_string(k));
    const std::vector<double> h = LoadFir(StepFile("FIRFilter", k)).h;
    ASSERT_EQ(h.size() % 4, 3u);
    const size_t span = (h.size() + 1) / 2, delay = (h.size() - 1) / 2;
    std::vector<double> x(200);
    for (size_t m = 0; m < x.size(); ++m) x[m] = std::sin(0.37 * double(m) * double(m)) * 0.9;
    for (size_t m = span; m < x.size(); ++m) {
      double odd = 0.0;
      for (size_t i = 0; 2 * i + 1 < h.size(); ++i) odd = odd + h[2 * i + 1] * x[m - i];
      // Output 2m+1 lies `delay` output samples after input sample
      // (2m + 1 - delay) / 2.
      ASSERT_EQ(odd * 2.0, x[(2 * m + 1 - delay) / 2]) << "output " << 2 * m + 1;
    }
    double evenDc = 0.0;
    for (size_t i = 0; i < span; ++i) evenDc = evenDc + h[2 * i] * 1.0;
    EXPECT_NEAR(evenDc * 2.0, 1.0, 1e-15);
  }
}

TEST(StepInterpolationIir, PolesInsideUnityDcAndSettling) {
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("IIRFilter_" + std::to_string(k));
    const std::vector<IirSection> sections = LoadIir(StepFile("IIRFilter", k));
    ASSERT_FALSE(sections.empty());
    testing::ExpectPolesInsideAndUnityDc(sections);
    testing::ExpectStepSettlesAndImpulseDies(sections, 20000);
  }
}

TEST(StepInterpolationIir, PassAndStopBand) {
  const int n = 1 << 17;
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("IIRFilter_" + std::to_string(k));
    const std::vector<IirSection> sections = LoadIir(StepFile("IIRFilter", k));
    ASSERT_FALSE(sections.empty());
    const double passEdge = kPassOfSource / std::ldexp(1.0, k - 1);  // of Nyquist
    const double stopEdge = k == 2 ? 0.5 : 1.0 - passEdge;
    BandExtremes band;
    for (int i = 0; i <= n; ++i) {
      const double f = double(i) / n;  // of Nyquist
      band.Add(f, Db(std::abs(IirResponse(sections, M_PI * f))), passEdge, stopEdge);
    }
    // Even elliptic orders with DC set to 1: the ripple lies above 0 dB.
    EXPECT_LE(band.passMax, 0.0002 + 1e-9);
    EXPECT_GE(band.passMin, -1e-9);
    EXPECT_LE(band.stopMax, -IirAttenuation(k));
  }
}

TEST(StepInterpolationIir, ChainKeepsTheCommonPassBand) {
  std::vector<std::vector<IirSection>> step(kLastStep + 1);
  step[1] = LoadIir(kDir + "/IIRFilter.dat");
  for (int k = kFirstStep; k <= kLastStep; ++k) step[k] = LoadIir(StepFile("IIRFilter", k));
  for (int k = 1; k <= kLastStep; ++k) ASSERT_FALSE(step[k].empty()) << "step " << k;
  const ChainRange chain = ChainPassBand(
      [&](int k, double omega) { return Db(std::abs(IirResponse(step[k], omega))); });
  EXPECT_LE(chain.max, 0.01);
  EXPECT_GE(chain.min, -0.01);
}

TEST(StepInterpolationIir, SquareWaveThroughTheChainPeaksNoHigherThanTheCommonChain) {
  // A full-scale 1 kHz square to DSD64 (six steps): step 2's all-pass
  // sections flatten the chain's group delay, so the edges overshoot no more
  // than with the common file at every step (1.325 there; 1.45 without
  // the equaliser).
  std::vector<std::vector<IirSection>> step(7);
  step[1] = LoadIir(kDir + "/IIRFilter.dat");
  for (int k = 2; k <= 6; ++k) step[k] = LoadIir(StepFile("IIRFilter", k));
  for (int k = 1; k <= 6; ++k) ASSERT_FALSE(step[k].empty()) << "step " << k;
  std::vector<double> x(882, 0.0);
  for (size_t t = 0; t < 8000; ++t) x.push_back(std::fmod(t * 1000.0 / 44100.0, 1.0) < 0.5 ? 1.0 : -1.0);
  for (int k = 1; k <= 6; ++k) x = testing::DoubledThrough(step[k], x);
  const double peak = testing::Peak(x);
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(peak, 1.325);
}

}  // namespace
}  // namespace tolvane
