#include "tools/alignment.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>

#include "tools/analysis.h"
#include "tools/analyze_texts.h"
#include "tools/fir_design.h"

namespace tolvane::analysis {
namespace {

struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
using RealBuffer = std::unique_ptr<double, FftwFree>;
using ComplexBuffer = std::unique_ptr<fftw_complex, FftwFree>;

size_t NextPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// One real transform size with its buffers and both plans.
class Transform {
 public:
  explicit Transform(size_t n)
      : n_(n),
        real_(static_cast<double*>(fftw_malloc(sizeof(double) * n))),
        spec_(static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)))) {
    std::lock_guard<std::mutex> lock(FftwPlannerMutex());
    forward_ = fftw_plan_dft_r2c_1d(int(n), real_.get(), spec_.get(), FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_c2r_1d(int(n), spec_.get(), real_.get(), FFTW_ESTIMATE);
  }
  ~Transform() {
    std::lock_guard<std::mutex> lock(FftwPlannerMutex());
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
  }
  size_t Size() const { return n_; }
  size_t Bins() const { return n_ / 2 + 1; }
  double* Real() { return real_.get(); }
  fftw_complex* Spec() { return spec_.get(); }
  void Forward() { fftw_execute(forward_); }
  void Backward() { fftw_execute(backward_); }

 private:
  size_t n_;
  RealBuffer real_;
  ComplexBuffer spec_;
  fftw_plan forward_, backward_;
};

// A signal known on [lo, lo + size), zero elsewhere.
struct Span {
  const double* data;
  int64_t lo;
  int64_t size;
  double At(int64_t i) const { return (i >= lo && i < lo + size) ? data[i - lo] : 0.0; }
};

// Copies s(first .. first + n) into dst, zeros where s is not known.
void Fill(const Span& s, int64_t first, size_t n, double* dst) {
  for (size_t q = 0; q < n; ++q) dst[q] = s.At(first + int64_t(q));
}

// out[n] = sum_t taps[t] in(n + centre - t) for n in [n0, n1): the FIR with
// tap index centre at lag 0, by overlap-save. Several filters of one length
// share the input's transforms.
void Convolve(const std::vector<const std::vector<double>*>& filters, int64_t centre, const Span& in,
              int64_t n0, int64_t n1, const std::vector<double*>& outs) {
  const size_t lf = filters[0]->size();
  const size_t p = NextPow2(std::max<size_t>(4 * lf, 8192));
  const size_t block = p - lf + 1;
  Transform t(p);
  std::vector<std::vector<std::complex<double>>> specs;
  for (const std::vector<double>* f : filters) {
    std::fill(t.Real(), t.Real() + p, 0.0);
    std::copy(f->begin(), f->end(), t.Real());
    t.Forward();
    std::vector<std::complex<double>> s(t.Bins());
    for (size_t k = 0; k < t.Bins(); ++k) s[k] = {t.Spec()[k][0] / double(p), t.Spec()[k][1] / double(p)};
    specs.push_back(std::move(s));
  }
  std::vector<std::complex<double>> input(t.Bins());
  for (int64_t s = n0; s < n1; s += int64_t(block)) {
    const size_t count = size_t(std::min<int64_t>(int64_t(block), n1 - s));
    Fill(in, s + centre - int64_t(lf - 1), p, t.Real());
    t.Forward();
    for (size_t k = 0; k < t.Bins(); ++k) input[k] = {t.Spec()[k][0], t.Spec()[k][1]};
    for (size_t f = 0; f < filters.size(); ++f) {
      for (size_t k = 0; k < t.Bins(); ++k) {
        const std::complex<double> v = input[k] * specs[f][k];
        t.Spec()[k][0] = v.real();
        t.Spec()[k][1] = v.imag();
      }
      t.Backward();
      std::copy(t.Real() + (lf - 1), t.Real() + (lf - 1) + count, outs[f] + (s - n0));
    }
  }
}

// c[k + maxLag] = sum_{n in [n0, n1)} a(n) b(n + k), k = -maxLag..maxLag.
std::vector<double> Correlate(const Span& a, int64_t n0, int64_t n1, const Span& b, int64_t maxLag) {
  const size_t lags = size_t(2 * maxLag + 1);
  const size_t p = NextPow2(std::max<size_t>(4 * lags, 8192));
  const size_t block = p - (lags - 1);
  Transform t(p);
  std::vector<std::complex<double>> as(t.Bins());
  std::vector<double> c(lags, 0.0);
  for (int64_t s = n0; s < n1; s += int64_t(block)) {
    const size_t count = size_t(std::min<int64_t>(int64_t(block), n1 - s));
    std::fill(t.Real(), t.Real() + p, 0.0);
    Fill(a, s, count, t.Real());
    t.Forward();
    for (size_t k = 0; k < t.Bins(); ++k) as[k] = {t.Spec()[k][0], t.Spec()[k][1]};
    std::fill(t.Real(), t.Real() + p, 0.0);
    Fill(b, s - maxLag, count + lags - 1, t.Real());
    t.Forward();
    for (size_t k = 0; k < t.Bins(); ++k) {
      const std::complex<double> v = std::conj(as[k]) * std::complex<double>(t.Spec()[k][0], t.Spec()[k][1]);
      t.Spec()[k][0] = v.real();
      t.Spec()[k][1] = v.imag();
    }
    t.Backward();
    for (size_t k = 0; k < lags; ++k) c[k] += t.Real()[k] / double(p);
  }
  return c;
}

// The audio band's upper edge: a Kaiser low-pass, flat to 19.6 kHz, 200 dB
// from 20 kHz, 16.7 ms to each side at any rate.
std::vector<double> BandLowPass(double rate, int& centre) {
  centre = KaiserHalfLength(200.0, (kBandStopHz - kBandPassHz) / rate);
  return KaiserLowPass(centre, 0.5 * (kBandPassHz + kBandStopHz) / rate, KaiserBeta(200.0));
}

// For the delay and gain: flat to 16 kHz, 200 dB from 20 kHz, 3.3 ms to each
// side, so the file's cut edges reach in only that far.
std::vector<double> AlignLowPass(double rate, int& centre) {
  centre = KaiserHalfLength(200.0, (kBandStopHz - 16000.0) / rate);
  return KaiserLowPass(centre, 0.5 * (16000.0 + kBandStopHz) / rate, KaiserBeta(200.0));
}

// Its lower edge, taken from the error alone: the part of a low-pass
// (5/20 Hz, 140 dB) to subtract.
std::vector<double> BandHighCut(double rate, int& centre) {
  centre = KaiserHalfLength(140.0, (kBandLowPassHz - kBandLowStopHz) / rate);
  return KaiserLowPass(centre, 0.5 * (kBandLowPassHz + kBandLowStopHz) / rate, KaiserBeta(140.0));
}

// Windowed-sinc taps f[j] (j = 0..L-1) that move a band-limited signal by
// tau samples when applied with tap (L-1)/2 at lag 0.
std::vector<double> FractionalDelay(double tau) {
  const int c = (kFitTaps - 1) / 2;
  const double half = double(c - 2);
  const double beta = KaiserBeta(200.0);
  std::vector<double> f(kFitTaps);
  for (int j = 0; j < kFitTaps; ++j) f[size_t(j)] = KaiserSincAt(double(j - c) - tau, half, 0.5, beta);
  return f;
}

double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double Db(double ratio) { return 10.0 * std::log10(ratio); }

AlignmentResult Fail(Text text) {
  AlignmentResult r;
  r.error = std::move(text);
  return r;
}

// Solves (A) x = b for a symmetric positive definite A (n x n, row-major),
// by Cholesky, then one step of refinement against the residual.
bool SolveSpd(const std::vector<double>& a, size_t n, const std::vector<double>& b, std::vector<double>& x) {
  std::vector<double> l(a);
  for (size_t j = 0; j < n; ++j) {
    double d = l[j * n + j];
    for (size_t k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    l[j * n + j] = d;
    for (size_t i = j + 1; i < n; ++i) {
      double s = l[i * n + j];
      for (size_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = s / d;
    }
  }
  auto solve = [&](const std::vector<double>& rhs, std::vector<double>& out) {
    out = rhs;
    for (size_t i = 0; i < n; ++i) {
      double s = out[i];
      for (size_t k = 0; k < i; ++k) s -= l[i * n + k] * out[k];
      out[i] = s / l[i * n + i];
    }
    for (size_t i = n; i-- > 0;) {
      double s = out[i];
      for (size_t k = i + 1; k < n; ++k) s -= l[k * n + i] * out[k];
      out[i] = s / l[i * n + i];
    }
  };
  solve(b, x);
  std::vector<double> r(n), dx;
  for (size_t i = 0; i < n; ++i) {
    long double s = b[i];
    for (size_t k = 0; k < n; ++k) s -= (long double)a[i * n + k] * x[k];
    r[i] = double(s);
  }
  solve(r, dx);
  for (size_t i = 0; i < n; ++i) x[i] += dx[i];
  return true;
}


// The regression of a band-limited output on its band-limited source moved by
// a whole lag d0: u[n] = x(n - d0 + c) (tap j of a kFitTaps-tap FIR centred
// on d0 multiplies u[n - j]), p[j] = sum y[n] u[n - j] and
// R[i][j] = sum u[n - i] u[n - j], both over n in [r0, r1).
struct Regression {
  std::vector<double> u;
  int64_t uLo = 0;
  std::vector<double> p, rm;

  Span USpan() const { return Span{u.data(), uLo, int64_t(u.size())}; }
  double U(int64_t n) const { return u[size_t(n - uLo)]; }

  Regression(const Span& ys, const Span& xs, int64_t d0, int64_t r0, int64_t r1, int64_t uHi) {
    const int64_t L = kFitTaps, c = (kFitTaps - 1) / 2;
    uLo = std::min<int64_t>(0, r0) - L;
    u.assign(size_t(uHi + L - uLo), 0.0);
    for (int64_t n = uLo; n < uHi + L; ++n) u[size_t(n - uLo)] = xs.At(n - d0 + c);
    const std::vector<double> pc = Correlate(ys, r0, r1, USpan(), L - 1);
    p.assign(size_t(L), 0.0);
    for (int64_t j = 0; j < L; ++j) p[size_t(j)] = pc[size_t(L - 1 - j)];
    // R from its first row and the terms entering and leaving at the ends.
    const std::vector<double> rc = Correlate(USpan(), r0, r1, USpan(), L - 1);
    rm.assign(size_t(L * L), 0.0);
    for (int64_t d = 0; d < L; ++d) {
      double v = rc[size_t(L - 1 - d)];  // lag -d: sum u[n] u[n - d]
      for (int64_t i = 0; i + d < L; ++i) {
        if (i > 0) {
          const int64_t ii = i - 1, jj = i + d - 1;
          v += U(r0 - 1 - ii) * U(r0 - 1 - jj) - U(r1 - 1 - ii) * U(r1 - 1 - jj);
        }
        rm[size_t(i * L + i + d)] = v;
        rm[size_t((i + d) * L + i)] = v;
      }
    }
  }
  // f^T R f: the energy of the moved source f * u over the range.
  double Energy(const std::vector<double>& f) const {
    const size_t L = kFitTaps;
    double e = 0.0;
    for (size_t i = 0; i < L; ++i) {
      double s = 0.0;
      for (size_t k = 0; k < L; ++k) s += rm[i * L + k] * f[k];
      e += f[i] * s;
    }
    return e;
  }
};

// Filters x (known on [0, nx)) by taps centred at c, over [lo, hi).
std::vector<double> Filtered(const std::vector<double>& taps, int c, const std::vector<double>& x, int64_t lo,
                             int64_t hi) {
  std::vector<double> out(size_t(hi - lo));
  Convolve({&taps}, c, Span{x.data(), 0, int64_t(x.size())}, lo, hi, {out.data()});
  return out;
}
// --- 1. delay and gain --------------------------------------------------------

// Both signals below 20 kHz through the short low-pass, and the source's
// running energy there.
struct AlignBand {
  int c = 0;
  std::vector<double> xa, ya, cum;
  Span Xs() const { return Span{xa.data(), -c, int64_t(xa.size())}; }
  Span Ys() const { return Span{ya.data(), 0, int64_t(ya.size())}; }
  // sum xa^2 over [from, to)
  double EnergyAt(int64_t from, int64_t to) const {
    auto idx = [&](int64_t i) { return size_t(std::clamp<int64_t>(i + c, 0, int64_t(xa.size()))); };
    return cum[idx(to)] - cum[idx(from)];
  }
};

AlignBand MakeAlignBand(const std::vector<double>& y, const std::vector<double>& x, double rate) {
  AlignBand b;
  const std::vector<double> taps = AlignLowPass(rate, b.c);
  b.xa = Filtered(taps, b.c, x, -b.c, int64_t(x.size()) + b.c);
  b.ya = Filtered(taps, b.c, y, 0, int64_t(y.size()));
  b.cum.assign(b.xa.size() + 1, 0.0);
  for (size_t i = 0; i < b.xa.size(); ++i) b.cum[i + 1] = b.cum[i] + b.xa[i] * b.xa[i];
  return b;
}

struct CoarseLag {
  int64_t d0 = 0;
  double sign = 1.0, inFile = 0.0;
  bool ok = false;
};

// Coarse lag: the largest |sum y(n) x(n + k)| / sqrt(sum x(n + k)^2) over
// [a0, a1), which peaks at k = -delay (the source's energy in the range
// counts, so a lag that leaves part of the source unmatched loses), among
// the lags that keep at least a tenth of the most source energy any lag
// puts into the range (a lag that moves the source out of it scores by
// chance). Each lag scores with its correlation's peak between samples (a
// parabola through it and its neighbours): a steady tone's lags one period
// apart differ by less than a whole lag's miss of the fraction. The inverted
// sign wins only when clearly better (a periodic source fits about as well
// turned over half a period).
CoarseLag FindCoarseLag(const AlignBand& b, int64_t a0, int64_t a1, int64_t maxLag, int64_t ny) {
  CoarseLag out;
  const std::vector<double> cc = Correlate(b.Ys(), a0, a1, b.Xs(), maxLag);
  double most = 0.0;
  for (size_t k = 0; k < cc.size(); ++k) {
    const int64_t lag = int64_t(k) - maxLag;
    most = std::max(most, b.EnergyAt(a0 + lag, a1 + lag));
  }
  size_t best[2] = {0, 0};
  double bestScores[2] = {0.0, 0.0};
  for (size_t k = 1; k + 1 < cc.size(); ++k) {
    const int64_t lag = int64_t(k) - maxLag;
    const double e = b.EnergyAt(a0 + lag, a1 + lag);
    if (!(e > 0.0) || e < 0.1 * most) continue;
    const int side = cc[k] < 0.0 ? 1 : 0;
    const double s0 = side ? -cc[k - 1] : cc[k - 1], s1 = side ? -cc[k] : cc[k], s2 = side ? -cc[k + 1] : cc[k + 1];
    if (s1 < s0 || s1 < s2) continue;  // not a peak
    const double curve = s0 - 2.0 * s1 + s2;
    const double peak = curve < 0.0 ? s1 - (s2 - s0) * (s2 - s0) / (8.0 * curve) : s1;
    const double sc = peak / std::sqrt(e);
    if (sc > bestScores[side]) {
      bestScores[side] = sc;
      best[side] = k;
    }
  }
  const int side = bestScores[1] > 1.01 * bestScores[0] ? 1 : 0;
  if (!(bestScores[side] > 0.0)) return out;
  const int64_t lag = int64_t(best[side]) - maxLag;
  out.ok = true;
  out.sign = side == 1 ? -1.0 : 1.0;
  out.d0 = -lag;
  out.inFile = b.EnergyAt(lag, ny + lag);
  return out;
}

// The maximum of score near bt (+-0.02) by golden section, then the zero of
// its slope (central differences): a flat peak's maximum is known only to
// about the square root of the rounding, the slope's zero far better.
template <typename Score>
double PeakOf(const Score& score, double bt) {
  double lo = bt - 0.02, hi = bt + 0.02;
  const double gr = 0.5 * (std::sqrt(5.0) - 1.0);
  double m1 = hi - gr * (hi - lo), m2 = lo + gr * (hi - lo);
  double s1 = score(m1), s2 = score(m2);
  while (hi - lo > 1e-6) {
    if (s1 > s2) {
      hi = m2;
      m2 = m1;
      s2 = s1;
      m1 = hi - gr * (hi - lo);
      s1 = score(m1);
    } else {
      lo = m1;
      m1 = m2;
      s1 = s2;
      m2 = lo + gr * (hi - lo);
      s2 = score(m2);
    }
  }
  double tau = 0.5 * (lo + hi);
  auto slope = [&](double t) { return score(t + 1e-4) - score(t - 1e-4); };
  double t0 = tau - 1e-6, t1 = tau + 1e-6, d0s = slope(t0), d1s = slope(t1);
  for (int it = 0; it < 12 && d1s != d0s; ++it) {
    const double t2 = t1 - d1s * (t1 - t0) / (d1s - d0s);
    t0 = t1;
    d0s = d1s;
    t1 = t2;
    d1s = slope(t1);
    if (std::fabs(t1 - t0) < 1e-13) break;
  }
  if (std::fabs(t1 - tau) < 0.02) tau = t1;
  return tau;
}

struct Delay {
  int64_t d0 = 0;     // whole source samples
  double tau = 0.0;   // and the fraction
  double sign = 1.0;
  std::vector<double> f;  // FractionalDelay(tau)
  double g = 0.0;         // the fit's gain
};

// The fraction: where the least-squares fit of the output by the moved
// source is best, that is where correlation / sqrt(energy of the moved
// source) is largest (the plain correlation is pulled by the range's ends).
// A fraction beyond half a sample moves the whole lag and tries again.
void FindFraction(const AlignBand& b, int64_t a0, int64_t a1, int64_t ny, Delay& delay) {
  std::unique_ptr<Regression> align;
  for (int attempt = 0; attempt < 3; ++attempt) {
    align = std::make_unique<Regression>(b.Ys(), b.Xs(), delay.d0, a0, a1, ny);
    const Regression& ra = *align;
    auto score = [&](double t) {
      const std::vector<double> f = FractionalDelay(t);
      const double e = ra.Energy(f);
      return e > 0.0 ? delay.sign * Dot(f, ra.p) / std::sqrt(e) : 0.0;
    };
    double bt = 0.0, bs = -std::numeric_limits<double>::infinity();
    for (int i = -75; i <= 75; ++i) {
      const double s = score(i * 0.02);
      if (s > bs) {
        bs = s;
        bt = i * 0.02;
      }
    }
    delay.tau = PeakOf(score, bt);
    if (std::fabs(delay.tau) <= 0.5) break;
    delay.d0 += std::llround(delay.tau);
  }
  delay.f = FractionalDelay(delay.tau);
  const double fRf = align->Energy(delay.f);
  delay.g = fRf > 0.0 ? Dot(delay.f, align->p) / fRf : 0.0;
}

// Delay and gain, from both below 20 kHz with the short low-pass. The whole
// lag over all of the file (its first samples tell a periodic source's
// period apart); the fraction over the file less its first and last few ms,
// unless most of the source's content falls there (a burst at the very
// end): then over all of it, the cut edges and all.
bool MeasureDelay(const std::vector<double>& y, const std::vector<double>& x, double rate, Delay& delay,
                  Text& error) {
  const int64_t ny = int64_t(y.size()), nx = int64_t(x.size());
  const AlignBand b = MakeAlignBand(y, x, rate);
  if (!(b.cum.back() > 0.0)) {
    error = Text(analyze::text::kAnalyzeSourceSilent);
    return false;
  }
  const int64_t maxLag = std::min<int64_t>(std::llround(kCoarseLagSeconds * rate), nx + ny);
  const CoarseLag cz = FindCoarseLag(b, 0, ny, maxLag, ny);
  if (!cz.ok) {
    error = Text(analyze::text::kAnalyzeOutputSilent);
    return false;
  }
  const int64_t ga = b.c + int64_t(std::ceil(0.002 * rate));  // and the decoder's edge
  int64_t a0 = ga, a1 = ny - ga;
  if (b.EnergyAt(a0 - cz.d0, a1 - cz.d0) < 0.5 * cz.inFile) {
    a0 = 0;
    a1 = ny;
  }
  delay.sign = cz.sign;
  delay.d0 = cz.d0;
  FindFraction(b, a0, a1, ny, delay);
  return true;
}

// --- 2. errors ----------------------------------------------------------------

// The largest eigenvalue of the fit's covariance, by power iteration.
double LargestEigenvalue(const std::vector<double>& rm) {
  const int64_t L = kFitTaps;
  std::vector<double> v(static_cast<size_t>(L), 1.0 / std::sqrt(double(L)));
  std::vector<double> rv(static_cast<size_t>(L));
  double lambdaMax = 0.0;
  for (int it = 0; it < 40; ++it) {
    for (int64_t i = 0; i < L; ++i) {
      double s = 0.0;
      for (int64_t k = 0; k < L; ++k) s += rm[size_t(i * L + k)] * v[size_t(k)];
      rv[size_t(i)] = s;
    }
    lambdaMax = std::sqrt(Dot(rv, rv));
    if (!(lambdaMax > 0.0)) break;
    for (int64_t i = 0; i < L; ++i) v[size_t(i)] = rv[size_t(i)] / lambdaMax;
  }
  return lambdaMax;
}

// The linear fit, its ridge pulling towards gain x fractional delay (not
// towards zero): directions the source does not excite keep that response.
bool FitLinearResponse(const Regression& fit, const Delay& delay, std::vector<double>& h) {
  const int64_t L = kFitTaps;
  h.assign(static_cast<size_t>(L), 0.0);
  for (int64_t i = 0; i < L; ++i) h[size_t(i)] = delay.g * delay.f[size_t(i)];
  const double lambdaMax = LargestEigenvalue(fit.rm);
  if (!(lambdaMax > 0.0)) return true;
  const double ridge = 1e-10 * lambdaMax;
  std::vector<double> ridged(fit.rm), rhs(fit.p);
  for (int64_t i = 0; i < L; ++i) {
    ridged[size_t(i * L + i)] += ridge;
    rhs[size_t(i)] += ridge * h[size_t(i)];
  }
  std::vector<double> solved;
  if (!SolveSpd(ridged, size_t(L), rhs, solved)) return false;
  h = std::move(solved);
  return true;
}

// The expected output's mean power over the whole file: the reference of
// every figure.
double ReferencePower(const Regression& fit, const Delay& delay, int64_t ny) {
  double reference = 0.0;
  std::vector<double> expected(static_cast<size_t>(ny));
  Convolve({&delay.f}, 0, fit.USpan(), 0, ny, {expected.data()});
  for (double v : expected) reference += 0.25 * v * v;
  return reference / double(ny);
}

// Error energy per window of w samples: the linear-removed error below
// 20 kHz less its mean. The 20 Hz edge's long filter would smear a click's
// sub-audio part over +-70 ms and make one click many. The mean leaves out
// the windows marked in skip (when given): a click's own offset would
// otherwise lift every window.
std::vector<double> WindowEnergies(const std::vector<double>& errLinear, size_t w,
                                   const std::vector<char>* skip) {
  const size_t windows = errLinear.size() / w;
  double mean = 0.0;
  size_t counted = 0;
  for (size_t i = 0; i < errLinear.size(); ++i) {
    if (skip && i / w < windows && (*skip)[i / w]) continue;
    mean += errLinear[i];
    ++counted;
  }
  mean /= double(std::max<size_t>(counted, 1));
  std::vector<double> energy(windows, 0.0);
  for (size_t i = 0; i < windows * w; ++i) {
    const double e = errLinear[i] - mean;
    energy[i / w] += e * e;
  }
  return energy;
}

// An error's energy without what lies below the band (the judged range
// alone, so the file's cut edges do not reach in through this long filter).
double InBandEnergy(const std::vector<double>& err, int64_t g0, double rate) {
  int cl = 0;
  const std::vector<double> low = BandHighCut(rate, cl);
  const int64_t n = int64_t(err.size());
  std::vector<double> lows(err.size());
  Convolve({&low}, cl, Span{err.data(), g0, n}, g0, g0 + n, {lows.data()});
  double sum = 0.0;
  for (size_t i = 0; i < err.size(); ++i) {
    const double e = err[i] - lows[i];
    sum += e * e;
  }
  return sum;
}

// Worst and median window, and the clicks: runs of adjacent windows more
// than kClickDb above the median (and above kClickFloorDb).
void JudgeWindows(const std::vector<double>& energy, double reference, int64_t w, int64_t g0,
                  AlignmentResult& r) {
  r.windows = energy.size();
  r.windowSamples = size_t(w);
  r.firstWindowSample = size_t(g0);
  const double tiny = reference * double(w) * 1e-30;  // below any error a double can show
  std::vector<double> sorted(energy);
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = std::max(sorted[sorted.size() / 2], tiny);
  size_t worst = 0;
  bool inClick = false;
  for (size_t k = 0; k < energy.size(); ++k) {
    r.windowDb.push_back(Db(std::max(energy[k], tiny) / double(w) / reference));
    if (energy[k] > energy[worst]) worst = k;
    const bool click = energy[k] > median * std::pow(10.0, kClickDb / 10.0) &&
                       energy[k] > reference * double(w) * std::pow(10.0, kClickFloorDb / 10.0);
    r.clickWindows += click;
    r.clicks += click && !inClick;  // a glitch across a window's edge is one click
    inClick = click;
  }
  r.worstWindowDb = r.windowDb[worst];
  r.worstWindowSeconds = double(g0 + int64_t(worst) * w) / r.rate;
  r.medianWindowDb = Db(median / double(w) / reference);
}

// Plain and linear-removed errors of yb over the judged range [g0, g1), the
// linear response fitted by fit, their whole-range figures and the windows
// (skip: windows the windows' mean leaves out); model (when given) receives
// the fitted output over the range.
bool MeasureErrors(const Regression& fit, const Delay& delay, const std::vector<double>& yb, double reference,
                   int64_t g0, int64_t g1, int64_t w, AlignmentResult& r, std::vector<double>* model,
                   const std::vector<char>* skip) {
  std::vector<double> h;
  if (!FitLinearResponse(fit, delay, h)) return false;
  const size_t judged = size_t(g1 - g0);
  // The models, then in their place the errors.
  std::vector<double> errPlain(judged), errLinear(judged);
  Convolve({&delay.f, &h}, 0, fit.USpan(), g0, g1, {errPlain.data(), errLinear.data()});
  if (model) *model = errLinear;
  for (size_t i = 0; i < judged; ++i) {
    errPlain[i] = yb[size_t(g0) + i] - 0.5 * errPlain[i];
    errLinear[i] = yb[size_t(g0) + i] - errLinear[i];
  }
  const std::vector<double> windowEnergy = WindowEnergies(errLinear, size_t(w), skip);
  r.errorPlainDb = Db(InBandEnergy(errPlain, g0, r.rate) / double(judged) / reference);
  r.errorLinearDb = Db(InBandEnergy(errLinear, g0, r.rate) / double(judged) / reference);
  JudgeWindows(windowEnergy, reference, w, g0, r);
  return true;
}

// The click windows and kClickReach windows to each side (the band
// filter's reach).
std::vector<char> ClickNeighbourhood(const AlignmentResult& r) {
  constexpr int64_t kClickReach = 2;
  const int64_t n = int64_t(r.windowDb.size());
  std::vector<char> near(size_t(n), 0);
  for (int64_t k = 0; k < n; ++k) {
    const double db = r.windowDb[size_t(k)];
    if (!(db > r.medianWindowDb + kClickDb && db > kClickFloorDb)) continue;
    for (int64_t j = std::max<int64_t>(0, k - kClickReach); j <= std::min(n - 1, k + kClickReach); ++j)
      near[size_t(j)] = 1;
  }
  return near;
}

// The output with those windows replaced by the first fit's model: a click
// pulls the least-squares fit towards itself and lifts every window, so the
// fit is made again without it.
std::vector<double> WithoutClicks(const std::vector<double>& yb, const std::vector<double>& model,
                                  const AlignmentResult& r, const std::vector<char>& near) {
  std::vector<double> yc(yb);
  const size_t w = r.windowSamples, g0 = r.firstWindowSample;
  for (size_t i = 0; i < model.size(); ++i)
    if (i / w < near.size() && near[i / w]) yc[g0 + i] = model[i];
  return yc;
}

// Each pass takes the click windows' share of the fit's pull out by about
// their share of the range (the model stands in for them), so a few passes.
void RefitWithoutClicks(const std::vector<double>& yb, const Span& xbs, int64_t nx, const Delay& delay,
                        double reference, int64_t g0, int64_t g1, int64_t w, std::vector<double>& model,
                        AlignmentResult& r) {
  const int64_t ny = int64_t(yb.size());
  std::vector<char> near;
  for (int pass = 0; pass < kRefitPasses && r.clicks > 0; ++pass) {
    const std::vector<char> now = ClickNeighbourhood(r);
    near.resize(now.size(), 0);
    for (size_t k = 0; k < now.size(); ++k) near[k] = char(near[k] | now[k]);
    const std::vector<double> yc = WithoutClicks(yb, model, r, near);
    const Regression refit(Span{yc.data(), 0, ny}, xbs, delay.d0, g0, g1, std::max(ny, nx + delay.d0 + 2));
    AlignmentResult again = r;
    again.windowDb.clear();
    again.clicks = 0;
    again.clickWindows = 0;
    if (!MeasureErrors(refit, delay, yb, reference, g0, g1, w, again, &model, &near)) break;
    r = std::move(again);
  }
}

// --- 3. the ends --------------------------------------------------------------

void MeasureEnds(const Regression& fit, const Delay& delay, const std::vector<double>& yb, int64_t nx,
                 double reference, AlignmentResult& r) {
  const int64_t ny = int64_t(yb.size()), L = kFitTaps;
  r.missingStartMs = std::max(0.0, -r.delaySamples) / r.rate * 1000.0;
  r.missingEndMs = std::max(0.0, double(nx) + r.delaySamples - double(ny)) / r.rate * 1000.0;
  const int64_t we = std::max<int64_t>(1, std::llround(kEndSeconds * r.rate));
  const int64_t shift = std::llround(r.delaySamples);
  double endSource = 0.0, endOutput = 0.0;
  for (int64_t n = nx - we + shift; n < nx + shift; ++n) {
    double m = 0.0;
    for (int64_t j = 0; j < L; ++j) {
      const int64_t i = n - j - fit.uLo;
      if (i >= 0 && i < int64_t(fit.u.size())) m += delay.f[size_t(j)] * fit.u[size_t(i)];
    }
    endSource += 0.25 * m * m;
    if (n >= 0 && n < ny) endOutput += yb[size_t(n)] * yb[size_t(n)];
  }
  r.endEnergyKept = endSource > reference * double(we) * 1e-12 ? endOutput / endSource
                                                               : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

AlignmentResult MeasureAlignment(const std::vector<double>& y, const std::vector<double>& x, double rate) {
  if (!(rate > 0.0)) return Fail(Text(analyze::text::kAnalyzeRateNotPositive));
  const int64_t ny = int64_t(y.size()), nx = int64_t(x.size());
  const int64_t guard = int64_t(std::ceil(kGuardSeconds * rate));
  const int64_t w = std::max<int64_t>(1, std::llround(kWindowSeconds * rate));
  const int64_t g0 = guard, g1 = ny - guard;
  if (g1 - g0 < std::max<int64_t>(3 * w, 4 * kFitTaps) || nx == 0) {
    return Fail(Text(analyze::text::kAnalyzeTooShort, ny, nx, int(kGuardSeconds * 1000)));
  }
  Delay delay;
  Text error;
  if (!MeasureDelay(y, x, rate, delay, error)) return Fail(error);
  AlignmentResult r;
  r.rate = rate;
  r.delaySamples = double(delay.d0) + delay.tau;
  r.inverted = delay.sign < 0.0;
  r.gainDb = 20.0 * std::log10(std::fabs(delay.g) / 0.5);

  // The errors, from both below the band's sharp upper edge.
  int cb = 0;
  const std::vector<double> band = BandLowPass(rate, cb);
  const std::vector<double> xb = Filtered(band, cb, x, -cb, nx + cb);
  const std::vector<double> yb = Filtered(band, cb, y, 0, ny);
  const Span xbs{xb.data(), -cb, int64_t(xb.size())}, ybs{yb.data(), 0, ny};
  const Regression fit(ybs, xbs, delay.d0, g0, g1, std::max(ny, nx + delay.d0 + 2));
  const double reference = ReferencePower(fit, delay, ny);
  if (!(reference > 0.0)) return Fail(Text(analyze::text::kAnalyzeSourceSilentInSpan));
  std::vector<double> model;
  if (!MeasureErrors(fit, delay, yb, reference, g0, g1, w, r, &model, nullptr))
    return Fail(Text(analyze::text::kAnalyzeFitFailed));
  RefitWithoutClicks(yb, xbs, nx, delay, reference, g0, g1, w, model, r);
  MeasureEnds(fit, delay, yb, nx, reference, r);
  r.ok = true;
  return r;
}

}  // namespace tolvane::analysis
