// Readers of the three coefficient text files. Nothing is cached: each
// channel run (and each split) reads its own copy, so an edited file takes
// effect at the next conversion.
//
// A file that breaks its count rules is refused (Malformed) instead of being
// read past its arrays: fewer or more values than counted, a negative count,
// an even FIR tap count, too many IIR sections or values in a section, more
// than two noise-shaping sections, a noise-shaping limit line that is not one
// positive finite number or is followed by anything.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolvane {

class JobContext;

inline constexpr const char* kFirFileName = "FIRFilter.dat";
inline constexpr const char* kIirFileName = "IIRFilter.dat";
inline constexpr const char* kNoiseShapingFileName = "NoiseShapingCoeff.dat";

enum class LoadStatus { Ok, NotOpened, Malformed };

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
// How every value line is read: strtod in the "C" locale, whatever the
// process locale ("." is always the decimal point); the rest of the line is
// ignored and a line without a number gives 0.0.
double ParseValueText(const std::string& line);

LoadStatus LoadFirTaps(const std::string& path, FirTaps& taps);
LoadStatus LoadIirSections(const std::string& path,
                           std::vector<IirSection>& sections);
// Layout: M, n[0..M-1], "0", d[M-1]..d[0], then optionally a final "0" and
// after it optionally one line holding the limit.
LoadStatus LoadNoiseShapingCoeffs(const std::string& path,
                                  NoiseShapingCoeffs& coeffs);

// fileName inside the context's coefficient folder ("./FIRFilter.dat" for
// the window program).
std::string CoefficientPath(JobContext& ctx, const std::string& fileName);

// Per-rate noise-shaping file name for a DSD multiple:
// "NoiseShapingCoeff_DSD64.dat" for 64.
std::string PerRateNoiseShapingFileName(uint32_t dsdMultiple);

// The noise-shaping file a job at the context's rate reads: the per-rate
// file when it exists in the coefficient folder, otherwise the common one.
std::string NoiseShapingPathFor(JobContext& ctx);

}  // namespace tolvane
