// Spectral measurement of one decoded DSD channel, the method every quality
// figure of this project uses:
//
//  1. Skip the first 0.1 s (filter run-in, modulator start).
//  2. Take kReferenceLength = 2^22 samples at DSD64 (2822400 Hz), scaled
//     with the rate by the nearest power of two, so every rate analyses about
//     the same 1.49 s (48 kHz family: 2^22 at 3072000 Hz, 1.37 s). When less
//     than that remains, the whole remainder is used, cut to the largest
//     7-smooth length so FFTW stays fast.
//  3. Kaiser window, beta 38 (side lobes far below any figure measured here),
//     real FFT (FFTW, double precision).
//  4. One-sided power per bin, normalised by the window's power gain, so a
//     bin sum is a mean-square power and a sine of amplitude A sums to A^2/2
//     wherever it falls between bins.
//
// Levels are in dB of the SOURCE's full scale: the modulator receives the
// source at half scale, so amplitude 0.5 of the +-1 stream is 0 dBFS.
// Densities are dB re. the power of a 0 dBFS sine (0.5^2/2) per hertz.
//
// Tone: the largest bin in 20 Hz..20 kHz (or the bin nearest a given
// frequency) and the bins within +-toneHalfWidth of it. The half width is 14
// bins at 2^22 samples and DSD64 (9.42 Hz), scaled to the same span at other
// lengths, but never below 14 bins: the window's main lobe is 12.2 bins wide
// on each side whatever the length, and cutting into it would count the tone
// as noise.
//
// SNR (THD+N) = tone power / power of all other bins in 20 Hz..20 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"

namespace tolvane::analysis {

inline constexpr double kKaiserBeta = 38.0;
inline constexpr size_t kReferenceLength = size_t{1} << 22;
inline constexpr double kReferenceRate = 2822400.0;
inline constexpr double kSkipSeconds = 0.1;
inline constexpr size_t kReferenceToneHalfWidth = 14;
inline constexpr double kFullScaleAmplitude = 0.5;  // of the +-1 stream

struct Band {
  double lowHz;
  double highHz;
};
// The four density bands, in the order of ChannelMeasurement::densityDbPerHz.
inline constexpr Band kDensityBands[4] = {
    {20.0, 20000.0}, {25000.0, 50000.0}, {50000.0, 100000.0}, {100000.0, 200000.0}};
inline constexpr Band kAudioBand = {20.0, 20000.0};

struct ChannelMeasurement {
  bool ok = false;
  Text error;                 // set when !ok
  double sampleRate = 0.0;    // Hz
  size_t skipped = 0;         // samples skipped at the start
  size_t length = 0;          // samples analysed (the FFT length)
  size_t toneHalfWidth = 0;   // bins each side of the tone's centre bin
  double toneHz = 0.0;        // power-weighted centre of the tone's bins
  double toneLevelDbfs = 0.0; // source dBFS
  double snrDb = 0.0;         // THD+N in 20 Hz..20 kHz
  // Noise density per band of kDensityBands, dB/Hz re. a 0 dBFS sine; the
  // audio band without the tone's bins. NaN when the band lies past Nyquist.
  double densityDbPerHz[4] = {0, 0, 0, 0};
  // Filled only when asked for: one-sided power per bin (bin k at k*binHz),
  // normalised like the bin sums above (mean-square units, not dB).
  std::vector<double> binPower;
  double binHz = 0.0;
};

struct MeasureOptions {
  double toneHz = 0.0;        // 0: find the largest bin in 20 Hz..20 kHz
  bool keepSpectrum = false;  // fill binPower
};

// The analysis length for a rate: 2^22 scaled by the nearest power of two of
// rate / 2822400.
size_t AnalysisLength(double sampleRate);

// Which samples of a channel of count samples the measurement takes: skip
// 0.1 s, then AnalysisLength samples, or the remainder cut to a 7-smooth
// length. False (with a reason) when too little is left.
struct AnalysisSpan {
  size_t skip = 0;
  size_t length = 0;
};
bool ChooseAnalysisSpan(uint64_t count, double sampleRate, AnalysisSpan& span,
                        Text& error);

// Measures a whole decoded channel (+-1 values from its first sample):
// skips 0.1 s, then analyses AnalysisLength samples or what remains.
ChannelMeasurement MeasureChannel(const double* pm1, size_t count, double sampleRate,
                                  double toneHz = 0.0);
ChannelMeasurement MeasureChannel(const double* pm1, size_t count, double sampleRate,
                                  const MeasureOptions& options);

// Measures exactly count samples as given (no skip, no length rule).
ChannelMeasurement MeasureSegment(const double* x, size_t count, double sampleRate,
                                  const MeasureOptions& options);

// FFTW's planner is not thread-safe (execution is): every plan made or
// destroyed by the measuring library holds this lock.
std::mutex& FftwPlannerMutex();

// Kaiser window of n points, w[i] = I0(beta*sqrt(1-(2i/(n-1)-1)^2)) / I0(beta).
std::vector<double> KaiserWindow(size_t n, double beta);

// Largest m <= n whose only prime factors are 2, 3, 5, 7 (m >= 1 for n >= 1).
size_t LargestSmoothLength(size_t n);

}  // namespace tolvane::analysis
