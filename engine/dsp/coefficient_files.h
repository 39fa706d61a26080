// Readers of the three coefficient text files. Nothing is cached: each
// channel run (and each split) reads its own copy, so an edited file takes
// effect at the next conversion.
//
// A file that breaks its count rules is refused (kCoefficientMalformed) instead of being
// read past its arrays: fewer or more values than counted, a negative count,
// an even FIR tap count, too many IIR sections or values in a section, more
// than two noise-shaping sections, a noise-shaping limit line that is not one
// positive finite number or is followed by anything.
//
// So is a file whose values would ruin the conversion without a word: a
// value line that is not one number (text, a number followed by text, an
// empty line where a value belongs), a value that is not finite, an IIR
// section or a noise-shaping denominator with a pole on or outside the
// unit circle (the loop would grow without bound, or ring for ever). The
// reason names the line, the section or the reflection coefficient.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/common/settings.h"
#include "engine/common/status.h"

namespace tolvane {

class JobContext;

inline constexpr const char* kFirFileName = "FIRFilter.dat";
inline constexpr const char* kIirFileName = "IIRFilter.dat";
inline constexpr const char* kNoiseShapingFileName = "NoiseShapingCoeff.dat";

// Impulse response of the 2x interpolation low-pass; h[0] first.
struct FirTaps {
  uint32_t count = 0;  // J, odd in a valid file
  std::vector<double> h;
};

// Direct-form-II second-order section: w = c0*x - c1*w1 - c2*w2,
// y = c3*w + c4*w1 + c5*w2.
struct IirSection {
  double c[6] = {0, 0, 0, 0, 0, 0};
};

// Noise transfer function (1 - sum n[i] z^-(i+1)) / (1 - sum d[i] z^-(i+1)).
struct NoiseShapingCoeffs {
  uint32_t order = 0;  // M
  std::vector<double> n;
  std::vector<double> d;
  // The largest |g*x| the loop takes (the design's stable range); the
  // modulator clips beyond it. Infinite when the file names none.
  double limit = std::numeric_limits<double>::infinity();
};

// How every count line is read: leading white space, an optional sign,
// decimal digits up to the first other character; 0 without digits.
// Saturates at the int32 limits instead of overflowing.
int64_t ParseCountText(const std::string& line);
// How every value line is read: one number as strtod reads it in the "C"
// locale, whatever the process locale ("." is always the decimal point),
// with white space before and after it. False for anything else: an empty
// or blank line, text, a number followed by other characters ("1.5abc",
// "1,5"). The value may still be infinite or NaN ("inf", "nan", "1e999"):
// the loaders refuse those with their own reason.
bool ParseValueText(const std::string& line, double& value);

// Whether both poles of the section's denominator 1 + c1 z^-1 + c2 z^-2 lie
// strictly inside the unit circle: |c2| < 1 and |c1| < 1 + c2.
bool IsStableIirSection(const IirSection& section);
// The larger magnitude of the section's two poles (for the refusal).
double LargestPoleMagnitude(const IirSection& section);

// The Schur-Cohn (Jury) step-down of the noise-shaping denominator
// 1 - sum d[i] z^-(i+1): from degree M down to 1, k_m is the last
// coefficient of the degree-m polynomial, which then steps down to degree
// m - 1. Every root lies strictly inside the unit circle exactly when every
// |k_m| < 1. degree is the first m (from M down) with |k_m| >= 1 (or not a
// number), and k its value; degree 0 when every root is inside.
struct ReflectionCheck {
  uint32_t degree = 0;
  double k = 0.0;
};
ReflectionCheck FirstReflectionOutside(const std::vector<double>& d);

// The largest counts a file may give: a 65535-tap FIR already needs blocks
// of 65536 x ratio samples per stage (about 1 GB per channel at DSD2048),
// and nothing a listener could hear needs more than a few thousand taps,
// sections or an order in the hundreds. A larger count is refused
// (kCoefficientMalformed, its figure and the limit in the reason) before
// any value is read, instead of a job that takes gigabytes per file.
inline constexpr uint32_t kMaxFirTaps = 65535;
inline constexpr uint32_t kMaxIirSections = 1024;
inline constexpr uint32_t kMaxNoiseShapingOrder = 256;

// Only a regular file is opened: anything else (a FIFO, a folder, a
// device) is kCoefficientNotOpened with its reason, never waited on.
// Each loader fills its record only when the file is accepted, and reports
// as every stage does: ok, kCoefficientNotOpened for a file that is missing
// or unreadable, kCoefficientMalformed for one that breaks its rules, with
// the path and the reason (none where only the count rules were broken).
Status LoadFirTaps(const std::string& path, FirTaps& taps);
Status LoadIirSections(const std::string& path, std::vector<IirSection>& sections);
// Layout: M, n[0..M-1], "0", d[M-1]..d[0], then optionally a final "0" and
// after it optionally one line holding the limit.
Status LoadNoiseShapingCoeffs(const std::string& path, NoiseShapingCoeffs& coeffs);

// Per-rate noise-shaping file name for a DSD multiple:
// "NoiseShapingCoeff_DSD64.dat" for 64.
std::string PerRateNoiseShapingFileName(uint32_t dsdMultiple);

// fileName inside a coefficient folder ("./FIRFilter.dat" for "." or "").
std::string CoefficientPathIn(const std::string& folder,
                              const std::string& fileName);

// The noise-shaping file a job at this rate reads: the per-rate file when
// it exists in the coefficient folder, otherwise the common one.
std::string NoiseShapingPathFor(const std::string& folder, DsdRate rate);

// Ok when the design fits the precision: the low-precision history holds
// orders up to 12.
Status ShapingFitsPrecision(const NoiseShapingCoeffs& shaping,
                            Precision precision, const std::string& path);

// The per-step interpolation files: "FIRFilter_3.dat" and "IIRFilter_3.dat"
// for step 3 (the doubling from 2x to 4x the source rate). Where one exists
// it runs its step instead of the common file; step 1 always runs the
// common file.
std::string StepFirFileName(uint32_t step);
std::string StepIirFileName(uint32_t step);

// The coefficient files a conversion at this rate and precision reads
// (FIRFilter.dat; IIRFilter.dat for low precision; the precision's per-step
// files of the steps the rate runs, where they exist; the noise-shaping
// file for the rate), loaded once to see that the stages can use them: the
// first that is missing or breaks its rules (an even FIR length, a
// malformed or non-finite value, an unstable IIR section or noise-shaping
// denominator, a noise-shaping order above 12 for low precision), or ok.
Status CheckCoefficientFiles(const std::string& folder, DsdRate rate,
                             Precision precision);

}  // namespace tolvane
