// The DSDIFF "ID3 " chunk.
#include "engine/outputs/dsdiff_id3_chunk.h"

#include <cstring>

namespace tolvane {

uint64_t DsdiffId3ChunkBytes(std::size_t id3v2Bytes) {
  if (id3v2Bytes == 0) return 0;
  return 12 + uint64_t(id3v2Bytes) + (id3v2Bytes & 1);
}

std::vector<uint8_t> BuildDsdiffId3Chunk(const std::vector<uint8_t>& id3v2) {
  if (id3v2.empty()) return {};
  // Zero-filled, so the pad byte of an odd length is already there.
  std::vector<uint8_t> chunk(std::size_t(DsdiffId3ChunkBytes(id3v2.size())), 0);
  std::memcpy(chunk.data(), "ID3 ", 4);
  const uint64_t size = id3v2.size();
  for (int i = 0; i < 8; ++i) chunk[4 + i] = uint8_t(size >> (8 * (7 - i)));
  std::memcpy(chunk.data() + 12, id3v2.data(), id3v2.size());
  return chunk;
}

}  // namespace tolvane
