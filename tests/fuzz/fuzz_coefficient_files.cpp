// The three coefficient loaders on arbitrary file contents, one target per
// loader (FUZZ_LOADER selects it). Whatever a loader accepts must agree with
// its own count: no array longer or shorter than the count says.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/coefficient_files.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("coefficients.dat", data, size);
#if FUZZ_LOADER == 1
  FirTaps taps;
  if (LoadFirTaps(path, taps) == LoadStatus::Ok) {
    FUZZ_CHECK(taps.h.size() == taps.count);
    FUZZ_CHECK(taps.count % 2 == 1);
  }
#elif FUZZ_LOADER == 2
  std::vector<IirSection> sections;
  if (LoadIirSections(path, sections) == LoadStatus::Ok) {
    // Every section closed with six values: the count is the first line's.
    FUZZ_CHECK(sections.size() == uint64_t(ParseCountText(std::string(
                                      reinterpret_cast<const char*>(data),
                                      std::find(data, data + size, '\n') - data))));
  }
#elif FUZZ_LOADER == 3
  NoiseShapingCoeffs coeffs;
  if (LoadNoiseShapingCoeffs(path, coeffs) == LoadStatus::Ok) {
    FUZZ_CHECK(coeffs.n.size() == coeffs.order);
    FUZZ_CHECK(coeffs.d.size() == coeffs.order);
  }
#else
#error "FUZZ_LOADER must be 1 (FIR), 2 (IIR) or 3 (noise shaping)"
#endif
  return 0;
}
