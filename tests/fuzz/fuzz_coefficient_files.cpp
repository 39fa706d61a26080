// The three coefficient loaders on arbitrary file contents, one target per
// loader (FUZZ_LOADER selects it). Whatever a loader accepts must agree with
// its own count, hold finite values only, and (IIR sections, the
// noise-shaping denominator) have every pole inside the unit circle;
// whatever it refuses with a reason gives one line of text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "fuzz/fuzz_support.h"

namespace {

bool AllFinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("coefficients.dat", data, size);
  Status load;
#if FUZZ_LOADER == 1
  FirTaps taps;
  load = LoadFirTaps(path, taps);
  if (load.ok()) {
    FUZZ_CHECK(taps.h.size() == taps.count);
    FUZZ_CHECK(taps.count % 2 == 1);
    FUZZ_CHECK(AllFinite(taps.h));
  }
#elif FUZZ_LOADER == 2
  std::vector<IirSection> sections;
  load = LoadIirSections(path, sections);
  if (load.ok()) {
    // Every section closed with six values: the count is the first line's.
    FUZZ_CHECK(sections.size() == uint64_t(ParseCountText(std::string(
                                      reinterpret_cast<const char*>(data),
                                      std::find(data, data + size, '\n') - data))));
    for (const IirSection& s : sections) {
      FUZZ_CHECK(AllFinite(std::vector<double>(s.c, s.c + 6)));
      FUZZ_CHECK(IsStableIirSection(s));
      FUZZ_CHECK(LargestPoleMagnitude(s) < 1.0 + 1e-9);
    }
  }
#elif FUZZ_LOADER == 3
  NoiseShapingCoeffs coeffs;
  load = LoadNoiseShapingCoeffs(path, coeffs);
  if (load.ok()) {
    FUZZ_CHECK(coeffs.n.size() == coeffs.order);
    FUZZ_CHECK(coeffs.d.size() == coeffs.order);
    FUZZ_CHECK(AllFinite(coeffs.n) && AllFinite(coeffs.d));
    FUZZ_CHECK(FirstReflectionOutside(coeffs.d).degree == 0);
    FUZZ_CHECK(coeffs.limit > 0.0);
  }
#else
#error "FUZZ_LOADER must be 1 (FIR), 2 (IIR) or 3 (noise shaping)"
#endif
  const std::string& reason = load.reason;
  if (load.ok()) FUZZ_CHECK(reason.empty());
  FUZZ_CHECK(reason.find('\n') == std::string::npos);
  return 0;
}
