// A range of a packed 1-bit stream (eight samples to a byte, earliest in the
// most significant bit) copied into a stream of its own, packed the same
// way from its first sample: how one album stream becomes one file per
// track. A range that starts on a byte boundary is a plain copy; one that
// does not is shifted as it is copied.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/common/status.h"

namespace tolvane {

// Copies samples [first, first + count) of the packed stream `in` into
// `out` (open for writing, at its start): (count + 7) / 8 bytes, the unused
// low bits of the last byte zero. kReadFailed when `in` holds fewer
// samples, kWriteFailed when a write fails (with the reason).
Status CopyBitRange(std::FILE* in, uint64_t first, uint64_t count, std::FILE* out);

}  // namespace tolvane
