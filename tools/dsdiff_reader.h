// DSDIFF reader for measuring converted files. It walks the chunk tree and
// refuses anything that does not add up (sizes past their container, a form
// size that disagrees with the file, missing or repeated property chunks,
// compressed sound data), so a broken file gives a clear error instead of a
// measurement of garbage. Any byte sequence is safe input: every size is
// checked against what is left before it is used.
//
// The sound data is not loaded by ReadDsdiff; DecodeChannel reads just the
// stretch of samples that is asked for, so large DSD2048 files stay cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"

namespace tolvane::analysis {

// Random-access bytes: a file on disk or a buffer in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; false when they are not all there.
  virtual bool Read(uint64_t offset, void* dst, size_t n) = 0;
};

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path, Text& error);
std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size);

struct DsdiffInfo {
  uint32_t formatVersion = 0;  // 0x01050000 for 1.5.0.0
  uint32_t sampleRate = 0;     // FS, Hz
  uint16_t channelCount = 0;
  std::vector<std::string> channelIds;  // "SLFT", "SRGT", ...
  std::string compressionName;          // "not compressed"
  uint64_t soundDataOffset = 0;  // first byte of the interleaved samples
  uint64_t soundDataBytes = 0;   // all channels
  // Eight samples per byte per channel.
  uint64_t SamplesPerChannel() const {
    return channelCount == 0 ? 0 : soundDataBytes / channelCount * 8;
  }
};

// Parses the chunk tree of source. On failure returns false and sets error
// to a one-line description naming the offending chunk.
bool ParseDsdiff(ByteSource& source, DsdiffInfo& info, Text& error);

// Samples [first, first + count) of one channel as +1.0 (bit set) and -1.0,
// earliest sample in the most significant bit of each byte. The range is
// clipped to the samples present; returns false on a read failure.
bool DecodeChannel(ByteSource& source, const DsdiffInfo& info,
                   unsigned channel, uint64_t first, uint64_t count,
                   std::vector<double>& out, Text& error);

// Bytes [firstByte, firstByte + count) of one channel as the file holds
// them (earliest sample in the most significant bit), clipped to the bytes
// present; false on a read failure.
bool ReadDsdiffChannelBytes(ByteSource& source, const DsdiffInfo& info, unsigned channel,
                            uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                            Text& error);

}  // namespace tolvane::analysis
