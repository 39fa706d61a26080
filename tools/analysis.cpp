#include "tools/analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "tools/analyze_texts.h"

namespace tolvane::analysis {
namespace {

std::mutex& PlannerMutex() { return FftwPlannerMutex(); }

// Modified Bessel function of the first kind, order 0, by its power series
// (converges quickly for the arguments a window needs, x <= ~50).
double BesselI0(double x) {
  // Term k is (x^2/4)^k / (k!)^2, built from the term before it so that no factorial is ever
  // formed. For x = 2, q is 1 and the terms run 1, 1, 0.25, 0.0278.
  const double q = 0.25 * x * x;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

struct FftwDeleter {
  void operator()(void* p) const { fftw_free(p); }
};

double PowerRatioDb(double p, double ref) { return 10.0 * std::log10(p / ref); }

// Power of a 0 dBFS sine in the +-1 stream: amplitude 0.5, mean square 0.125.
constexpr double kFullScalePower = kFullScaleAmplitude * kFullScaleAmplitude / 2.0;

ChannelMeasurement Fail(Text text) {
  ChannelMeasurement m;
  m.ok = false;
  m.error = std::move(text);
  return m;
}

}  // namespace

std::mutex& FftwPlannerMutex() {
  static std::mutex m;
  return m;
}

std::vector<double> KaiserWindow(size_t n, double beta) {
  std::vector<double> w(n, 1.0);
  if (n < 2) return w;
  const double norm = 1.0 / BesselI0(beta);
  const double span = double(n - 1);
  // Half the window is computed and mirrored; for odd n the middle point is its own mirror. n = 5
  // computes t = -1, -0.5 and 0.
  for (size_t i = 0; i < (n + 1) / 2; ++i) {
    const double t = 2.0 * double(i) / span - 1.0;
    const double v = BesselI0(beta * std::sqrt(std::max(0.0, 1.0 - t * t))) * norm;
    w[i] = v;
    w[n - 1 - i] = v;
  }
  return w;
}

size_t LargestSmoothLength(size_t n) {
  // For n = 11, 11 keeps a factor of 11, then 10 reduces to 1 and is returned. The search ends at
  // 2 at the latest, so the last line serves only n = 0 and n = 1.
  for (size_t m = n; m > 1; --m) {
    size_t r = m;
    for (size_t p : {2, 3, 5, 7}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
  return n == 0 ? 0 : 1;
}

size_t AnalysisLength(double sampleRate) {
  if (!(sampleRate > 0.0)) return kReferenceLength;
  // 3072000 Hz lies 0.12 octaves above the reference and rounds to 0, giving 2^22; 5644800 Hz
  // gives 2^23. The clamp keeps the shift within range at extreme rates.
  const int octaves = int(std::lround(std::log2(sampleRate / kReferenceRate)));
  const int shift = std::clamp(22 + octaves, 10, 40);
  return size_t{1} << shift;
}

ChannelMeasurement MeasureChannel(const double* pm1, size_t count, double sampleRate,
                                  double toneHz) {
  MeasureOptions options;
  options.toneHz = toneHz;
  return MeasureChannel(pm1, count, sampleRate, options);
}

bool ChooseAnalysisSpan(uint64_t count, double sampleRate, AnalysisSpan& span,
                        Text& error) {
  if (!(sampleRate > 0.0)) {
    error = Text(analyze::text::kAnalyzeRateNotPositive);
    return false;
  }
  span.skip = size_t(std::llround(kSkipSeconds * sampleRate));
  if (count <= span.skip + 1024) {
    error = Text(analyze::text::kAnalyzeTooFewAfterSkip, count);
    return false;
  }
  span.length = AnalysisLength(sampleRate);
  if (count - span.skip < span.length) span.length = LargestSmoothLength(size_t(count - span.skip));
  return true;
}

ChannelMeasurement MeasureChannel(const double* pm1, size_t count, double sampleRate,
                                  const MeasureOptions& options) {
  AnalysisSpan span;
  Text error;
  if (!ChooseAnalysisSpan(count, sampleRate, span, error)) return Fail(error);
  ChannelMeasurement m = MeasureSegment(pm1 + span.skip, span.length, sampleRate, options);
  m.skipped = span.skip;
  return m;
}

namespace {

// Power per bin of the Kaiser-windowed segment, scaled so that a sine's bins
// sum to its mean square; false with a reason when FFTW fails.
bool PowerSpectrum(const double* x, size_t n, std::vector<double>& power, Text& error) {
  const size_t bins = n / 2 + 1;
  const std::vector<double> w = KaiserWindow(n, kKaiserBeta);
  double windowPower = 0.0;
  for (double v : w) windowPower += v * v;
  std::unique_ptr<double, FftwDeleter> in(static_cast<double*>(fftw_malloc(sizeof(double) * n)));
  std::unique_ptr<fftw_complex, FftwDeleter> out(
      static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * bins)));
  if (!in || !out) {
    error = Text(analyze::text::kAnalyzeTransformMemory, n);
    return false;
  }
  fftw_plan plan;
  {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    plan = fftw_plan_dft_r2c_1d(int(n), in.get(), out.get(), FFTW_ESTIMATE);
  }
  if (!plan) {
    error = Text(analyze::text::kAnalyzeTransformPlan, n);
    return false;
  }
  for (size_t i = 0; i < n; ++i) in.get()[i] = x[i] * w[i];
  fftw_execute(plan);
  {
    std::lock_guard<std::mutex> lock(PlannerMutex());
    fftw_destroy_plan(plan);
  }
  // One-sided: every bin but DC (and Nyquist for even n) stands for two.
  const double scale = 2.0 / (double(n) * windowPower);
  power.assign(bins, 0.0);
  for (size_t k = 0; k < bins; ++k) {
    const double re = out.get()[k][0], im = out.get()[k][1];
    const bool single = (k == 0) || (n % 2 == 0 && k == bins - 1);
    power[k] = (re * re + im * im) * (single ? scale / 2.0 : scale);
  }
  return true;
}

// Bins of a spectrum: the first at or above, the last at or below a frequency.
struct BinScale {
  double binHz;
  size_t last;
  size_t Low(double hz) const { return std::min(last, size_t(std::ceil(hz / binHz))); }
  size_t High(double hz) const { return std::min(last, size_t(std::floor(hz / binHz))); }
};

// Bins [lo, hi] counted as the tone, and their power.
struct ToneBins {
  size_t lo, hi;
  double power;
};

// The tone at options.toneHz, else the strongest bin of the audio band, with
// the bins around it that a reference-length analysis would count; sets the
// tone's frequency (power-weighted centre) and level in m.
ToneBins MeasureTone(const std::vector<double>& power, const BinScale& scale, size_t audioLo,
                     size_t audioHi, const MeasureOptions& options, ChannelMeasurement& m) {
  size_t centre;
  if (options.toneHz > 0.0) {
    centre = std::min(scale.last, size_t(std::llround(options.toneHz / scale.binHz)));
  } else {
    centre = audioLo;
    for (size_t k = audioLo; k <= audioHi; ++k) {
      if (power[k] > power[centre]) centre = k;
    }
  }
  const double referenceSpanHz = double(kReferenceToneHalfWidth) * kReferenceRate / double(kReferenceLength);
  const size_t halfWidth =
      std::max(kReferenceToneHalfWidth, size_t(std::llround(referenceSpanHz / scale.binHz)));
  m.toneHalfWidth = halfWidth;
  ToneBins tone{centre > halfWidth ? centre - halfWidth : 1, std::min(scale.last, centre + halfWidth), 0.0};
  double toneMoment = 0.0;
  for (size_t k = tone.lo; k <= tone.hi; ++k) {
    tone.power += power[k];
    toneMoment += double(k) * power[k];
  }
  m.toneHz = tone.power > 0.0 ? toneMoment / tone.power * scale.binHz : double(centre) * scale.binHz;
  m.toneLevelDbfs = PowerRatioDb(tone.power, kFullScalePower);
  return tone;
}

// Noise density of each band that fits below Nyquist (NaN otherwise); the
// audio band reuses the noise already summed without the tone's bins.
void MeasureDensities(const std::vector<double>& power, const BinScale& scale, double sampleRate,
                      double audioNoise, size_t audioNoiseBins, ChannelMeasurement& m) {
  const double nyquist = sampleRate / 2.0;
  for (size_t b = 0; b < 4; ++b) {
    const Band band = kDensityBands[b];
    if (band.highHz > nyquist) {
      m.densityDbPerHz[b] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    double sum = 0.0;
    size_t used = 0;
    if (b == 0) {
      sum = audioNoise;
      used = audioNoiseBins;
    } else {
      for (size_t k = scale.Low(band.lowHz); k <= scale.High(band.highHz); ++k) {
        sum += power[k];
        ++used;
      }
    }
    m.densityDbPerHz[b] = used == 0 ? std::numeric_limits<double>::quiet_NaN()
                                    : PowerRatioDb(sum / (double(used) * scale.binHz), kFullScalePower);
  }
}

}  // namespace

ChannelMeasurement MeasureSegment(const double* x, size_t n, double sampleRate,
                                  const MeasureOptions& options) {
  if (!(sampleRate > 0.0)) return Fail(Text(analyze::text::kAnalyzeRateNotPositive));
  if (n < 1024) return Fail(Text(analyze::text::kAnalyzeSegmentShort, n));
  if (n > size_t(std::numeric_limits<int>::max()))
    return Fail(Text(analyze::text::kAnalyzeSegmentLong));

  ChannelMeasurement m;
  m.sampleRate = sampleRate;
  m.length = n;
  const double binHz = sampleRate / double(n);
  m.binHz = binHz;
  std::vector<double> power;
  Text error;
  if (!PowerSpectrum(x, n, power, error)) return Fail(error);

  const BinScale scale{binHz, power.size() - 1};
  const size_t audioLo = std::max<size_t>(1, scale.Low(kAudioBand.lowHz));
  const size_t audioHi = scale.High(kAudioBand.highHz);
  if (audioHi <= audioLo) return Fail(Text(analyze::text::kAnalyzeNoAudioBand));

  const ToneBins tone = MeasureTone(power, scale, audioLo, audioHi, options, m);
  // Noise in the audio band, the tone's bins left out.
  double audioNoise = 0.0;
  size_t audioNoiseBins = 0;
  for (size_t k = audioLo; k <= audioHi; ++k) {
    if (k >= tone.lo && k <= tone.hi) continue;
    audioNoise += power[k];
    ++audioNoiseBins;
  }
  m.snrDb = PowerRatioDb(tone.power, audioNoise);
  MeasureDensities(power, scale, sampleRate, audioNoise, audioNoiseBins, m);

  if (options.keepSpectrum) m.binPower = std::move(power);
  m.ok = true;
  return m;
}

}  // namespace tolvane::analysis
