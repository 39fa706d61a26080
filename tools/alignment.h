// How well a decoded output follows its source, over the whole file: the
// measurement behind `tolvane-analyze FILE --source SOURCE`.
//
// Both signals are at the source's rate (the output decoded by DsdDecoder,
// sample m standing for stream sample m x ratio), the output in the stream's
// own scale (0 dBFS of the source is 0.5).
//
//  1. Delay and gain, from both filtered by a short low-pass (flat to
//     16 kHz, 200 dB from 20 kHz, 1.7 ms to each side at any rate, so the
//     source's content above 20 kHz, which a converter removes, is no
//     mismatch). The whole lag: the largest normalised cross-correlation
//     over +-0.5 s, over all of the file, each lag valued at its peak
//     between samples. The fraction: where the least-squares fit of the
//     output by the source moved by a windowed-sinc fractional delay is
//     best (golden section, then the zero of its slope), over the file less
//     its first and last 3.7 ms (the filter's and the decoder's reach), or
//     over all of it when most of the source's content lies there. Positive:
//     the output is late. Gain: that fit's factor, 20 log10(|g| / 0.5) dB,
//     so a perfect file reads 0 dB re 0.5.
//  2. The errors, from both filtered by the band's sharp upper edge (flat to
//     19.6 kHz, 200 dB from 20 kHz, 16.7 ms to each side), over the judged
//     range: the file less its first and last kGuardSeconds, where the
//     file's own cut edges (which no converter avoids) reach in through that
//     filter. The ends are judged by the missing start/end and the end's
//     kept energy instead.
//     Plain error: output - 0.5 x (source moved by the delay).
//     Linear-removed error: output - (a kFitTaps-tap FIR, centred on the
//     delay, applied to the source), fitted by least squares over the judged
//     range (the covariance normal equations with a ridge of 1e-10 of their
//     largest eigenvalue pulling towards gain x fractional delay, solved by
//     Cholesky with one step of refinement). It takes out gain, delay,
//     ripple and phase within +-kFitTaps/2 samples.
//     Both whole-range figures leave out what lies below 20 Hz (a 5/20 Hz
//     Kaiser edge, 140 dB, applied to the error alone) and are in dB re the
//     expected output's mean power (0.5 x the moved source) over the file.
//  3. Windows of 10 ms of the linear-removed error from the start of the
//     judged range: the worst (its mean power in dB re the expected output's
//     mean power, and its start in seconds from the file's start), the
//     median, and clicks: runs of adjacent windows whose error energy is
//     more than 20 dB above the median window's (and above kClickFloorDb),
//     one glitch being one click however many windows it touches. A click
//     pulls the least-squares fit of step 2 towards itself and would lift
//     every window: the fit is made again (kRefitPasses times at most) with
//     the click windows and two to each side replaced by the last fit's
//     model and left out of the windows' mean. The windows see
//     the error below 20 kHz less its mean, without the 20 Hz edge, whose
//     long filter would smear a click's sub-audio part over +-70 ms.
//  4. Missing start/end: source time that lies before the file's first or
//     after its last sample once moved by the delay (ms). End energy kept:
//     the output's in-band energy over the span where the source's last
//     10 ms lie (moved by the delay, cut at the file's end), over that of
//     0.5 x the source there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"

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
// Fits made again without the click windows, at most.
inline constexpr int kRefitPasses = 3;
inline constexpr double kEndSeconds = 0.01;
inline constexpr double kCoarseLagSeconds = 0.5;

struct AlignmentResult {
  bool ok = false;
  Text error;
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
  size_t clicks = 0;        // runs of adjacent click windows
  size_t clickWindows = 0;  // windows judged clicks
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
