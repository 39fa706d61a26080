// The "ID3 " chunk that carries a track's ID3v2 tag in a DSDIFF file. It is
// appended after the sound-data chunk, inside the FRM8 form, which is where
// DSD players and taggers look for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

// "ID3 ", the tag's length as 8 bytes big-endian, the tag, and a zero pad
// byte when the length is odd (not counted in the chunk's own size). Empty
// for an empty tag, so an untagged file keeps exactly its old bytes.
std::vector<uint8_t> BuildDsdiffId3Chunk(const std::vector<uint8_t>& id3v2);

// What the FRM8 form size grows by: the chunk's whole length, pad included.
uint64_t DsdiffId3ChunkBytes(std::size_t id3v2Bytes);

}  // namespace tolvane
