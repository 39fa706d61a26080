// Properties of the shipped noise-shaping files and the alternatives: they
// load with the engine's reader, fit both paths (order <= 12), describe a
// monic numerator and denominator with every pole inside the unit circle,
// and peak out of band at the gain and limit the README states for them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"

namespace {

using tolvane::LoadNoiseShapingCoeffs;
using tolvane::NoiseShapingCoeffs;

const std::string kDir = TOLVANE_COEFFICIENTS_DIR;
const uint32_t kMultiples[] = {16, 32, 64, 128, 256, 512, 1024, 2048};

// Polynomials in z^-1, coefficient k at delay k: B = 1 - sum n z^-(i+1),
// A = 1 - sum d z^-(i+1).
struct Ntf {
  std::vector<long double> b, a;
};

Ntf ToPolynomials(const NoiseShapingCoeffs& c) {
  Ntf p;
  p.b.assign(c.order + 1, 0.0L);
  p.a.assign(c.order + 1, 0.0L);
  p.b[0] = p.a[0] = 1.0L;
  for (uint32_t i = 0; i < c.order; ++i) {
    p.b[i + 1] = -(long double)c.n[i];
    p.a[i + 1] = -(long double)c.d[i];
  }
  return p;
}

std::complex<long double> Eval(const std::vector<long double>& p, long double w) {
  std::complex<long double> sum = 0, zk = 1, z1 = std::polar(1.0L, -w);
  for (long double c : p) {
    sum += c * zk;
    zk *= z1;
  }
  return sum;
}

long double MaxGain(const Ntf& p) {
  const int points = 1 << 15;
  long double peak = 0;
  for (int k = 0; k <= points; ++k) {
    long double w = std::acos(-1.0L) * k / points;
    peak = std::max(peak, std::abs(Eval(p.b, w) / Eval(p.a, w)));
  }
  return peak;
}

// Schur-Cohn step-down: every root of the monic a lies inside |z| < 1 iff
// every reflection coefficient has magnitude below 1.
bool RootsInsideUnitCircle(std::vector<long double> a, long double* largestReflection) {
  *largestReflection = 0;
  for (size_t m = a.size() - 1; m >= 1; --m) {
    long double k = a[m] / a[0];
    *largestReflection = std::max(*largestReflection, std::fabs(k));
    if (std::fabs(k) >= 1.0L) return false;
    std::vector<long double> next(m);
    for (size_t i = 0; i < m; ++i) next[i] = (a[i] - k * a[m - i]) / (1.0L - k * k);
    a.swap(next);
  }
  return true;
}

struct StatedDesign {
  int order;
  double gain;
  double limit;
};

// "| NoiseShapingCoeff_DSD64.dat | 8 | 1.410 | quiet | 0.603 | 0.570 | ..."
// rows of the README's noise-shaping section (and the alternatives' rows,
// "| alternatives/NAME/..."): file -> order, out-of-band gain, limit.
std::map<std::string, StatedDesign> StatedDesigns() {
  std::ifstream f(kDir + "/README.md");
  std::string line;
  bool inSection = false;
  std::map<std::string, StatedDesign> out;
  while (std::getline(f, line)) {
    if (line.find("<!-- section:noise-shaping -->") != std::string::npos) inSection = true;
    if (line.find("<!-- /section:noise-shaping -->") != std::string::npos) inSection = false;
    if (!inSection) continue;
    if (line.rfind("| NoiseShapingCoeff", 0) != 0 && line.rfind("| alternatives/", 0) != 0) continue;
    std::stringstream ss(line);
    std::string cell;
    std::vector<std::string> cells;
    while (std::getline(ss, cell, '|')) cells.push_back(cell);
    // cells[0] is empty (before the first bar)
    if (cells.size() < 7) continue;
    std::string name = cells[1];
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    out[name] = {std::atoi(cells[2].c_str()), std::atof(cells[3].c_str()), std::atof(cells[6].c_str())};
  }
  return out;
}

std::vector<std::string> ShippedFiles() {
  std::vector<std::string> files = {"NoiseShapingCoeff.dat",
                                    "alternatives/dsd64-max-snr/NoiseShapingCoeff_DSD64.dat",
                                    "alternatives/dsd64-wide-range/NoiseShapingCoeff_DSD64.dat",
                                    "alternatives/dsd128-max-snr/NoiseShapingCoeff_DSD128.dat"};
  for (uint32_t m : kMultiples) files.push_back(tolvane::PerRateNoiseShapingFileName(m));
  return files;
}

TEST(ShippedNoiseShaping, EveryFileLoadsFitsBothPathsAndIsStableAsStated) {
  auto stated = StatedDesigns();
  for (const std::string& name : ShippedFiles()) {
    SCOPED_TRACE(name);
    NoiseShapingCoeffs c;
    ASSERT_TRUE(LoadNoiseShapingCoeffs(kDir + "/" + name, c).ok());
    EXPECT_GE(c.order, 1u);
    EXPECT_LE(c.order, 12u);  // the low-precision path holds 13 history values
    ASSERT_EQ(c.n.size(), c.order);
    ASSERT_EQ(c.d.size(), c.order);

    Ntf p = ToPolynomials(c);
    // Monic numerator and denominator: the loop realises 1 - N and 1 - D, so
    // the quantisation error reaches the output undelayed with weight 1.
    EXPECT_EQ(p.b[0], 1.0L);
    EXPECT_EQ(p.a[0], 1.0L);

    long double reflection;
    EXPECT_TRUE(RootsInsideUnitCircle(p.a, &reflection)) << "largest reflection " << (double)reflection;

    // Noise shaping pushes the error out of band: the DC gain is small even
    // for the even-order designs, which have no zero at DC.
    EXPECT_LT(std::abs(Eval(p.b, 0) / Eval(p.a, 0)), 0.02L);

    auto it = stated.find(name);
    ASSERT_NE(it, stated.end()) << "no README row for " << name;
    EXPECT_EQ(int(c.order), it->second.order);
    EXPECT_NEAR(double(MaxGain(p)), it->second.gain, 0.005);
    EXPECT_EQ(c.limit, it->second.limit);
  }
}

TEST(ShippedNoiseShaping, CommonFileIsTheDsd64Design) {
  NoiseShapingCoeffs common, dsd64;
  ASSERT_TRUE(LoadNoiseShapingCoeffs(kDir + "/NoiseShapingCoeff.dat", common).ok());
  ASSERT_TRUE(LoadNoiseShapingCoeffs(kDir + "/" + tolvane::PerRateNoiseShapingFileName(64), dsd64).ok());
  EXPECT_EQ(common.order, dsd64.order);
  EXPECT_EQ(common.n, dsd64.n);
  EXPECT_EQ(common.d, dsd64.d);
  EXPECT_EQ(common.limit, dsd64.limit);
}

// Each design puts its zeros in its own rate's audio band: the in-band gain
// at 20 kHz is deep for the rate the file is made for.
TEST(ShippedNoiseShaping, ZerosSitInTheRatesAudioBand) {
  for (uint32_t m : kMultiples) {
    SCOPED_TRACE(m);
    NoiseShapingCoeffs c;
    ASSERT_TRUE(LoadNoiseShapingCoeffs(kDir + "/" + tolvane::PerRateNoiseShapingFileName(m), c).ok());
    Ntf p = ToPolynomials(c);
    const long double fs = 44100.0L * m;
    long double worst = 0;
    for (int k = 1; k <= 200; ++k) {
      long double f = 20000.0L * k / 200;
      long double w = 2 * std::acos(-1.0L) * f / fs;
      worst = std::max(worst, std::abs(Eval(p.b, w) / Eval(p.a, w)));
    }
    // DSD16 has the least room (about -30 dB at the band edge); the others far more.
    EXPECT_LT(20 * std::log10((double)worst), m == 16 ? -20.0 : -50.0);
  }
}

}  // namespace
