#include "tools/fir_design.h"

#include <algorithm>
#include <cmath>

namespace tolvane::analysis {
namespace {
constexpr double kPi = 3.14159265358979323846;
}

double BesselI0(double x) {
  // Power series; converges quickly for the arguments windows need (x < 60).
  const double q = 0.25 * x * x;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 1000; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double KaiserBeta(double attenuationDb) { return 0.1102 * (attenuationDb - 8.7); }

int KaiserHalfLength(double attenuationDb, double transition) {
  const double taps = (attenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition);
  return int(std::ceil(taps / 2.0));
}

double KaiserAt(double t, double half, double beta) {
  if (std::fabs(t) > half) return 0.0;
  const double r = t / half;
  // The last beta's I0, kept: callers evaluate one window at many points.
  thread_local double lastBeta = -1.0, lastNorm = 1.0;
  if (beta != lastBeta) {
    lastBeta = beta;
    lastNorm = BesselI0(beta);
  }
  return BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / lastNorm;
}

double KaiserSincAt(double t, double half, double cutoff, double beta) {
  const double w = KaiserAt(t, half, beta);
  if (w == 0.0) return 0.0;
  const double a = 2.0 * kPi * cutoff * t;
  const double sinc = std::fabs(a) < 1e-12 ? 1.0 : std::sin(a) / a;
  return 2.0 * cutoff * sinc * w;
}

std::vector<double> KaiserLowPass(int c, double cutoff, double beta) {
  std::vector<double> h(2 * size_t(c) + 1);
  // Half width c + 1, so the outermost taps are not zero.
  for (int k = -c; k <= c; ++k) h[size_t(k + c)] = KaiserSincAt(double(k), double(c + 1), cutoff, beta);
  // Summed from the outside in, smallest terms first.
  double sum = h[size_t(c)];
  for (int k = c; k >= 1; --k) sum += h[size_t(c - k)] + h[size_t(c + k)];
  for (double& v : h) v /= sum;
  return h;
}

}  // namespace tolvane::analysis
