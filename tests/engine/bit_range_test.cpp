// Cutting a packed 1-bit stream at any sample: every start phase, counts that
// end inside a byte, ranges across the copy's block boundary, and a stream
// too short for the range.
#include "engine/outputs/bit_range.h"

#include <gtest/gtest.h>

#include "support/status_print.h"

#include <cstdio>
#include <random>
#include <vector>

namespace tolvane {
namespace {

std::vector<uint8_t> Copy(const std::vector<uint8_t>& stream, uint64_t first, uint64_t count,
                          Status* status = nullptr) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(stream.data(), 1, stream.size(), in);
  std::rewind(in);
  const Status s = CopyBitRange(in, first, count, out);
  if (status) *status = s;
  std::vector<uint8_t> bytes(std::size_t(std::ftell(out)));
  std::rewind(out);
  if (!bytes.empty()) EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(in);
  std::fclose(out);
  return bytes;
}

// The reference: sample by sample.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& stream, uint64_t first, uint64_t count) {
  std::vector<uint8_t> out((count + 7) / 8, 0);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = first + i;
    const int bit = (stream[at / 8] >> (7 - at % 8)) & 1;
    out[i / 8] |= uint8_t(bit << (7 - i % 8));
  }
  return out;
}

TEST(BitRange, EveryPhaseAndLengthMatchesTheSampleBySampleCopy) {
  std::mt19937 random(7);
  std::vector<uint8_t> stream(200000);
  for (uint8_t& b : stream) b = uint8_t(random());
  const uint64_t total = uint64_t(stream.size()) * 8;
  struct Case {
    uint64_t first, count;
  };
  std::vector<Case> cases;
  for (uint64_t first = 0; first < 16; ++first)
    for (uint64_t count : {0, 1, 7, 8, 9, 15, 16, 17, 1000})
      cases.push_back({first, count});
  // Across the copy's blocks, to the stream's very end, and the whole of it.
  cases.push_back({3, 65536 * 8 + 5});
  cases.push_back({65536 * 8 - 1, 65536 * 8 * 2 + 3});
  cases.push_back({5, total - 5});
  cases.push_back({0, total});
  cases.push_back({total - 3, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
    Status s;
    EXPECT_EQ(Copy(stream, c.first, c.count, &s), Expected(stream, c.first, c.count));
    EXPECT_TRUE(s) << s;
  }
}

TEST(BitRange, AStreamShorterThanTheRangeFails) {
  const std::vector<uint8_t> stream(10, 0xA5);
  for (uint64_t first : {0, 3}) {
    Status s;
    Copy(stream, first, 80 - first + 1, &s);
    EXPECT_EQ(s.code, StatusCode::kReadFailed);
  }
}

}  // namespace
}  // namespace tolvane
