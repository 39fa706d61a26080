// SplitChannels on arbitrary source files, at ratios 1, 2 and 4 (the work
// files do not depend on the ratio), with a coefficient folder that holds
// nothing: the split reads no coefficient file. The work files go to
// counting sinks.
//
// Two ways in, chosen by the input's length: as a listed file (the frame
// count is the probe's), where a file the probe admitted must split, or
// fail only for a NaN or infinite sample; and as a file changed after the
// probe (a frame count taken from the input's last bytes), where any
// failure must be one a changed source can give, naming the source. On
// success both work files hold exactly the F frames' doubles.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/job/job_context.h"
#include "engine/sources/wav_input.h"
#include "fuzz/fuzz_support.h"
#include "support/fake_context.h"

namespace {

std::string& CoefficientDir() {
  static std::string dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CoefficientDir() = tolvane::fuzz::ScratchDir() + "/coeffs";
  std::filesystem::create_directory(CoefficientDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("split.wav", data, size);
  SourceInfo info;
  const bool listed = ProbeWav(path, info).ok();
  const bool asListed = listed && size % 2 == 0;
  uint64_t frames = 0;
  if (asListed) {
    frames = info.frames;
  } else if (size >= 2) {
    frames = uint64_t(data[size - 1]) << 8 | data[size - 2];
  }

  testing::FakeContext ctx;
  ctx.coefficientFolder = CoefficientDir();
  const uint32_t ratio = 1u << (size % 3);
  fuzz::CountingSink left, right;
  const Status s = SplitChannels(ctx, path, left.stream, right.stream, ratio, frames);
  const uint64_t leftBytes = left.Flushed(), rightBytes = right.Flushed();
  if (!s) {
    FUZZ_CHECK(s.code == StatusCode::kSourceRefused || s.code == StatusCode::kSourceUnreadable);
    FUZZ_CHECK(s.path == path);
    FUZZ_CHECK(!s.reason.empty() && s.reason.find('\n') == std::string::npos);
    if (asListed)
      FUZZ_CHECK(s.code == StatusCode::kSourceUnreadable &&
                 s.reason.find(" 秒の位置") != std::string::npos);
    return 0;
  }
  FUZZ_CHECK(leftBytes == rightBytes);
  FUZZ_CHECK(leftBytes == frames * 8);
  return 0;
}
