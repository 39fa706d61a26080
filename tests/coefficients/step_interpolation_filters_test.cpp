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

#include "engine/coefficient_files.h"

namespace tolvane {
namespace {

const std::string kDir = TOLVANE_COEFFICIENTS_DIR;
constexpr int kFirstStep = 2;
constexpr int kLastStep = 11;
constexpr double kPassOfSource = 0.4535;

std::string StepFile(const char* base, int k) {
  return kDir + "/" + base + "_" + std::to_string(k) + ".dat";
}

double Db(double magnitude) { return 20.0 * std::log10(magnitude); }

// FIR pass-band edge, of the source rate: step 2 takes the whole source
// band, so that the images of what passes step 1's transition band fall in
// its stop band.
double FirPassOfSource(int k) { return k == 2 ? 0.5 : kPassOfSource; }

// Stop-band attenuation each step was designed for (dB).
double FirAttenuation(int k) { return k == 2 ? 220.0 : 200.0; }
double IirAttenuation(int k) { return k == 2 ? 220.0 : k == 3 ? 180.0 : 140.0; }

FirTaps LoadFir(const std::string& path) {
  FirTaps taps;
  EXPECT_EQ(LoadFirTaps(path, taps), LoadStatus::Ok) << path;
  return taps;
}

std::vector<IirSection> LoadIir(const std::string& path) {
  std::vector<IirSection> sections;
  EXPECT_EQ(LoadIirSections(path, sections), LoadStatus::Ok) << path;
  return sections;
}

// Zero-phase amplitude of a symmetric FIR at omega (radians per sample).
double FirAmplitude(const std::vector<double>& h, double omega) {
  const size_t c = h.size() / 2;
  double a = h[c];
  for (size_t m = 1; m <= c; ++m) a += 2.0 * h[c + m] * std::cos(double(m) * omega);
  return a;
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
    double passMax = -1e9, passMin = 1e9, stopMax = -1e9;
    for (int i = 0; i <= n / 2; ++i) {
      const double f = double(i) / n;
      const double db = Db(std::abs(out[i]));
      if (f <= passEdge) {
        passMax = std::max(passMax, db);
        passMin = std::min(passMin, db);
      } else if (f >= 0.5 - passEdge) {
        stopMax = std::max(stopMax, db);
      }
    }
    // A half-band filter's pass-band error is its stop-band error.
    EXPECT_LE(passMax, 1e-8);
    EXPECT_GE(passMin, -1e-8);
    EXPECT_LE(stopMax, -FirAttenuation(k));
  }
  fftw_destroy_plan(plan);
}

TEST(StepInterpolationFir, ChainKeepsTheCommonPassBand) {
  // Step 1 on FIRFilter.dat, steps 2..11 on their own files: the cascade's
  // pass band 0..0.4535 of the source rate stays within +-0.0005 dB.
  std::vector<std::vector<double>> step(kLastStep + 1);
  step[1] = LoadFir(kDir + "/FIRFilter.dat").h;
  for (int k = kFirstStep; k <= kLastStep; ++k) step[k] = LoadFir(StepFile("FIRFilter", k)).h;
  for (int k = 1; k <= kLastStep; ++k) ASSERT_FALSE(step[k].empty()) << "step " << k;
  double chainMax = -1e9, chainMin = 1e9;
  for (int i = 0; i <= 4000; ++i) {
    const double f = kPassOfSource * i / 4000.0;  // of the source rate
    double db = 0.0;
    for (int k = 1; k <= kLastStep; ++k) db += Db(std::fabs(FirAmplitude(step[k], 2.0 * M_PI * f / std::ldexp(1.0, k))));
    chainMax = std::max(chainMax, db);
    chainMin = std::min(chainMin, db);
  }
  EXPECT_LE(chainMax, 0.0005);
  EXPECT_GE(chainMin, -0.0005);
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
    double dc = 1.0;
    for (const IirSection& s : sections) {
      const double* c = s.c;
      const std::complex<double> disc = std::sqrt(std::complex<double>(c[1] * c[1] - 4.0 * c[2]));
      for (const std::complex<double> p : {(-c[1] + disc) / 2.0, (-c[1] - disc) / 2.0})
        EXPECT_LT(std::abs(p), 0.9999);
      dc *= c[0] * (c[3] + c[4] + c[5]) / (1.0 + c[1] + c[2]);
    }
    EXPECT_NEAR(dc, 1.0, 1e-12);
    // The cascade as the low-precision stages run it: a step settles at 1,
    // an impulse dies away.
    const size_t q = sections.size();
    std::vector<double> w1(q, 0.0), w2(q, 0.0), v1(q, 0.0), v2(q, 0.0);
    double step = 0.0, impulse = 0.0;
    for (int i = 0; i < 20000; ++i) {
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
}

TEST(StepInterpolationIir, PassAndStopBand) {
  const int n = 1 << 17;
  for (int k = kFirstStep; k <= kLastStep; ++k) {
    SCOPED_TRACE("IIRFilter_" + std::to_string(k));
    const std::vector<IirSection> sections = LoadIir(StepFile("IIRFilter", k));
    ASSERT_FALSE(sections.empty());
    const double passEdge = kPassOfSource / std::ldexp(1.0, k - 1);  // of Nyquist
    const double stopEdge = k == 2 ? 0.5 : 1.0 - passEdge;
    double passMax = -1e9, passMin = 1e9, stopMax = -1e9;
    for (int i = 0; i <= n; ++i) {
      const double f = double(i) / n;  // of Nyquist
      const double db = Db(std::abs(IirResponse(sections, M_PI * f)));
      if (f <= passEdge) {
        passMax = std::max(passMax, db);
        passMin = std::min(passMin, db);
      } else if (f >= stopEdge) {
        stopMax = std::max(stopMax, db);
      }
    }
    // Even elliptic orders with DC set to 1: the ripple lies above 0 dB.
    EXPECT_LE(passMax, 0.0002 + 1e-9);
    EXPECT_GE(passMin, -1e-9);
    EXPECT_LE(stopMax, -IirAttenuation(k));
  }
}

TEST(StepInterpolationIir, ChainKeepsTheCommonPassBand) {
  std::vector<std::vector<IirSection>> step(kLastStep + 1);
  step[1] = LoadIir(kDir + "/IIRFilter.dat");
  for (int k = kFirstStep; k <= kLastStep; ++k) step[k] = LoadIir(StepFile("IIRFilter", k));
  for (int k = 1; k <= kLastStep; ++k) ASSERT_FALSE(step[k].empty()) << "step " << k;
  double chainMax = -1e9, chainMin = 1e9;
  for (int i = 0; i <= 4000; ++i) {
    const double f = kPassOfSource * i / 4000.0;  // of the source rate
    double db = 0.0;
    for (int k = 1; k <= kLastStep; ++k) db += Db(std::abs(IirResponse(step[k], 2.0 * M_PI * f / std::ldexp(1.0, k))));
    chainMax = std::max(chainMax, db);
    chainMin = std::min(chainMin, db);
  }
  EXPECT_LE(chainMax, 0.01);
  EXPECT_GE(chainMin, -0.01);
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
  for (int k = 1; k <= 6; ++k) {
    const std::vector<IirSection>& s = step[k];
    std::vector<double> w1(s.size(), 0.0), w2(s.size(), 0.0), y(2 * x.size());
    for (size_t t = 0; t < y.size(); ++t) {
      double v = (t % 2 == 0) ? 2.0 * x[t / 2] : 0.0;
      for (size_t i = 0; i < s.size(); ++i) {
        const double* c = s[i].c;
        const double u = (c[0] * v - c[1] * w1[i]) - c[2] * w2[i];
        v = (c[3] * u + c[4] * w1[i]) + c[5] * w2[i];
        w2[i] = w1[i];
        w1[i] = u;
      }
      y[t] = v;
    }
    x.swap(y);
  }
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  EXPECT_GT(peak, 1.0);
  EXPECT_LT(peak, 1.325);
}

}  // namespace
}  // namespace tolvane
