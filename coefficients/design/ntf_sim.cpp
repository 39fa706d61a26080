// Design helper for design_ntf.py: runs a noise-shaping file through the
// engine's own modulator (engine/dsp/noise_shaper.cpp, compiled in) and measures
// it. Not part of the build; design_ntf.py compiles it with g++.
//
//   ntf_sim snr  FILE MULT LEVEL_DBFS [FREQ] [SECONDS]
//       ideal sine computed at the DSD rate (44.1 kHz family), gain 0.5 as
//       the pipeline applies; skip 0.1 s, Kaiser(38) window, SNR 20 Hz..20 kHz
//       with the tone taken as +-14 bins. Prints "snr <dB> level <dB>".
//       Also prints the 25-50 kHz and 50-100 kHz densities (dB/Hz re. the
//       +-1 stream) of the same block.
//   ntf_sim stab FILE MULT [SCALE]
//       the stability set, band-limited to 22.05 kHz by FFT interpolation of
//       a 44.1 kHz source (led and followed by silence, so steps overshoot as
//       in the real path), each signal times SCALE. One line per signal:
//       name, peak |state|, peak |quantiser input|, in-band error against the
//       source (dB below it), 25-50 kHz density (dB/Hz), verdict.
//   ntf_sim range FILE MULT LIMIT [SECONDS]
//       the hard cases for a limit L (|g*x| at the quantiser): DC, squares,
//       sines and noise whose band-limited peak is L, and sources far above
//       it that the modulator clips to L. The file's own limit is replaced
//       by L. One line per case: name, restarts, samples limited, largest
//       |quantiser input|; a last line "range L restarts N worst V".
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/modulator_loop.h"
#include "engine/dsp/noise_shaper.h"

using tolvane::NoiseShapingCoeffs;
namespace loop = tolvane::modulator_loop;

namespace {

bool ReadNs(const char* path, NoiseShapingCoeffs& c) {
  return tolvane::LoadNoiseShapingCoeffs(path, c).ok();
}

double BesselI0(double x) {
  double sum = 1.0, term = 1.0, q = x * x / 4.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (double(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Power spectrum of the Kaiser(38)-windowed block; returns bins 0..N/2 and
// sum of squared window values.
std::vector<double> WindowedPower(const double* y, size_t n, double& w2) {
  double* in = (double*)fftw_malloc(sizeof(double) * n);
  fftw_complex* out = (fftw_complex*)fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1));
  static std::vector<double> win;
  static double winW2 = 0;
  if (win.size() != n) {
    const double beta = 38.0, i0b = BesselI0(beta);
    win.resize(n);
    winW2 = 0;
    for (size_t i = 0; i < n; ++i) {
      double r = 2.0 * i / (n - 1) - 1.0;
      win[i] = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
      winW2 += win[i] * win[i];
    }
  }
  w2 = winW2;
  for (size_t i = 0; i < n; ++i) in[i] = y[i] * win[i];
  fftw_plan p = fftw_plan_dft_r2c_1d((int)n, in, out, FFTW_ESTIMATE);
  fftw_execute(p);
  std::vector<double> pw(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) pw[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  fftw_destroy_plan(p);
  fftw_free(in);
  fftw_free(out);
  return pw;
}

int Snr(const NoiseShapingCoeffs& c, int mult, double levelDb, double freq, double seconds) {
  const double fs = 44100.0 * mult;
  const size_t skip = size_t(0.1 * fs);
  size_t n = size_t(std::llround(std::ldexp(1.0, 22) * mult / 64.0 * seconds / (std::ldexp(1.0, 22) / 2822400.0)));
  // keep n a power of two
  size_t p2 = 1;
  while (p2 * 2 <= n) p2 *= 2;
  n = p2;
  const size_t total = skip + n;
  const double amp = std::pow(10.0, levelDb / 20.0);
  std::vector<double> x(total);
  // f*t is exact in double for integer f, so the phase is exact mod fs.
  for (size_t t = 0; t < total; ++t) {
    double ph = std::fmod(freq * double(t), fs) / fs;
    x[t] = amp * std::sin(2.0 * M_PI * ph);
  }
  tolvane::NoiseShaper ns(c, 0.5, c.order + 1);
  std::vector<uint8_t> bits(total);
  ns.Modulate(x.data(), bits.data(), total);
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) y[i] = bits[skip + i] ? 1.0 : -1.0;
  double w2;
  auto pw = WindowedPower(y.data(), n, w2);
  const double df = fs / n;
  long k0 = std::lround(freq / df);
  double tone = 0, noise = 0;
  long klo = (long)std::ceil(20.0 / df), khi = (long)std::floor(20000.0 / df);
  for (long k = std::max(0L, k0 - 14); k <= k0 + 14; ++k) tone += pw[k];
  for (long k = klo; k <= khi; ++k)
    if (k < k0 - 14 || k > k0 + 14) noise += pw[k];
  double a = 2.0 * std::sqrt(tone / (double(n) * w2));
  // one-sided power per Hz of the +-1 stream
  auto density = [&](double f1, double f2) {
    long k1 = (long)std::ceil(f1 / df), k2 = (long)std::floor(f2 / df);
    double sum = 0;
    for (long k = k1; k <= k2; ++k) sum += pw[k];
    return 10 * std::log10(2.0 * sum / (double(n) * w2) / (double(k2 - k1 + 1) * df));
  };
  std::printf("snr %.3f level %.4f d25-50k %.2f d50-100k %.2f\n", 10 * std::log10(tone / noise),
              20 * std::log10(a), density(25000, 50000), density(50000, 100000));
  return 0;
}

// Band-limited interpolation of src (44.1 kHz) by factor r via zero-padded FFT.
std::vector<double> Interpolate(const std::vector<double>& src, int r) {
  const size_t n = src.size(), m = n * r;
  std::vector<double> in(src);
  std::vector<std::complex<double>> spec(n / 2 + 1);
  fftw_plan p = fftw_plan_dft_r2c_1d((int)n, in.data(), (fftw_complex*)spec.data(), FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  std::vector<std::complex<double>> big(m / 2 + 1, 0.0);
  for (size_t k = 0; k < n / 2; ++k) big[k] = spec[k] / double(n);
  std::vector<double> out(m);
  fftw_plan q = fftw_plan_dft_c2r_1d((int)m, (fftw_complex*)big.data(), out.data(), FFTW_ESTIMATE);
  fftw_execute(q);
  fftw_destroy_plan(q);
  return out;
}

// Power in [f1, f2] of the difference a-b relative to the power of b, and
// the density of a in [d1, d2] (dB/Hz, a's full scale +-1).
struct BandFigures {
  double errDb, densDb;
};

BandFigures Compare(const std::vector<double>& y, const std::vector<double>& ref, double fs,
                    size_t from, size_t len) {
  std::vector<double> a(len), b(len);
  for (size_t i = 0; i < len; ++i) {
    a[i] = y[from + i];
    b[i] = ref[from + i];
  }
  double w2a, w2b;
  std::vector<double> diff(len);
  for (size_t i = 0; i < len; ++i) diff[i] = a[i] - b[i];
  auto pd = WindowedPower(diff.data(), len, w2a);
  auto pb = WindowedPower(b.data(), len, w2b);
  auto pa = WindowedPower(a.data(), len, w2a);
  const double df = fs / len;
  double e = 0, s = 0, d = 0;
  for (size_t k = 0; k <= (size_t)(20000 / df); ++k) {  // DC included: the DC cases
    e += pd[k];
    s += pb[k];
  }
  size_t k1 = (size_t)std::ceil(25000 / df), k2 = (size_t)(50000 / df);
  for (size_t k = k1; k <= k2; ++k) d += pa[k];
  // density: one-sided power per Hz of a +-1 stream
  double dens = 2.0 * d / (double(len) * w2a) / (double(k2 - k1 + 1) * df);
  return {10 * std::log10(e / s), 10 * std::log10(dens)};
}

// The largest |w[0]| of the loop over x (g = 0.5, no limit, no restart):
// infinite once it has run away past any double.
double PeakState(const NoiseShapingCoeffs& c, const std::vector<double>& x) {
  const uint32_t M = c.order;
  std::vector<double> a(M), b(M), w(M + 1, 0.0);
  for (uint32_t i = 0; i < M; ++i) {
    a[i] = c.n[i] - c.d[i];
    b[i] = c.d[i];
  }
  double peakW = 0;
  for (size_t t = 0; t < x.size(); ++t) {
    const double v = loop::QuantiserInput(0.5 * x[t], w, a.data(), M);
    double u;
    loop::Decide(v, u);
    loop::Advance(w, u, b.data(), M);
    if (!(std::fabs(w[0]) <= 1e300)) return INFINITY;
    peakW = std::max(peakW, std::fabs(w[0]));
  }
  return peakW;
}

int Stab(const NoiseShapingCoeffs& c, int mult, double scale, bool quick, unsigned seed) {
  const double sr = 44100.0, fs = sr * mult;
  const size_t lead = 882, body = 11025 * 2;  // 20 ms silence, 0.5 s signal
  const size_t n = lead + body + lead;
  struct Sig {
    const char* name;
    std::vector<double> v;
  };
  std::vector<Sig> sigs;
  auto make = [&](const char* name, auto fn) {
    std::vector<double> v(n, 0.0);
    for (size_t t = 0; t < body; ++t) v[lead + t] = scale * fn(t);
    sigs.push_back({name, v});
  };
  make("tone-6dB", [&](size_t t) { return 0.5 * std::sin(2 * M_PI * 997.0 * t / sr); });
  if (!quick) make("sine20", [&](size_t t) { return std::sin(2 * M_PI * 20.0 * t / sr); });
  if (!quick) make("sine997", [&](size_t t) { return std::sin(2 * M_PI * 997.0 * t / sr); });
  if (!quick) make("sine10k", [&](size_t t) { return std::sin(2 * M_PI * 10000.0 * t / sr); });
  if (!quick) make("sine20k", [&](size_t t) { return std::sin(2 * M_PI * 20000.0 * t / sr); });
  make("square1k", [&](size_t t) { return std::fmod(t * 1000.0, sr) < sr / 2 ? 1.0 : -1.0; });
  make("dc+1", [&](size_t) { return 1.0; });
  if (!quick) make("dc-1", [&](size_t) { return -1.0; });
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> noise(body);
  for (auto& v : noise) v = uni(rng);
  make("white", [&](size_t t) { return noise[t]; });
  if (!quick) make("clipsum", [&](size_t t) {
    double v = 0.7 * std::sin(2 * M_PI * 110.0 * t / sr) + 0.5 * std::sin(2 * M_PI * 1234.0 * t / sr) +
               0.4 * std::sin(2 * M_PI * 7777.0 * t / sr);
    return std::max(-1.0, std::min(1.0, v));
  });
  double refDens = 0, refPeakW = 1;
  for (auto& s : sigs) {
    std::vector<double> x = Interpolate(s.v, mult);
    double peakIn = 0;
    for (double v : x) peakIn = std::max(peakIn, std::fabs(0.5 * v));
    // run in chunks, tracking the peak state through a probe on the output
    tolvane::NoiseShaper ns(c, 0.5, c.order + 1);
    std::vector<uint8_t> bits(x.size());
    ns.Modulate(x.data(), bits.data(), x.size());
    // Peak state is not exposed by the engine class; the loop's own steps
    // run again beside it to watch it.
    const double peakW = PeakState(c, x);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = bits[i] ? 1.0 : -1.0;
    std::vector<double> ref(x.size());
    for (size_t i = 0; i < y.size(); ++i) ref[i] = 0.5 * x[i];
    // measure a power-of-two block inside the signal body
    size_t len = 1;
    while (len * 2 <= body * mult * 3 / 4) len *= 2;
    size_t from = (lead + body / 8) * mult;
    BandFigures bf = Compare(y, ref, fs, from, len);
    if (std::string(s.name) == "tone-6dB") {
      refDens = bf.densDb;
      refPeakW = peakW;
    }
    // A run-away shows as a state far above the tone's, a noise floor lifted
    // out of band, or a decoded signal that no longer follows the source.
    bool ok = std::isfinite(peakW) && peakW < 100 * refPeakW && bf.errDb < -40 && bf.densDb < refDens + 10;
    std::printf("%-9s peakW %7.2f peakIn %.3f err %8.2f dens %8.2f (%+.1f) %s\n", s.name,
                peakW / refPeakW, peakIn, bf.errDb, bf.densDb, bf.densDb - refDens, ok ? "ok" : "UNSTABLE");
  }
  return 0;
}

// Largest |quantiser input| of the loop over x (g = 0.5, inputs clipped to
// +-limit as the modulator does): the same steps as the engine's loop.
double PeakQuantiserInput(const NoiseShapingCoeffs& c, double limit, const std::vector<double>& x) {
  const uint32_t M = c.order;
  std::vector<double> a(M), b(M), w(M + 1, 0.0);
  for (uint32_t i = 0; i < M; ++i) {
    a[i] = c.n[i] - c.d[i];
    b[i] = c.d[i];
  }
  double peak = 0;
  for (size_t t = 0; t < x.size(); ++t) {
    const double in = std::min(std::max(0.5 * x[t], -limit), limit);
    double v = loop::QuantiserInput(in, w, a.data(), M);
    if (loop::RunAway(v)) {
      std::fill(w.begin(), w.end(), 0.0);
      v = in;
    }
    peak = std::max(peak, std::fabs(v));
    double u;
    loop::Decide(v, u);
    loop::Advance(w, u, b.data(), M);
  }
  return peak;
}

double PeakOf(const std::vector<double>& v) {
  double p = 0;
  for (double x : v) p = std::max(p, std::fabs(x));
  return p;
}

// Pink noise (Voss-McCartney style rows plus white), zero mean, unit peak.
std::vector<double> Pink(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  const int rows = 16;
  std::vector<double> row(rows);
  for (double& r : row) r = uni(rng);
  std::vector<double> out(n);
  double sum = 0;
  for (double r : row) sum += r;
  for (size_t t = 0; t < n; ++t) {
    // row k changes every 2^k samples
    size_t k = t == 0 ? 0 : __builtin_ctzll(t);
    if (k < (size_t)rows) {
      sum -= row[k];
      row[k] = uni(rng);
      sum += row[k];
    }
    out[t] = sum + uni(rng);
  }
  double mean = 0;
  for (double v : out) mean += v;
  mean /= double(n);
  for (double& v : out) v -= mean;
  const double p = PeakOf(out);
  for (double& v : out) v /= p;
  return out;
}

int Range(const NoiseShapingCoeffs& c0, int mult, double limit, double seconds) {
  NoiseShapingCoeffs c = c0;
  c.limit = limit;
  const double sr = 44100.0;
  const size_t lead = 441, body = size_t(seconds * sr);
  const size_t n = lead + body + lead;
  const double full = 2.0 * limit;  // source amplitude whose g*x is L
  struct Case {
    std::string name;
    std::vector<double> x;  // at the DSD rate
  };
  std::vector<Case> cases;
  auto source = [&](auto fn) {
    std::vector<double> v(n, 0.0);
    for (size_t t = 0; t < body; ++t) v[lead + t] = fn(t);
    return v;
  };
  // The source interpolated, then scaled so its band-limited peak is L.
  auto atPeak = [&](const std::string& name, auto fn) {
    std::vector<double> x = Interpolate(source(fn), mult);
    const double k = full / PeakOf(x);
    for (double& v : x) v *= k;
    cases.push_back({name, std::move(x)});
  };
  // The source interpolated as it is: the modulator clips it to L.
  auto hot = [&](const std::string& name, auto fn) {
    cases.push_back({name, Interpolate(source(fn), mult)});
  };
  const double pi = M_PI;
  hot("dc+", [&](size_t) { return full; });
  hot("dc-", [&](size_t) { return -full; });
  hot("dc+x4", [&](size_t) { return 4 * full; });
  atPeak("square20", [&](size_t t) { return std::fmod(t * 20.0, sr) < sr / 2 ? 1.0 : -1.0; });
  atPeak("square1k", [&](size_t t) { return std::fmod(t * 1000.0, sr) < sr / 2 ? 1.0 : -1.0; });
  hot("square1k-fs", [&](size_t t) { return std::fmod(t * 1000.0, sr) < sr / 2 ? full : -full; });
  hot("square100x4", [&](size_t t) { return std::fmod(t * 100.0, sr) < sr / 2 ? 4 * full : -4 * full; });
  hot("square5kx4", [&](size_t t) { return std::fmod(t * 5000.0, sr) < sr / 2 ? 4 * full : -4 * full; });
  for (double f : {20.0, 997.0, 5000.0, 10000.0, 20000.0})
    atPeak("sine" + std::to_string(int(f)), [&, f](size_t t) { return std::sin(2 * pi * f * t / sr); });
  atPeak("fs4-45", [&](size_t t) { return std::sin(pi * t / 2.0 + pi / 4); });
  hot("sine50x4", [&](size_t t) { return 4 * full * std::sin(2 * pi * 50.0 * t / sr); });
  hot("sine997x4", [&](size_t t) { return 4 * full * std::sin(2 * pi * 997.0 * t / sr); });
  hot("sine15kx4", [&](size_t t) { return 4 * full * std::sin(2 * pi * 15000.0 * t / sr); });
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<double> white(body);
  for (double& v : white) v = uni(rng);
  atPeak("white", [&](size_t t) { return white[t]; });
  hot("white-fs", [&](size_t t) { return full * white[t]; });
  hot("white-x4", [&](size_t t) { return 4 * full * white[t]; });
  std::vector<double> pink = Pink(body, 99);
  // hard-clipped pink noise at about 6 dB of crest factor
  std::vector<double> pinkClip(body);
  for (size_t t = 0; t < body; ++t) pinkClip[t] = std::max(-0.35, std::min(0.35, pink[t]));
  atPeak("pink-clipped", [&](size_t t) { return pinkClip[t]; });
  hot("pink-x4", [&](size_t t) { return 4 * full * pinkClip[t] / 0.35; });
  size_t total = 0;
  double worst = 0;
  for (const Case& k : cases) {
    tolvane::NoiseShaper ns(c, 0.5, c.order + 1);
    std::vector<uint8_t> bits(k.x.size());
    ns.Modulate(k.x.data(), bits.data(), k.x.size());
    const double peakV = PeakQuantiserInput(c, limit, k.x);
    total += ns.restarts();
    if (ns.restarts() == 0) worst = std::max(worst, peakV);
    std::printf("%-13s restarts %5lu limited %9lu peakIn %.4f peakV %.3f\n", k.name.c_str(),
                (unsigned long)ns.restarts(), (unsigned long)ns.limitedSamples(), ns.peakInput(), peakV);
  }
  std::printf("range %.4f restarts %zu worst %.3f\n", limit, total, worst);
  return 0;
}

// The level of a slow DC ramp (at the quantiser, g = 1) at which the loop
// runs away: the quantiser input leaves the few units a working loop keeps.
int Msa(const NoiseShapingCoeffs& c, int mult, double seconds) {
  const size_t n = size_t(seconds * 44100.0 * mult);
  const uint32_t M = c.order;
  std::vector<double> a(M), b(M), w(M + 1, 0.0);
  for (uint32_t i = 0; i < M; ++i) {
    a[i] = c.n[i] - c.d[i];
    b[i] = c.d[i];
  }
  for (size_t t = 0; t < n; ++t) {
    double x = double(t) / double(n);
    const double v = loop::QuantiserInput(x, w, a.data(), M);
    if (!(std::fabs(v) < 50.0)) {
      std::printf("msa %.4f\n", x);
      return 0;
    }
    double u;
    loop::Decide(v, u);
    loop::Advance(w, u, b.data(), M);
  }
  std::printf("msa 1.0000\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ntf_sim snr FILE MULT LEVEL [FREQ] [SECONDS] | stab FILE MULT [SCALE]\n");
    return 2;
  }
  NoiseShapingCoeffs c;
  if (!ReadNs(argv[2], c)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  int mult = std::atoi(argv[3]);
  if (std::strcmp(argv[1], "snr") == 0) {
    double lvl = argc > 4 ? std::atof(argv[4]) : -6.0;
    double f = argc > 5 ? std::atof(argv[5]) : 997.0;
    double sec = argc > 6 ? std::atof(argv[6]) : 4194304.0 / 2822400.0;
    return Snr(c, mult, lvl, f, sec);
  }
  if (std::strcmp(argv[1], "range") == 0)
    return Range(c, mult, std::atof(argv[4]), argc > 5 ? std::atof(argv[5]) : 0.5);
  if (std::strcmp(argv[1], "msa") == 0) return Msa(c, mult, argc > 4 ? std::atof(argv[4]) : 0.5);
  if (std::strcmp(argv[1], "stab") == 0) return Stab(c, mult, argc > 4 ? std::atof(argv[4]) : 1.0, false, argc > 5 ? std::atoi(argv[5]) : 12345);
  if (std::strcmp(argv[1], "quick") == 0) return Stab(c, mult, argc > 4 ? std::atof(argv[4]) : 1.0, true, argc > 5 ? std::atoi(argv[5]) : 12345);
  return 2;
}
