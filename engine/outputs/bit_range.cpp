#include "engine/outputs/bit_range.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tolvane {

Status CopyBitRange(std::FILE* in, uint64_t first, uint64_t count, std::FILE* out) {
  constexpr std::size_t kBlock = 1 << 16;
  const unsigned shift = unsigned(first % 8);
  if (fseeko(in, off_t(first / 8), SEEK_SET) != 0)
    return Failure(StatusCode::kReadFailed, {}, ReasonFromErrno(errno));
  const uint64_t outBytes = (count + 7) / 8;
  // Each output byte takes the low bits of one input byte and the high bits
  // of the next: one input byte more than output bytes when shifted.
  std::vector<uint8_t> buffer(kBlock + 1), packed(kBlock);
  uint64_t written = 0;
  bool haveCarry = false;
  uint8_t carry = 0;
  while (written < outBytes) {
    const std::size_t want = std::size_t(std::min<uint64_t>(kBlock, outBytes - written));
    // Bytes needed from the input for `want` output bytes, the carried one
    // counted; the very last output byte may need no second input byte.
    const uint64_t bitsLeft = count - written * 8;
    const uint64_t inBitsNeeded = std::min<uint64_t>(bitsLeft, uint64_t(want) * 8) + shift;
    std::size_t inBytes = std::size_t((inBitsNeeded + 7) / 8);
    std::size_t have = 0;
    if (haveCarry) {
      buffer[0] = carry;
      have = 1;
    }
    const std::size_t toRead = inBytes > have ? inBytes - have : 0;
    if (toRead > 0 && std::fread(buffer.data() + have, 1, toRead, in) != toRead)
      return Failure(StatusCode::kReadFailed, {}, ReasonFromErrno(std::ferror(in) ? errno : 0));
    for (std::size_t k = 0; k < want; ++k) {
      const unsigned high = unsigned(buffer[k]) << shift;
      const unsigned low = shift && k + 1 < inBytes ? unsigned(buffer[k + 1]) >> (8 - shift) : 0;
      packed[k] = uint8_t(high | low);
    }
    written += want;
    if (written == outBytes && count % 8 != 0)
      packed[want - 1] &= uint8_t(0xFF << (8 - count % 8));
    if (std::fwrite(packed.data(), 1, want, out) != want)
      return Failure(StatusCode::kWriteFailed, {}, ReasonFromErrno(errno));
    // The byte whose low bits the next output byte starts with.
    haveCarry = shift != 0 && inBytes > want;
    if (haveCarry) carry = buffer[want];
  }
  return OkStatus();
}

}  // namespace tolvane
