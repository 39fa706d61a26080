#include "tools/clip_reference.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <fftw3.h>

#include <complex>
#include <mutex>

#include "tools/analysis.h"
#include "tools/analyze_texts.h"
#include "tools/fir_design.h"

namespace tolvane::analysis {
namespace {

constexpr double kPassEdge = 0.4535;  // of the source rate
constexpr double kStopEdge = 0.5;
// The first pass: points per sample, and how near the limit a point must
// come for its sample to be worked out densely. Between points a quarter
// sample apart a band-limited peak lies at most 1 - cos(2 pi 0.5 / 8) = 7.6 %
// above the nearer one.
constexpr unsigned kCoarsePoints = 4;
constexpr double kNearLimit = 0.9;

// Polyphase table of a Kaiser low-pass h (in samples of its input):
// tap(p, o) = h(p / K - o) for the offsets o = -half .. half.
class PolyphaseKernel {
 public:
  PolyphaseKernel(unsigned phases, double passEdge, double stopEdge) : phases_(phases) {
    const double beta = KaiserBeta(kClipKernelDb);
    half_ = KaiserHalfLength(kClipKernelDb, stopEdge - passEdge) + 1;
    const double cutoff = 0.5 * (passEdge + stopEdge);
    taps_.resize(size_t(phases) * Width());
    for (unsigned p = 0; p < phases; ++p)
      for (int o = -half_; o <= half_; ++o)
        taps_[p * Width() + size_t(o + half_)] =
            KaiserSincAt(double(p) / phases - o, double(half_), cutoff, beta);
  }
  int Half() const { return half_; }
  size_t Width() const { return size_t(2 * half_ + 1); }
  unsigned Phases() const { return phases_; }
  const double* Row(unsigned p) const { return taps_.data() + size_t(p) * Width(); }

  // The interpolated signal at n + p / K.
  double At(const std::vector<double>& x, int64_t n, unsigned p) const {
    const double* t = Row(p);
    double s = 0.0;
    for (int o = -half_; o <= half_; ++o) {
      const int64_t i = n + o;
      if (i >= 0 && i < int64_t(x.size())) s += x[size_t(i)] * t[o + half_];
    }
    return s;
  }
  // Adds value x h(n + o - (m + p / K)) to out[n + o] around m: a point at
  // m + p / K taken back to the samples.
  void Spread(std::vector<double>& out, int64_t m, unsigned p, double value) const {
    const double* t = Row(p);
    for (int o = -half_; o <= half_; ++o) {
      const int64_t i = m + o;
      if (i >= 0 && i < int64_t(out.size())) out[size_t(i)] += value * t[o + half_];
    }
  }

 private:
  unsigned phases_;
  int half_ = 0;
  std::vector<double> taps_;
};

// Samples n whose interval [n, n + 1) may reach the clip level.
std::vector<char> NearTheLimit(const std::vector<double>& x, const PolyphaseKernel& k, double level) {
  const unsigned stride = std::max(1u, k.Phases() / kCoarsePoints);
  std::vector<char> near(x.size() + 1, 0);
  for (int64_t n = -1; n < int64_t(x.size()); ++n) {
    for (unsigned p = 0; p < k.Phases(); p += stride) {
      if (std::fabs(k.At(x, n, p)) > kNearLimit * level) {
        if (n >= 0) near[size_t(n)] = 1;
        if (p == 0 && n > 0) near[size_t(n - 1)] = 1;  // the peak may lie just before
        break;
      }
    }
  }
  near.pop_back();
  return near;
}

// The first interpolation step as the engine's high-precision path runs it:
// zero-stuffed, filtered by the J taps, times 2; centred, so sample 2n stands
// for source sample n.
std::vector<double> FirstStep(const std::vector<double>& x, const std::vector<double>& taps) {
  const int64_t j = int64_t(taps.size()), c = (j - 1) / 2;
  std::vector<double> v(2 * x.size());
  for (int64_t m = 0; m < int64_t(v.size()); ++m) {
    double s = 0.0;
    for (int64_t t = (m + c) % 2; t < j; t += 2) {
      const int64_t i = (m + c - t) / 2;
      if (i >= 0 && i < int64_t(x.size())) s += taps[size_t(t)] * x[size_t(i)];
    }
    v[size_t(m)] = 2.0 * s;
  }
  return v;
}

// The low-precision path's first steps as the engine runs them: per step
// the values zero-stuffed, then the step's sections, t = (c0 x - c1 w1) -
// c2 w2 and y = (c3 t + c4 w1) + c5 w2, times 2 (the engine's gain makes up
// for the stuffed zeros). Not centred: the result lags by the path's delay.
std::vector<double> EllipticSteps(const std::vector<double>& x, const std::vector<std::vector<double>>& steps) {
  std::vector<double> v(x);
  for (const std::vector<double>& c : steps) {
    const size_t q = c.size() / 6;
    std::vector<double> w1(q, 0.0), w2(q, 0.0), next(2 * v.size());
    for (size_t m = 0; m < next.size(); ++m) {
      double y = m % 2 == 0 ? v[m / 2] : 0.0;
      for (size_t k = 0; k < q; ++k) {
        const double* s = c.data() + 6 * k;
        const double t = (s[0] * y - s[1] * w1[k]) - s[2] * w2[k];
        y = (s[3] * t + s[4] * w1[k]) + s[5] * w2[k];
        w2[k] = w1[k];
        w1[k] = t;
      }
      next[m] = 2.0 * y;
    }
    v.swap(next);
  }
  return v;
}

// The steps' response at f (cycles per source sample).
std::complex<double> EllipticResponse(const std::vector<std::vector<double>>& steps, double f) {
  std::complex<double> h = 1.0;
  double rate = 1.0;
  for (const std::vector<double>& c : steps) {
    rate *= 2.0;
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / rate), z2 = z1 * z1;
    for (size_t k = 0; k + 6 <= c.size(); k += 6) {
      const double* s = c.data() + k;
      h *= s[0] * (s[3] + s[4] * z1 + s[5] * z2) / (1.0 + s[1] * z1 + s[2] * z2);
    }
  }
  return h;
}

// What the clip removed, taken from the path's output back to the source:
// divided by the steps' response below kPassEdge (above it the steps stop
// and the measurement does not look), by one transform over the channel.
void UndoEllipticSteps(std::vector<double>& d, const std::vector<std::vector<double>>& steps) {
  size_t n = 1;
  while (n < 2 * d.size() + 4096) n <<= 1;
  std::vector<double> buf(n, 0.0);
  std::copy(d.begin(), d.end(), buf.begin());
  std::vector<std::complex<double>> spec(n / 2 + 1);
  fftw_plan fwd, bwd;
  {
    std::lock_guard<std::mutex> lock(FftwPlannerMutex());
    fwd = fftw_plan_dft_r2c_1d(int(n), buf.data(), reinterpret_cast<fftw_complex*>(spec.data()), FFTW_ESTIMATE);
    bwd = fftw_plan_dft_c2r_1d(int(n), reinterpret_cast<fftw_complex*>(spec.data()), buf.data(), FFTW_ESTIMATE);
  }
  fftw_execute(fwd);
  for (size_t k = 0; k < spec.size(); ++k) {
    const double f = double(k) / double(n);
    spec[k] = f < kPassEdge ? spec[k] / EllipticResponse(steps, f) / double(n) : 0.0;
  }
  fftw_execute(bwd);
  {
    std::lock_guard<std::mutex> lock(FftwPlannerMutex());
    fftw_destroy_plan(fwd);
    fftw_destroy_plan(bwd);
  }
  std::copy(buf.begin(), buf.begin() + int64_t(d.size()), d.begin());
}

}  // namespace

std::vector<double> ClipAtLimit(const std::vector<double>& x, double rate, double limit, unsigned ratio,
                                const InterpolationModel& model, LimitedEvents& events) {
  events = LimitedEvents{};
  const unsigned points = std::clamp(ratio, 2u, kClipOversampling);  // per source sample
  // The signal whose points are clipped: the source, or its first steps at
  // 2^S times the rate, whose band ends at 0.5 / 2^S of that rate.
  const bool elliptic = !model.ellipticSteps.empty();
  std::vector<std::vector<double>> steps;
  for (const std::vector<double>& c : model.ellipticSteps)
    if (steps.size() < 3 && (2u << steps.size()) <= points) steps.push_back(c);
  const unsigned factor = elliptic ? 1u << steps.size() : model.firstStep.empty() ? 1 : 2;
  const std::vector<double> base = elliptic ? EllipticSteps(x, steps)
                                            : factor == 2 ? FirstStep(x, model.firstStep) : x;
  const double band = 0.5 / factor;
  const PolyphaseKernel up = factor > 1 ? PolyphaseKernel(points / factor, band, 1.0 - band)
                                        : PolyphaseKernel(points, kPassEdge, kStopEdge);
  const PolyphaseKernel back(points, kPassEdge, kStopEdge);
  const double level = limit / 0.5;  // in the source's scale
  const std::vector<char> near = NearTheLimit(base, up, level);
  std::vector<double> removed(x.size(), 0.0);
  const int64_t gap = std::max<int64_t>(1, std::llround(kEventGapSeconds * rate * points));
  int64_t lastClipped = -gap - 1;  // in points
  for (int64_t n = 0; n < int64_t(base.size()); ++n) {
    if (!near[size_t(n)]) continue;
    for (unsigned p = 0; p < up.Phases(); ++p) {
      const double u = up.At(base, n, p);
      if (!(std::fabs(u) > level)) continue;
      events.peak = std::max(events.peak, 0.5 * std::fabs(u));
      const int64_t point = n * up.Phases() + p;  // = source sample x points + phase
      if (point - lastClipped > gap) ++events.count;
      lastClipped = point;
      ++events.points;
      // What the clip removed, back at the source rate: a share of the
      // low-pass centred on the point.
      back.Spread(removed, point / points, unsigned(point % points), (std::copysign(level, u) - u) / points);
    }
  }
  if (elliptic && events.points > 0) UndoEllipticSteps(removed, steps);
  std::vector<double> out(x);
  for (size_t i = 0; i < out.size(); ++i) out[i] += removed[i];
  return out;
}

bool ReadEllipticStep(const std::string& path, std::vector<double>& values, Text& error) {
  std::ifstream in(path);
  std::string line;
  long count = 0;
  values.clear();
  if (!std::getline(in, line) || (count = std::strtol(line.c_str(), nullptr, 10)) < 1 || !std::getline(in, line)) {
    error = Text(analyze::text::kAnalyzeNotSectionFile, path);
    return false;
  }
  double v = 0.0;
  while (long(values.size()) < 6 * count && in >> v) values.push_back(v);
  if (long(values.size()) != 6 * count) {
    error = Text(analyze::text::kAnalyzeFewSectionValues, path);
    return false;
  }
  return true;
}

bool ReadFirstStep(const std::string& path, std::vector<double>& taps, Text& error) {
  std::ifstream in(path);
  long count = 0;
  taps.clear();
  if (!(in >> count) || count < 1 || count % 2 == 0 || count > 1 << 20) {
    error = Text(analyze::text::kAnalyzeNotFilterFile, path);
    return false;
  }
  double v = 0.0;
  while (long(taps.size()) < count && in >> v) taps.push_back(v);
  if (long(taps.size()) != count) {
    error = Text(analyze::text::kAnalyzeFewTaps, path);
    return false;
  }
  return true;
}

bool ReadDesignLimit(const std::string& path, double& limit, Text& error) {
  std::ifstream in(path);
  if (!in) {
    error = Text(analyze::text::kAnalyzeShapingUnreadable, path);
    return false;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word, extra;
    if (!(words >> word)) continue;
    if (words >> extra) {
      error = Text(analyze::text::kAnalyzeShapingTwoValues, path);
      return false;
    }
    lines.push_back(word);
  }
  char* end = nullptr;
  const long order = lines.empty() ? 0 : std::strtol(lines[0].c_str(), &end, 10);
  const size_t m = size_t(std::max(0L, order));
  if (lines.empty() || *end != '\0' || order < 1 || lines.size() < 2 * m + 2 || lines[m + 1] != "0") {
    error = Text(analyze::text::kAnalyzeNotShapingFile, path);
    return false;
  }
  limit = 0.0;
  const size_t tail = lines.size() - (2 * m + 2);
  if (tail == 0 || (tail == 1 && lines.back() == "0")) return true;
  limit = tail == 2 && lines[2 * m + 2] == "0" ? std::strtod(lines.back().c_str(), &end) : 0.0;
  if (tail != 2 || lines[2 * m + 2] != "0" || *end != '\0' || !std::isfinite(limit) || !(limit > 0.0)) {
    error = Text(analyze::text::kAnalyzeShapingLimit, path);
    return false;
  }
  return true;
}

std::string DesignFileFor(const std::string& folder, unsigned streamRate) {
  const std::string dir = folder.empty() ? std::string(".") : folder;
  for (unsigned family : {44100u, 48000u}) {
    if (streamRate % family != 0) continue;
    const std::string own = dir + "/NoiseShapingCoeff_DSD" + std::to_string(streamRate / family) + ".dat";
    struct stat st {};
    if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return own;
  }
  return dir + "/NoiseShapingCoeff.dat";
}

}  // namespace tolvane::analysis
