// Reference check of the per-step interpolation filters: the whole doubling
// chain simulated outside the engine, step 1 with the common file and steps
// 2..L either with the common file too ("old", what the engine does today)
// or with FIRFilter_<k>.dat / IIRFilter_<k>.dat ("new"). The files are read
// by the engine's own loaders, the modulator is the engine's own
// (engine/dsp/noise_shaper.cpp) and the bit stream is measured by the analysis
// the quality table uses (tools/analysis.cpp). Not part of the build;
// check_chain.py compiles it with g++.
//
// How each step runs, as the engine runs it:
//   high  every step zero-stuffs and convolves, result times 2 (unity gain at
//         DC); a filter of more than 64 taps by FFT overlap-add, a shorter
//         one as a direct polyphase interpolator (output 2m from the even
//         taps, 2m+1 from the odd ones, each a dot product in increasing tap
//         order, zero taps skipped). The modulator's gain is 0.5.
//   low   every step zero-stuffs (no factor 2) and runs the section cascade
//         t = (c0*x - c1*w1) - c2*w2, y = (c3*t + c4*w1) + c5*w2; the
//         modulator's gain is ratio/2.
//
//   chain_sim [--source HZ] COMMAND ...: a source rate other than 44.1 kHz.
//
//   chain_sim quality DIR MULT high|low old|new LEVEL_DB [FREQ [PHASE]]
//       a sine (starting phase PHASE radians) at the 44.1 kHz source through the chain and the modulator
//       (DIR's NoiseShapingCoeff_DSD<MULT>.dat); the bit stream measured as
//       tolvane-analyze measures it (skip 0.1 s, 2^22 samples at DSD64 scaled
//       with the rate). Prints the SNR, the level and the noise density of
//       the octave bands 25-50 kHz, 50-100 kHz, ... up to Nyquist.
//   chain_sim signal DIR MULT high|low old|new KIND [LEVEL_DB|SEED]
//       the chain alone (no modulator) on a test signal, KIND one of
//       tone:<Hz>, noise (full-scale uniform white noise), square (full-scale
//       1 kHz square after 20 ms of silence). Prints the peak |value| at the
//       last step (unity-gain scale: 1 is full scale), the power of the output
//       in 0-20 kHz and in the octave bands above (dB re. a 0 dBFS sine), and
//       writes the analysed output to OUT if given as the last argument
//       (raw doubles), for the in-band difference.
//   chain_sim diff A.raw B.raw MULT SHIFT
//       the in-band (0-20 kHz) power of A - B (B moved SHIFT samples later
//       first) against B's: how far two chains differ in band.
//   chain_sim delay DIR MULT old|new
//       the FIR chain's delay: samples at the DSD rate, and source samples.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/noise_shaper.h"
#include "tools/analysis.h"

using namespace tolvane;

namespace {

double kSourceRate = 44100.0;  // --source HZ changes it
constexpr double kPassEdgeHz = 20000.0;

class Step {
 public:
  virtual ~Step() = default;
  // n inputs to 2n outputs; the state carries over.
  virtual void Run(const double* in, size_t n, double* out) = 0;
};

// Direct polyphase 2x interpolator.
class DirectFir : public Step {
 public:
  explicit DirectFir(const std::vector<double>& h) {
    const size_t j = h.size();
    span_ = (j + 1) / 2;
    for (size_t i = 0; i < j; ++i) {
      if (h[i] == 0.0) continue;
      (i % 2 == 0 ? even_ : odd_).push_back({i / 2, h[i]});
    }
    hist_.assign(span_ - 1, 0.0);
  }
  void Run(const double* in, size_t n, double* out) override {
    buf_.resize(hist_.size() + n);
    std::copy(hist_.begin(), hist_.end(), buf_.begin());
    std::copy(in, in + n, buf_.begin() + hist_.size());
    const double* x = buf_.data() + hist_.size();  // x[m - i] valid for i < span
    for (size_t m = 0; m < n; ++m) {
      double e = 0.0, o = 0.0;
      for (const Tap& t : even_) e = e + t.h * x[ptrdiff_t(m) - ptrdiff_t(t.lag)];
      for (const Tap& t : odd_) o = o + t.h * x[ptrdiff_t(m) - ptrdiff_t(t.lag)];
      out[2 * m] = e * 2.0;
      out[2 * m + 1] = o * 2.0;
    }
    std::copy(buf_.end() - hist_.size(), buf_.end(), hist_.begin());
  }

 private:
  struct Tap {
    size_t lag;
    double h;
  };
  size_t span_;
  std::vector<Tap> even_, odd_;
  std::vector<double> hist_, buf_;
};

// FFT overlap-add of the zero-stuffed input, sub-blocks of kBlock inputs.
class FftFir : public Step {
 public:
  explicit FftFir(const std::vector<double>& h) : j_(h.size()) {
    n_ = 1;
    while (n_ < 2 * kBlock + j_ - 1) n_ *= 2;
    bins_ = n_ / 2 + 1;
    in_ = fftw_alloc_real(n_);
    out_ = fftw_alloc_real(n_);
    spec_ = fftw_alloc_complex(bins_);
    kernel_.resize(bins_);
    fwd_ = fftw_plan_dft_r2c_1d(int(n_), in_, spec_, FFTW_ESTIMATE);
    inv_ = fftw_plan_dft_c2r_1d(int(n_), spec_, out_, FFTW_ESTIMATE);
    std::fill(in_, in_ + n_, 0.0);
    std::copy(h.begin(), h.end(), in_);
    fftw_execute(fwd_);
    for (size_t k = 0; k < bins_; ++k) kernel_[k] = {spec_[k][0] / double(n_), spec_[k][1] / double(n_)};
    tail_.assign(j_ - 1, 0.0);
  }
  ~FftFir() override {
    fftw_destroy_plan(fwd_);
    fftw_destroy_plan(inv_);
    fftw_free(in_);
    fftw_free(out_);
    fftw_free(spec_);
  }
  void Run(const double* in, size_t n, double* out) override {
    for (size_t done = 0; done < n; done += kBlock) {
      const size_t b = std::min(kBlock, n - done);
      std::fill(in_, in_ + n_, 0.0);
      for (size_t m = 0; m < b; ++m) in_[2 * m] = in[done + m];
      fftw_execute(fwd_);
      for (size_t k = 0; k < bins_; ++k) {
        const std::complex<double> v = std::complex<double>(spec_[k][0], spec_[k][1]) * kernel_[k];
        spec_[k][0] = v.real();
        spec_[k][1] = v.imag();
      }
      fftw_execute(inv_);
      const size_t len = 2 * b;
      for (size_t i = 0; i < j_ - 1; ++i) out_[i] += tail_[i];
      for (size_t i = 0; i < len; ++i) out[2 * done + i] = out_[i] * 2.0;
      // What spills past this block waits for the next one.
      for (size_t i = 0; i < j_ - 1; ++i) tail_[i] = out_[len + i];
    }
  }

 private:
  static constexpr size_t kBlock = 4096;
  size_t j_, n_, bins_;
  double *in_, *out_;
  fftw_complex* spec_;
  std::vector<std::complex<double>> kernel_;
  fftw_plan fwd_, inv_;
  std::vector<double> tail_;
};

class Sections : public Step {
 public:
  explicit Sections(const std::vector<IirSection>& s) : s_(s), w1_(s.size(), 0.0), w2_(s.size(), 0.0) {}
  void Run(const double* in, size_t n, double* out) override {
    const size_t q = s_.size();
    for (size_t i = 0; i < 2 * n; ++i) {
      double v = (i % 2 == 0) ? in[i / 2] : 0.0;
      for (size_t k = 0; k < q; ++k) {
        const double* c = s_[k].c;
        const double t = (c[0] * v - c[1] * w1_[k]) - c[2] * w2_[k];
        v = (c[3] * t + c[4] * w1_[k]) + c[5] * w2_[k];
        w2_[k] = w1_[k];
        w1_[k] = t;
      }
      out[i] = v;
    }
  }

 private:
  std::vector<IirSection> s_;
  std::vector<double> w1_, w2_;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "chain_sim: %s\n", why.c_str());
  std::exit(2);
}

std::string StepFile(const std::string& dir, const char* base, uint32_t k, bool perStep) {
  if (perStep && k >= 2) return dir + "/" + base + "_" + std::to_string(k) + ".dat";
  return dir + "/" + base + ".dat";
}

struct Chain {
  std::vector<std::unique_ptr<Step>> steps;
  std::vector<uint32_t> taps;  // FIR tap count per step (0 in the low path)
  std::vector<std::vector<double>> bufs;
  bool high = true;
  uint32_t ratio = 1;

  Chain(const std::string& dir, uint32_t mult, bool high_, bool perStep) : high(high_) {
    ratio = mult;  // DSD<m>: m x the source rate
    uint32_t levels = 0;
    while ((1u << levels) < ratio) ++levels;
    if ((1u << levels) != ratio) Die("MULT must be a power of two");
    for (uint32_t k = 1; k <= levels; ++k) {
      if (high) {
        FirTaps t;
        const std::string path = StepFile(dir, "FIRFilter", k, perStep);
        if (!LoadFirTaps(path, t).ok()) Die("cannot load " + path);
        taps.push_back(t.count);
        if (t.count > 64)
          steps.emplace_back(new FftFir(t.h));
        else
          steps.emplace_back(new DirectFir(t.h));
      } else {
        std::vector<IirSection> s;
        const std::string path = StepFile(dir, "IIRFilter", k, perStep);
        if (!LoadIirSections(path, s).ok()) Die("cannot load " + path);
        taps.push_back(0);
        steps.emplace_back(new Sections(s));
      }
    }
    bufs.resize(levels + 1);
  }
  // n source samples to n*ratio samples at the last step (unity gain).
  const std::vector<double>& Run(const double* in, size_t n) {
    bufs[0].assign(in, in + n);
    for (size_t k = 0; k < steps.size(); ++k) {
      bufs[k + 1].resize(2 * bufs[k].size());
      steps[k]->Run(bufs[k].data(), bufs[k].size(), bufs[k + 1].data());
    }
    return bufs.back();
  }
  // Modulator gain that makes the modulator see half scale.
  double ModulatorGain() const { return high ? 0.5 : double(ratio) / 2.0; }
  // Scale from the chain's output to unity gain at DC.
  double OutputScale() const { return high ? 1.0 : std::ldexp(1.0, int(steps.size())); }
};

// Octave bands from 25 kHz up to Nyquist.
std::vector<analysis::Band> OctaveBands(double rate) {
  std::vector<analysis::Band> b;
  for (double lo = 25000.0; 2.0 * lo <= rate / 2.0 + 1.0; lo *= 2.0) b.push_back({lo, 2.0 * lo});
  return b;
}

// Power in [lo, hi] of a kept spectrum, dB re. the 0 dBFS sine (bit-stream
// scale: amplitude 0.5); density when perHz.
double BandDb(const analysis::ChannelMeasurement& m, double lo, double hi, bool perHz) {
  const size_t last = m.binPower.size() - 1;
  const size_t a = std::min(last, size_t(std::ceil(lo / m.binHz)));
  const size_t b = std::min(last, size_t(std::floor(hi / m.binHz)));
  double sum = 0.0;
  for (size_t k = a; k <= b; ++k) sum += m.binPower[k];
  if (perHz) sum /= double(b - a + 1) * m.binHz;
  return 10.0 * std::log10(sum / 0.125);
}

double Sine(double amp, double freq, size_t t, double phase = 0.0) {
  return amp * std::sin(2.0 * M_PI * (std::fmod(freq * double(t), kSourceRate) / kSourceRate) + phase);
}

int Quality(const std::string& dir, uint32_t mult, bool high, bool perStep, double levelDb, double freq,
            double phase) {
  Chain chain(dir, mult, high, perStep);
  NoiseShapingCoeffs ns;
  const std::string nsPath = dir + "/" + PerRateNoiseShapingFileName(mult);
  if (!LoadNoiseShapingCoeffs(nsPath, ns).ok()) Die("cannot load " + nsPath);
  NoiseShaper shaper(ns, chain.ModulatorGain(), high ? ns.order + 1 : 13);
  const double rate = kSourceRate * mult;
  analysis::AnalysisSpan span;
  Text error;
  if (!analysis::ChooseAnalysisSpan(~uint64_t(0) >> 1, rate, span, error)) Die(error.In(Language::kEnglish));
  const size_t block = 1024;
  const size_t sourceCount = (span.skip + span.length) / mult + 2 * block;
  const double amp = std::pow(10.0, levelDb / 20.0);
  std::vector<double> src(block), y(span.length);
  std::vector<uint8_t> bits;
  size_t at = 0;  // DSD samples produced so far
  for (size_t s0 = 0; s0 < sourceCount && at < span.skip + span.length; s0 += block) {
    for (size_t i = 0; i < block; ++i) src[i] = Sine(amp, freq, s0 + i, phase);
    const std::vector<double>& x = chain.Run(src.data(), block);
    bits.resize(x.size());
    shaper.Modulate(x.data(), bits.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i, ++at)
      if (at >= span.skip && at < span.skip + span.length) y[at - span.skip] = bits[i] ? 1.0 : -1.0;
  }
  analysis::MeasureOptions opt;
  opt.toneHz = freq;
  opt.keepSpectrum = true;
  const analysis::ChannelMeasurement m = analysis::MeasureSegment(y.data(), y.size(), rate, opt);
  if (!m.ok) Die(m.error.In(Language::kEnglish));
  std::printf("snr %.3f level %.4f dens", m.snrDb, m.toneLevelDbfs);
  for (const analysis::Band& b : OctaveBands(rate)) std::printf(" %.2f", BandDb(m, b.lowHz, b.highHz, true));
  std::printf("\n");
  return 0;
}

int Signal(const std::string& dir, uint32_t mult, bool high, bool perStep, const std::string& kind,
           double param, const char* rawOut) {
  Chain chain(dir, mult, high, perStep);
  const double rate = kSourceRate * mult;
  const double scale = chain.OutputScale();
  // 20 ms of silence, then 0.5 s of signal, then 20 ms of silence.
  const size_t lead = 882, body = 22050, block = 441;
  const size_t sourceCount = 2 * lead + body;
  std::vector<double> src(sourceCount, 0.0);
  std::mt19937_64 rng{uint64_t(param)};
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  for (size_t t = 0; t < body; ++t) {
    double v;
    if (kind == "noise")
      v = uni(rng);
    else if (kind == "square")
      v = std::fmod(double(t) * 1000.0, kSourceRate) < kSourceRate / 2.0 ? 1.0 : -1.0;
    else if (kind.rfind("tone:", 0) == 0)
      v = Sine(std::pow(10.0, param / 20.0), std::atof(kind.c_str() + 5), t);
    else
      Die("unknown signal " + kind);
    src[lead + t] = v;
  }
  // Analysed: a 7-smooth span inside the signal, from 0.1 s of it on.
  const size_t from = (lead + 4410) * mult;
  const size_t length = analysis::LargestSmoothLength((body - 2 * 4410) * mult);
  std::vector<double> y(length);
  double peak = 0.0;
  size_t at = 0;
  for (size_t s0 = 0; s0 < sourceCount; s0 += block) {
    const std::vector<double>& x = chain.Run(src.data() + s0, block);
    for (size_t i = 0; i < x.size(); ++i, ++at) {
      const double v = x[i] * scale;
      peak = std::max(peak, std::fabs(v));
      if (at >= from && at < from + length) y[at - from] = 0.5 * v;  // source full scale at 0.5
    }
  }
  if (rawOut) {
    std::FILE* f = std::fopen(rawOut, "wb");
    if (!f || std::fwrite(y.data(), sizeof(double), y.size(), f) != y.size()) Die("cannot write raw output");
    std::fclose(f);
  }
  analysis::MeasureOptions opt;
  opt.keepSpectrum = true;
  const analysis::ChannelMeasurement m = analysis::MeasureSegment(y.data(), y.size(), rate, opt);
  if (!m.ok) Die(m.error.In(Language::kEnglish));
  std::printf("peak %.4f band %.2f bands", peak, BandDb(m, 0.0, kPassEdgeHz, false));
  for (const analysis::Band& b : OctaveBands(rate)) std::printf(" %.2f", BandDb(m, b.lowHz, b.highHz, false));
  std::printf("\n");
  return 0;
}

std::vector<double> ReadRaw(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) Die(std::string("cannot open ") + path);
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  std::vector<double> v(size_t(size) / sizeof(double));
  if (std::fread(v.data(), sizeof(double), v.size(), f) != v.size()) Die("short read");
  std::fclose(f);
  return v;
}

int Diff(const char* pathA, const char* pathB, uint32_t mult, long shift) {
  const std::vector<double> a = ReadRaw(pathA), b = ReadRaw(pathB);
  // B moved `shift` samples later: d[i] = a[i + shift] - b[i] over the common part.
  const size_t n0 = std::min(a.size() - std::max(0L, shift), b.size()) - size_t(std::max(0L, -shift));
  const size_t n = analysis::LargestSmoothLength(n0);
  std::vector<double> d(n), r(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t ib = i + size_t(std::max(0L, -shift));
    d[i] = a[ib + shift] - b[ib];
    r[i] = b[ib];
  }
  analysis::MeasureOptions opt;
  opt.keepSpectrum = true;
  const double rate = kSourceRate * mult;
  const analysis::ChannelMeasurement md = analysis::MeasureSegment(d.data(), n, rate, opt);
  const analysis::ChannelMeasurement mr = analysis::MeasureSegment(r.data(), n, rate, opt);
  if (!md.ok || !mr.ok) Die("cannot measure");
  std::printf("diff %.2f dB re. the signal in 0-20 kHz (signal %.2f, difference %.2f dB re. 0 dBFS)\n",
              BandDb(md, 0.0, kPassEdgeHz, false) - BandDb(mr, 0.0, kPassEdgeHz, false),
              BandDb(mr, 0.0, kPassEdgeHz, false), BandDb(md, 0.0, kPassEdgeHz, false));
  return 0;
}

int Delay(const std::string& dir, uint32_t mult, bool perStep) {
  Chain chain(dir, mult, true, perStep);
  uint64_t out = 0;
  for (size_t k = 0; k < chain.taps.size(); ++k)
    out += uint64_t((chain.taps[k] - 1) / 2) << (chain.taps.size() - 1 - k);
  std::printf("delay %llu samples at the DSD rate (%.4f source samples)\n", (unsigned long long)out,
              double(out) / mult);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--source") {
    kSourceRate = std::atof(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) Die("usage: see the head of chain_sim.cpp");
  const std::string cmd = argv[1];
  auto path = [&](int i) { return std::string(argv[i]); };
  if (cmd == "quality" && argc >= 7)
    return Quality(path(2), uint32_t(std::atoi(argv[3])), path(4) == "high", path(5) == "new",
                   std::atof(argv[6]), argc > 7 ? std::atof(argv[7]) : 997.0,
                   argc > 8 ? std::atof(argv[8]) : 0.0);
  if (cmd == "signal" && argc >= 7)
    return Signal(path(2), uint32_t(std::atoi(argv[3])), path(4) == "high", path(5) == "new", path(6),
                  argc > 7 ? std::atof(argv[7]) : 0.0, argc > 8 ? argv[8] : nullptr);
  if (cmd == "diff" && argc >= 6) return Diff(argv[2], argv[3], uint32_t(std::atoi(argv[4])), std::atol(argv[5]));
  if (cmd == "delay" && argc >= 5) return Delay(path(2), uint32_t(std::atoi(argv[3])), path(4) == "new");
  Die("usage: see the head of chain_sim.cpp");
}
