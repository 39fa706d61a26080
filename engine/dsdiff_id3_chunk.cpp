// The DSDIFF "ID3 " chunk.
#include "engine/dsdiff_id3_chunk.h"

namespace tolvane {

// Counts the 12-byte header and the pad byte after an odd tag: 5 tag bytes give 12 + 5 + 1 = 18.
uint64_t DsdiffId3ChunkBytes(std::size_t id3v2Bytes) {
  if (id3v2Bytes == 0) return 0;
  return 12 + uint64_t(id3v2Bytes) + (id3v2Bytes & 1);
}

std::vector<uint8_t> BuildDsdiffId3Chunk(const std::vector<uint8_t>& id3v2) {
  std::vector<uint8_t> chunk;
  if (id3v2.empty()) return chunk;
  chunk.reserve(std::size_t(DsdiffId3ChunkBytes(id3v2.size())));
  chunk.insert(chunk.end(), {'I', 'D', '3', ' '});
  const uint64_t size = id3v2.size();
  // Most significant byte first; the stored size leaves out the header and the pad byte.
  for (int i = 7; i >= 0; --i) chunk.push_back(uint8_t(size >> (8 * i)));
  chunk.insert(chunk.end(), id3v2.begin(), id3v2.end());
  if (size & 1) chunk.push_back(0);
  return chunk;
}

}  // namespace tolvane
