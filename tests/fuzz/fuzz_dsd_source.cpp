// The DSD source reader on arbitrary file contents (as a .dff; the content
// decides DSF or DSDIFF). An admitted file lists 352.8 or 384 kHz doubles,
// a DSD rate of DSD64-DSD512 and a frame count the file's bytes can back;
// its decode with a short filter gives exactly those frames, finite and
// within the filter's bound, or fails with a one-line reason. A refusal
// names the file with a one-line reason.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sources/dsd_input.h"
#include "engine/sources/source_input.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("probe.dff", data, size);
  SourceInfo info;
  const Status s = ProbeSource(path, info);
  if (!s) {
    FUZZ_CHECK(s.code == StatusCode::kSourceRefused);
    FUZZ_CHECK(s.path == path);
    FUZZ_CHECK(!s.reason.empty() && s.reason.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(info.sampleRate == 352800 || info.sampleRate == 384000);
  FUZZ_CHECK(info.format == SampleFormat::kFloat64);
  FUZZ_CHECK(info.channels == 1 || info.channels == 2);
  FUZZ_CHECK(info.dsdRate % info.sampleRate == 0);
  const uint32_t factor = info.dsdRate / info.sampleRate;
  FUZZ_CHECK(factor == 8 || factor == 16 || factor == 32 || factor == 64);
  const uint64_t frames = info.frames;
  FUZZ_CHECK(frames * factor <= 8 * uint64_t(size));  // one frame per D bits held

  // A short symmetric low-pass: the bound of any output is 2 x sum |h|.
  const std::vector<double> taps = {0.05, 0.1, 0.2, 0.3, 0.2, 0.1, 0.05};
  uint64_t got = 0;
  bool bounded = true;
  const Status d = DecodeDsdFile(
      path, info.sampleRate, frames, taps,
      [&](const double* l, const double* r, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
          bounded &= std::isfinite(l[i]) && std::isfinite(r[i]) && std::fabs(l[i]) <= 2.0 + 1e-12 &&
                     std::fabs(r[i]) <= 2.0 + 1e-12;
        got += n;
        return true;
      },
      [] { return true; });
  FUZZ_CHECK(bounded);
  if (d.ok()) {
    FUZZ_CHECK(got == frames);
  } else {
    FUZZ_CHECK(!d.reason.empty() && d.reason.find('\n') == std::string::npos);
    FUZZ_CHECK(got <= frames);
  }
  return 0;
}
