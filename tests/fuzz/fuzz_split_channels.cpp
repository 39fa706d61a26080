// SplitChannels on arbitrary source files, as when a listed file is changed
// on disk between the probe and the conversion. A tiny FIRFilter.dat (three
// taps) and ratios 1, 2 and 4 keep the blocks short. The work files go to
// counting sinks; on success both must hold the same whole number of blocks,
// and a failure must be one a changed source can give, naming the source.
#include <cstdint>
#include <cstring>
#include <string>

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

// The frame count the split will write, found the way it finds it: a
// byte-wise scan for "fmt ", the width at +18, a scan for "data" from +20,
// the size after it. Returns false when a tag is missing.
// Also false for a width below 8 bits, which has no frame count.
bool DeclaredFrames(const uint8_t* data, size_t size, uint64_t& frames) {
  size_t pos = 0;
  auto scan = [&](const char* tag) {
    while (pos < size) {
      if (data[pos++] != uint8_t(tag[0])) continue;
      if (size - pos < 3) {
        pos = size;
        return false;
      }
      const bool match = std::memcmp(data + pos, tag + 1, 3) == 0;
      pos += 3;
      if (match) return true;
    }
    return false;
  };
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | (at + i < size ? data[at + i] : 0xFF);
    return v;
  };
  if (!scan("fmt ")) return false;
  const uint64_t bits = le(pos + 18, 2);
  pos = std::min(size, pos + 20);
  if (!scan("data")) return false;
  const uint64_t dataBytes = le(pos, 4);
  const uint64_t frameBytes = 2 * (bits / 8);
  // A width below 8 bits gives no whole bytes per sample: the count is
  // undefined by the rule, and the split must cope without dividing by 0.
  if (frameBytes == 0) return false;
  frames = dataBytes / frameBytes;
  return true;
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
  uint64_t frames = 0;
  const bool tagsFound = DeclaredFrames(data, size, frames);
  // A declared size far beyond the file only makes the split write zeros
  // for longer; it is not a different path.
  if (tagsFound && frames > kMaxFrames) return 0;

  const std::string path = fuzz::WriteInputFile("split.wav", data, size);
  testing::FakeContext ctx;
  ctx.coefficientFolder = CoefficientDir();
  const uint32_t ratio = 1u << (size % 3);
  fuzz::CountingSink left, right;
  const Status s = SplitChannels(ctx, path, left.stream, right.stream, ratio);
  const uint64_t leftBytes = left.Flushed(), rightBytes = right.Flushed();
  if (!s) {
    FUZZ_CHECK(s.code == StatusCode::kSourceRefused || s.code == StatusCode::kSourceUnreadable);
    FUZZ_CHECK(s.path == path);
    return 0;
  }
  const uint64_t block = uint64_t(kTapCount + 1) * ratio;
  FUZZ_CHECK(leftBytes == rightBytes);
  FUZZ_CHECK(leftBytes % (8 * block) == 0 && leftBytes >= 8 * block);
  if (tagsFound) {
    const uint64_t padding = block - frames % block;
    FUZZ_CHECK(leftBytes == (padding + frames) * 8);
  }
  return 0;
}
