// The skeleton both precisions share: where the output lies in the
// modulated stream, the packing of the 1-bit work file (eight samples to a
// byte, earliest in the most significant bit), and the stage count.
#include "engine/job/channel_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/dsd_fixtures.h"
#include "support/signal_fixtures.h"

namespace tolvane {
namespace {

using testing::PackMsbFirst;
using testing::ReadBytes;
using testing::TempDir;

// The output starts after the channel work file's leading silence (values
// x ratio - n at the DSD rate) and the stages' delay, and is n long.
TEST(OutputWindow, AfterTheLeadingSilenceAndTheDelay) {
  struct Case {
    uint64_t values;
    uint32_t ratio;
    uint64_t n, delay;
    bool fits;
    uint64_t first;
  };
  const Case cases[] = {
      {4096, 64, 2205 * 64, 12033, true, (4096 - 2205) * 64 + 12033},
      {100, 4, 400, 0, true, 0},           // no silence, no delay
      {100, 4, 400, 9, true, 9},
      {100, 4, 0, 9, true, 409},           // an empty output
      {100, 4, 401, 0, false, 0},          // longer than the channel holds
      {0, 2048, 0, 5, true, 5},
      {1u << 31, 2048, (uint64_t(1) << 42) - 7, 3, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.values) + " x" + std::to_string(c.ratio) + " n " +
                 std::to_string(c.n));
    OutputWindow w;
    ASSERT_EQ(OutputWindowFor(c.values, c.ratio, c.n, c.delay, w), c.fits);
    if (!c.fits) continue;
    EXPECT_EQ(w.first, c.first);
    EXPECT_EQ(w.count, c.n);
    EXPECT_EQ(w.end(), c.first + c.n);
  }
}

TEST(StageCount, Log2OfTheRatio) {
  const uint32_t expected[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(StageCount(1u << k), expected[k]);
}

// Packs samples handed over in pieces of any size, across byte borders;
// the last byte is zero-padded; whole bytes only reach the file in
// batches, the rest at Finish.
TEST(BitPacker, EarliestSampleInTheMostSignificantBit) {
  std::mt19937 rng(5);
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(8),
                        std::size_t(13), std::size_t(1000003)}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bits(n);
    for (auto& b : bits) b = uint8_t(rng() & 1);
    TempDir dir;
    std::FILE* f = std::fopen((dir / "bits").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    {
      BitPacker packer(f);
      // Pieces of 1, 2, 3, ... samples, then the rest.
      std::size_t at = 0;
      for (std::size_t piece = 1; at < n; ++piece) {
        const std::size_t count = std::min(piece % 37 + (piece % 5 == 0 ? 70000 : 0), n - at);
        ASSERT_TRUE(packer.Put(bits.data() + at, count));
        at += count;
      }
      ASSERT_TRUE(packer.Finish());
    }
    std::fclose(f);
    const std::vector<uint8_t> bytes = ReadBytes(dir / "bits");
    ASSERT_EQ(bytes.size(), (n + 7) / 8);
    EXPECT_EQ(bytes, PackMsbFirst(bits));
  }
  // 1 0 1 1 0 0 0 1, then 1 1 and six zero bits.
  TempDir dir;
  std::FILE* f = std::fopen((dir / "bits").c_str(), "wb");
  BitPacker packer(f);
  const uint8_t samples[10] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1};
  ASSERT_TRUE(packer.Put(samples, 10));
  ASSERT_TRUE(packer.Finish());
  std::fclose(f);
  EXPECT_EQ(ReadBytes(dir / "bits"), (std::vector<uint8_t>{0xB1, 0xC0}));
}

// A file that takes less than it is given fails the packer, on the way
// (a batch of 64 KiB) or at its finish.
TEST(BitPacker, ShortWriteIsAFailure) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  std::setvbuf(full, nullptr, _IONBF, 0);
  std::vector<uint8_t> ones(8 * 70000, 1);
  {
    BitPacker packer(full);
    EXPECT_FALSE(packer.Put(ones.data(), ones.size()));
  }
  {
    BitPacker packer(full);
    EXPECT_TRUE(packer.Put(ones.data(), 80));
    EXPECT_FALSE(packer.Finish());
  }
  std::fclose(full);
}

}  // namespace
}  // namespace tolvane
