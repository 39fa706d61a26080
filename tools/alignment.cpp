#include "tools/alignment.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>

#include "tools/analysis.h"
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

AlignmentResult Fail(std::string text) {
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

}  // namespace

AlignmentResult MeasureAlignment(const std::vector<double>& y, const std::vector<double>& x, double rate) {
  if (!(rate > 0.0)) return Fail("sample rate must be positive");
  const int64_t ny = int64_t(y.size()), nx = int64_t(x.size());
  const int64_t guard = int64_t(std::ceil(kGuardSeconds * rate));
  const int64_t w = std::max<int64_t>(1, std::llround(kWindowSeconds * rate));
  const int64_t g0 = guard, g1 = ny - guard;
  if (g1 - g0 < std::max<int64_t>(3 * w, 4 * kFitTaps) || nx == 0) {
    return Fail("too short to measure: " + std::to_string(ny) + " output samples, " + std::to_string(nx) +
                " source samples (needs the first and last " + std::to_string(int(kGuardSeconds * 1000)) +
                " ms and at least three 10 ms windows between them)");
  }
  const int64_t L = kFitTaps;

  // 1. Delay and gain, from both below 20 kHz with a short low-pass, over
  // all of the file but its first and last few ms.
  int ca = 0;
  const std::vector<double> alignBand = AlignLowPass(rate, ca);
  const int64_t ga = ca + int64_t(std::ceil(0.002 * rate));  // and the decoder's edge
  std::vector<double> xa = Filtered(alignBand, ca, x, -ca, nx + ca);
  std::vector<double> ya = Filtered(alignBand, ca, y, 0, ny);
  const Span xas{xa.data(), -ca, int64_t(xa.size())}, yas{ya.data(), 0, ny};
  {
    double e = 0.0;
    for (double v : xa) e += v * v;
    if (!(e > 0.0)) return Fail("the source has nothing between 20 Hz and 20 kHz to align to");
  }
  // Coarse lag: the largest |sum y(n) x(n + k)| / sqrt(sum x(n + k)^2) over
  // the range, which peaks at k = -delay (the source's energy in the range
  // counts, so a lag that leaves part of the source unmatched loses), among
  // the lags that keep at least a tenth of the most source energy any lag
  // puts into the range (a lag that moves the source out of it scores by
  // chance).
  const int64_t maxLag = std::min<int64_t>(std::llround(kCoarseLagSeconds * rate), nx + ny);
  std::vector<double> cum(xa.size() + 1, 0.0);
  for (size_t i = 0; i < xa.size(); ++i) cum[i + 1] = cum[i] + xa[i] * xa[i];
  auto energyAt = [&](int64_t from, int64_t to) {  // sum xa^2 over [from, to)
    auto idx = [&](int64_t i) { return size_t(std::clamp<int64_t>(i + ca, 0, int64_t(xa.size()))); };
    return cum[idx(to)] - cum[idx(from)];
  };
  struct Coarse {
    int64_t d0 = 0;
    double sign = 1.0, inFile = 0.0;
    bool ok = false;
  };
  auto coarse = [&](int64_t a0, int64_t a1) {
    Coarse out;
    const std::vector<double> cc = Correlate(yas, a0, a1, xas, maxLag);
    double most = 0.0;
    for (size_t k = 0; k < cc.size(); ++k) {
      const int64_t lag = int64_t(k) - maxLag;
      most = std::max(most, energyAt(a0 + lag, a1 + lag));
    }
    // The best lag of each sign; the inverted one only when clearly better
    // (a periodic source fits about as well turned over half a period).
    size_t best[2] = {0, 0};
    double bestScores[2] = {0.0, 0.0};
    // Each lag scores with its correlation's peak between samples (a
    // parabola through it and its neighbours): a steady tone's lags one
    // period apart differ by less than a whole lag's miss of the fraction.
    for (size_t k = 1; k + 1 < cc.size(); ++k) {
      const int64_t lag = int64_t(k) - maxLag;
      const double e = energyAt(a0 + lag, a1 + lag);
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
    const double bestScore = bestScores[side];
    if (!(bestScore > 0.0)) return out;
    const int64_t lag = int64_t(best[side]) - maxLag;
    out.ok = true;
    out.sign = side == 1 ? -1.0 : 1.0;
    out.d0 = -lag;
    out.inFile = energyAt(lag, ny + lag);
    return out;
  };
  // The whole lag over all of the file (its first samples tell a periodic
  // source's period apart); the fraction over the file less its first and
  // last few ms, unless most of the source's content falls there (a burst at
  // the very end): then over all of it, the cut edges and all.
  const Coarse cz = coarse(0, ny);
  if (!cz.ok) return Fail("the output carries nothing of the source between 20 Hz and 20 kHz");
  int64_t a0 = ga, a1 = ny - ga;
  if (energyAt(a0 - cz.d0, a1 - cz.d0) < 0.5 * cz.inFile) {
    a0 = 0;
    a1 = ny;
  }
  const double sign = cz.sign;
  int64_t d0 = cz.d0;

  // The fraction: where the least-squares fit of the output by the moved
  // source is best, that is where correlation / sqrt(energy of the moved
  // source) is largest (the plain correlation is pulled by the range's ends).
  double tau = 0.0;
  std::unique_ptr<Regression> align;
  for (int attempt = 0; attempt < 3; ++attempt) {
    align = std::make_unique<Regression>(yas, xas, d0, a0, a1, ny);
    const Regression& ra = *align;
    auto score = [&](double t) {
      const std::vector<double> f = FractionalDelay(t);
      const double e = ra.Energy(f);
      return e > 0.0 ? sign * Dot(f, ra.p) / std::sqrt(e) : 0.0;
    };
    double bt = 0.0, bs = -std::numeric_limits<double>::infinity();
    for (int i = -75; i <= 75; ++i) {
      const double t = i * 0.02;
      const double s = score(t);
      if (s > bs) {
        bs = s;
        bt = t;
      }
    }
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
    tau = 0.5 * (lo + hi);
    // A flat peak's maximum is known only to about the square root of the
    // rounding; the zero of its slope (central differences) far better.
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
    if (std::fabs(tau) <= 0.5) break;
    d0 += std::llround(tau);
  }
  const std::vector<double> f = FractionalDelay(tau);
  const double fRf = align->Energy(f);
  const double g = fRf > 0.0 ? Dot(f, align->p) / fRf : 0.0;
  align.reset();
  std::vector<double>().swap(xa);  // the file's length several times over: not kept
  std::vector<double>().swap(ya);
  std::vector<double>().swap(cum);

  AlignmentResult r;
  r.rate = rate;
  r.delaySamples = double(d0) + tau;
  r.inverted = sign < 0.0;
  r.gainDb = 20.0 * std::log10(std::fabs(g) / 0.5);

  // 2. The errors, from both below the band's sharp upper edge, over the
  // judged range [g0, g1).
  int cb = 0;
  const std::vector<double> band = BandLowPass(rate, cb);
  const std::vector<double> xb = Filtered(band, cb, x, -cb, nx + cb);
  const std::vector<double> yb = Filtered(band, cb, y, 0, ny);
  const Span xbs{xb.data(), -cb, int64_t(xb.size())}, ybs{yb.data(), 0, ny};
  const Regression fit(ybs, xbs, d0, g0, g1, std::max(ny, nx + d0 + 2));

  // The expected output over the whole file: the reference of every figure.
  double reference = 0.0;
  {
    std::vector<double> expected(static_cast<size_t>(ny));
    Convolve({&f}, 0, fit.USpan(), 0, ny, {expected.data()});
    for (double v : expected) reference += 0.25 * v * v;
    reference /= double(ny);
  }
  if (!(reference > 0.0)) return Fail("the source has nothing between 20 Hz and 20 kHz within the file's span");

  // The linear fit, its ridge pulling towards gain x fractional delay (not
  // towards zero): directions the source does not excite keep that response.
  std::vector<double> v(static_cast<size_t>(L), 1.0 / std::sqrt(double(L)));
  std::vector<double> rv(static_cast<size_t>(L));
  double lambdaMax = 0.0;
  for (int it = 0; it < 40; ++it) {
    for (int64_t i = 0; i < L; ++i) {
      double s = 0.0;
      for (int64_t k = 0; k < L; ++k) s += fit.rm[size_t(i * L + k)] * v[size_t(k)];
      rv[size_t(i)] = s;
    }
    lambdaMax = std::sqrt(Dot(rv, rv));
    if (!(lambdaMax > 0.0)) break;
    for (int64_t i = 0; i < L; ++i) v[size_t(i)] = rv[size_t(i)] / lambdaMax;
  }
  std::vector<double> h(static_cast<size_t>(L));
  for (int64_t i = 0; i < L; ++i) h[size_t(i)] = g * f[size_t(i)];
  if (lambdaMax > 0.0) {
    const double ridge = 1e-10 * lambdaMax;
    std::vector<double> ridged(fit.rm), rhs(fit.p);
    for (int64_t i = 0; i < L; ++i) {
      ridged[size_t(i * L + i)] += ridge;
      rhs[size_t(i)] += ridge * h[size_t(i)];
    }
    std::vector<double> solved;
    if (!SolveSpd(ridged, size_t(L), rhs, solved)) return Fail("the least-squares fit of the linear response failed");
    h = std::move(solved);
  }

  const size_t judged = size_t(g1 - g0);
  // The models, then in their place the errors.
  std::vector<double> errPlain(judged), errLinear(judged);
  Convolve({&f, &h}, 0, fit.USpan(), g0, g1, {errPlain.data(), errLinear.data()});
  for (size_t i = 0; i < judged; ++i) {
    errPlain[i] = yb[size_t(g0) + i] - 0.5 * errPlain[i];
    errLinear[i] = yb[size_t(g0) + i] - errLinear[i];
  }
  // The windows see the linear-removed error below 20 kHz less its mean: the
  // 20 Hz edge's long filter would smear a click's sub-audio part over
  // +-70 ms and make one click many.
  std::vector<double> windowEnergy;
  {
    double mean = 0.0;
    for (double e : errLinear) mean += e;
    mean /= double(judged);
    const size_t windows = judged / size_t(w);
    windowEnergy.assign(windows, 0.0);
    for (size_t i = 0; i < windows * size_t(w); ++i) {
      const double e = errLinear[i] - mean;
      windowEnergy[i / size_t(w)] += e * e;
    }
  }
  // The whole-file errors without what lies below the band (the judged range
  // alone, so the file's cut edges do not reach in through this long filter).
  double ePlain = 0.0, eLinear = 0.0;
  {
    int cl = 0;
    const std::vector<double> low = BandHighCut(rate, cl);
    std::vector<double> lows(judged);
    for (std::vector<double>* err : {&errPlain, &errLinear}) {
      Convolve({&low}, cl, Span{err->data(), g0, int64_t(judged)}, g0, g1, {lows.data()});
      double sum = 0.0;
      for (size_t i = 0; i < judged; ++i) {
        const double e = (*err)[i] - lows[i];
        sum += e * e;
      }
      (err == &errPlain ? ePlain : eLinear) = sum;
    }
  }
  r.errorPlainDb = Db(ePlain / double(judged) / reference);
  r.errorLinearDb = Db(eLinear / double(judged) / reference);

  r.windows = windowEnergy.size();
  r.windowSamples = size_t(w);
  r.firstWindowSample = size_t(g0);
  const double tiny = reference * double(w) * 1e-30;  // below any error a double can show
  std::vector<double> sorted(windowEnergy);
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = std::max(sorted[sorted.size() / 2], tiny);
  size_t worst = 0;
  for (size_t k = 0; k < windowEnergy.size(); ++k) {
    r.windowDb.push_back(Db(std::max(windowEnergy[k], tiny) / double(w) / reference));
    if (windowEnergy[k] > windowEnergy[worst]) worst = k;
    if (windowEnergy[k] > median * std::pow(10.0, kClickDb / 10.0) &&
        windowEnergy[k] > reference * double(w) * std::pow(10.0, kClickFloorDb / 10.0))
      ++r.clicks;
  }
  r.worstWindowDb = r.windowDb[worst];
  r.worstWindowSeconds = double(g0 + int64_t(worst) * w) / rate;
  r.medianWindowDb = Db(median / double(w) / reference);

  // 3. The ends.
  r.missingStartMs = std::max(0.0, -r.delaySamples) / rate * 1000.0;
  r.missingEndMs = std::max(0.0, double(nx) + r.delaySamples - double(ny)) / rate * 1000.0;
  const int64_t we = std::max<int64_t>(1, std::llround(kEndSeconds * rate));
  const int64_t shift = std::llround(r.delaySamples);
  double endSource = 0.0, endOutput = 0.0;
  for (int64_t n = nx - we + shift; n < nx + shift; ++n) {
    double m = 0.0;
    for (int64_t j = 0; j < L; ++j) {
      const int64_t i = n - j - fit.uLo;
      if (i >= 0 && i < int64_t(fit.u.size())) m += f[size_t(j)] * fit.u[size_t(i)];
    }
    endSource += 0.25 * m * m;
    if (n >= 0 && n < ny) endOutput += yb[size_t(n)] * yb[size_t(n)];
  }
  r.endEnergyKept = endSource > reference * double(we) * 1e-12 ? endOutput / endSource
                                                               : std::numeric_limits<double>::quiet_NaN();
  r.ok = true;
  return r;
}

}  // namespace tolvane::analysis
