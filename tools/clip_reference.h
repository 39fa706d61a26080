// The source as a limiting modulator leaves it: `tolvane-analyze --source`
// measures against this reference when it knows the design's limit L, so a
// clean clip is told apart from a click.
//
// The modulator clips g x (a 0 dBFS sample reaches it as 0.5) at +-L on the
// interpolated signal at the stream's rate. The reference does the same at
// min(ratio, kClipOversampling) points per source sample, on the source
// interpolated either by the coefficient set's first step (FIRFilter.dat, as
// the high-precision path runs it; its band edge shapes the peaks of a
// source with content between 20 and 22.05 kHz), then by a short Kaiser
// low-pass, or, without that file, by a Kaiser low-pass alone (flat to
// 0.4535 of the source rate, kClipKernelDb down from 0.5 of it). What the
// clip removed goes back to the source rate through that last low-pass. The
// low-precision path's elliptic first step shapes such peaks otherwise, so
// its files keep a residue there. Only the
// stretches whose interpolated signal comes near the limit (a first pass at
// four points per sample) are worked out at the full density, so a source
// that never reaches L costs that first pass alone and is returned as it is.
//
// Limited events: runs of clipped points, those closer than
// kEventGapSeconds counting as one; the peak is the largest |g x| the clip
// met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"

namespace tolvane::analysis {

inline constexpr unsigned kClipOversampling = 256;
inline constexpr double kClipKernelDb = 160.0;
inline constexpr double kEventGapSeconds = 0.001;

struct LimitedEvents {
  size_t count = 0;
  uint64_t points = 0;  // clipped points at the reference's density
  double peak = 0.0;    // largest |g x| clipped (0.5 = 0 dBFS); 0 when none
};

// source: one channel at rate (1.0 = 0 dBFS); limit: L > 0 on the
// modulator's scale; ratio: the stream's rate over the source's (>= 1).
// How the source reached the modulator: nothing known (a Kaiser low-pass
// stands in), the high-precision path's first step (the taps of
// FIRFilter.dat), or the low-precision path's steps (each step's sections,
// six values each, from IIRFilter.dat and IIRFilter_<k>.dat; the first
// three are run, the later ones bend the phase below 20 kHz by less than
// 0.2 us).
struct InterpolationModel {
  std::vector<double> firstStep;
  std::vector<std::vector<double>> ellipticSteps;
};

// Returns the clipped source in the source's scale. With the elliptic steps
// the clip's removal is taken back through their response (their phase is
// not linear), so the measurement's linear fit, which finds that response,
// meets it as the path made it.
std::vector<double> ClipAtLimit(const std::vector<double>& source, double rate, double limit,
                                unsigned ratio, const InterpolationModel& model,
                                LimitedEvents& events);

// The sections of an IIRFilter file (the count, a line of text, then six
// values per section); false with the reason when the file is not one.
bool ReadEllipticStep(const std::string& path, std::vector<double>& values, Text& error);

// The taps of an FIRFilter.dat (the count, then the taps); false with the
// reason when the file is not one.
bool ReadFirstStep(const std::string& path, std::vector<double>& taps, Text& error);

// The limit line of a noise-shaping file (the value after the final 0 that
// follows the 2M coefficients): true with limit set, or with limit 0 when the
// file names none; false with the reason when the file is not one.
bool ReadDesignLimit(const std::string& path, double& limit, Text& error);

// The noise-shaping file the engine reads for a stream rate in a folder:
// NoiseShapingCoeff_DSD<m>.dat when present (m from the 44.1 or 48 kHz
// family), else NoiseShapingCoeff.dat.
std::string DesignFileFor(const std::string& folder, unsigned streamRate);

}  // namespace tolvane::analysis
