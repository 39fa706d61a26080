// SplitChannels on arbitrary source files, as when a listed file is changed
// on disk between the probe and the conversion. A tiny FIRFilter.dat (three
// taps) and ratios 1, 2 and 4 keep the blocks short. The frame count the
// split is told is what the probe lists for the same bytes when it admits
// them, else a count the input sets (a row that no longer fits the file).
// The work files go to counting sinks; on success both must hold the
// leading silence and exactly that many frames, a whole number of blocks,
// and a failure must be one a changed source can give, naming the source.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/channel_writer.h"
#include "engine/job_context.h"
#include "fuzz/fuzz_support.h"
#include "support/fake_context.h"

namespace {

constexpr uint32_t kTapCount = 3;
constexpr uint64_t kMaxFrames = 1 << 16;

std::string& CoefficientDir() {
  static std::string dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CoefficientDir() = tolvane::fuzz::ScratchDir() + "/coeffs";
  std::filesystem::create_directory(CoefficientDir());
  tolvane::fuzz::WriteTextFile(CoefficientDir() + "/FIRFilter.dat", "3\n0.25\n0.5\n0.25\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string path = fuzz::WriteInputFile("split.wav", data, size);
  // The row: the probe's frame count, or one the last bytes make up.
  uint64_t expected = 0;
  WavInfo info;
  uint64_t bytes = 0, bits = 0;
  if (ProbeWav(path, info) && ParseLeadingDecimal(info.size, bytes) &&
      ParseLeadingDecimal(info.bits.substr(0, 2), bits) && bits >= 8) {
    expected = bytes / (2 * (bits / 8));
  } else if (size >= 2) {
    expected = (uint64_t(data[size - 1]) << 8 | data[size - 2]) % kMaxFrames;
  }
  // A count far beyond the file only makes the split write zeros for
  // longer; it is not a different path.
  if (expected > kMaxFrames) return 0;

  testing::FakeContext ctx;
  ctx.coefficientFolder = CoefficientDir();
  const uint32_t ratio = 1u << (size % 3);
  fuzz::CountingSink left, right;
  const Status s = SplitChannels(ctx, path, left.stream, right.stream, ratio, expected);
  const uint64_t leftBytes = left.Flushed(), rightBytes = right.Flushed();
  if (!s) {
    FUZZ_CHECK(s.code == StatusCode::kSourceRefused || s.code == StatusCode::kSourceUnreadable);
    FUZZ_CHECK(s.path == path);
    return 0;
  }
  const uint64_t block = uint64_t(kTapCount + 1) * ratio;
  FUZZ_CHECK(leftBytes == rightBytes);
  FUZZ_CHECK(leftBytes % (8 * block) == 0 && leftBytes >= 8 * block);
  FUZZ_CHECK(leftBytes == (LeadingSilence(expected, kTapCount, ratio) + expected) * 8);
  return 0;
}
