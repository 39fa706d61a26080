// How well a decoded output follows its source, over the whole file: the
// measurement behind `tolvane-analyze FILE --source SOURCE`.
//
// Both signals are at the source's rate (the output decoded by DsdDecoder,
// sample m standing for stream sample m x ratio), the output in the stream's
// own scale (0 dBFS of the source is 0.5).
//
//  1. Audio band. Both are filtered by one linear-phase band-pass B: flat
//     from 20 Hz to 19.6 kHz, nothing from 20 kHz up (200 dB) nor below 5 Hz
//     (140 dB). Every error below is an error inside this band; the source's
//     content above 20 kHz, which a converter's filters remove, is no error.
//  2. Delay. A coarse lag from the cross-correlation of the band-limited
//     signals over +-0.5 s, then the fraction: the lag at which the
//     correlation, with the source moved by a windowed-sinc fractional delay,
//     is largest (golden-section search to 1e-9 sample). Positive: the output
//     is late. Gain: least squares of the output on the moved source,
//     20 log10(|g| / 0.5) dB, so a perfect file reads 0 dB re 0.5.
//  3. The file's first and last kGuardSeconds are left out of the error
//     figures: the file's hard edges cut the band-limited signals, which no
//     converter can avoid, and B spreads the cut over its short part. The
//     ends are judged by the missing start/end and the end's kept energy.
//  4. Plain error: output - 0.5 x (source moved by the delay).
//     Linear-removed error: output - (an FIR of kFitTaps taps, centred on the
//     delay, applied to the source), the FIR fitted by least squares over
//     the judged range (the covariance normal equations with a ridge of
//     1e-10 of their largest eigenvalue, solved by Cholesky with one step of
//     refinement). It takes out gain, delay, ripple and phase within
//     +-kFitTaps/2 samples. Both in dB re the expected output's power,
//     0.5 x the moved source, over the judged range.
//  5. Windows of 10 ms of the linear-removed error, from the start of the
//     judged range: the worst (its mean power in dB re the expected output's
//     mean power, and its start in seconds from the file's start), the median,
//     and clicks: windows whose error energy is more than 20 dB above the
//     median window's (and above kClickFloorDb). The windows see the error
//     below 20 kHz less its mean, without the 20 Hz edge, whose long filter
//     would smear a click's sub-audio part over +-70 ms.
//  6. Missing start/end: source time that lies before the file's first or
//     after its last sample once moved by the delay (ms). End energy kept:
//     the output's in-band energy over the span where the source's last
//     10 ms lie (moved by the delay, cut at the file's end), over that of
//     0.5 x the source there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvane::analysis {

inline constexpr double kBandPassHz = 19600.0;
inline constexpr double kBandStopHz = 20000.0;
inline constexpr double kBandLowPassHz = 20.0;
inline constexpr double kBandLowStopHz = 5.0;
inline constexpr int kFitTaps = 511;
inline constexpr double kWindowSeconds = 0.01;
inline constexpr double kGuardSeconds = 0.02;
inline constexpr double kClickDb = 20.0;
// A click must also reach this (dB re the expected output's mean power): below
// it windows differ only by rounding, and a median there means nothing.
inline constexpr double kClickFloorDb = -180.0;
inline constexpr double kEndSeconds = 0.01;
inline constexpr double kCoarseLagSeconds = 0.5;

struct AlignmentResult {
  bool ok = false;
  std::string error;
  double rate = 0.0;
  double delaySamples = 0.0;  // source samples, positive: output late
  bool inverted = false;      // the output follows the source with its sign turned
  double gainDb = 0.0;        // re 0.5
  double missingStartMs = 0.0;
  double missingEndMs = 0.0;
  double endEnergyKept = 0.0;  // fraction; NaN when the source's last 10 ms are silent in band
  double errorPlainDb = 0.0;
  double errorLinearDb = 0.0;
  double worstWindowDb = 0.0;
  double worstWindowSeconds = 0.0;  // start of the worst window, from the file's start
  double medianWindowDb = 0.0;
  size_t clicks = 0;
  size_t windows = 0;
  // Per judged window: the linear-removed error's mean power, dB re the
  // expected output's mean power; window k starts at firstWindowSample + k W.
  std::vector<double> windowDb;
  size_t firstWindowSample = 0;
  size_t windowSamples = 0;
};

// output: the decoded file (0.5 = 0 dBFS), source: the source channel
// (1.0 = 0 dBFS), both at rate.
AlignmentResult MeasureAlignment(const std::vector<double>& output,
                                 const std::vector<double>& source, double rate);

}  // namespace tolvane::analysis
