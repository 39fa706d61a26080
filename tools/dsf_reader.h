// DSF reader for measuring converted files, as strict as the DSDIFF reader:
// the three chunks at their fixed places with their fixed sizes, the file
// size in the "DSD " chunk equal to the real one, the data chunk exactly the
// 4096-byte blocks the sample count needs, and the metadata pointer either 0
// (nothing after the data) or at the end of the data, where an ID3v2 tag
// fills the rest of the file. Anything else is refused with the reason, and
// no size is used before it is checked against what is left.
//
// Layout (little-endian): "DSD " size 28, file size, metadata pointer;
// "fmt " size 52, version 1, format id 0, channel type, channel count, rate,
// bits per sample 1, samples per channel, block size 4096, 4 zero bytes;
// "data" size 12 + payload. The payload is blocks of 4096 bytes of channel 1,
// then 4096 of channel 2, ..., the earliest sample in the least significant
// bit, the last block of each channel padded with zeros.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dsdiff_reader.h"

namespace tolvane::analysis {

inline constexpr uint32_t kDsfBlockBytes = 4096;
inline constexpr uint64_t kDsfHeaderBytes = 92;  // the three chunk headers and fields

struct DsfInfo {
  uint32_t formatVersion = 0;  // 1
  uint32_t channelType = 0;    // 1 mono, 2 stereo, 3..7 the multichannel layouts
  uint32_t channelCount = 0;
  uint32_t sampleRate = 0;     // Hz
  uint64_t sampleCount = 0;    // per channel, exact (the last byte may be partly used)
  uint64_t dataOffset = 0;     // first byte of the first block
  uint64_t dataBytes = 0;      // all blocks of all channels
  uint64_t metadataOffset = 0; // 0, or where the ID3v2 tag starts
  std::vector<std::string> channelIds;  // DSDIFF-style ids for the channel type
};

bool ParseDsf(ByteSource& source, DsfInfo& info, Text& error);

// Samples [first, first + count) of one channel as +1.0 (bit set) and -1.0,
// exactly what DecodeChannel gives for a DSDIFF file of the same bits. The
// range is clipped to the samples present; false on a read failure.
bool DecodeDsfChannel(ByteSource& source, const DsfInfo& info, unsigned channel,
                      uint64_t first, uint64_t count, std::vector<double>& out,
                      Text& error);

// Bytes [firstByte, firstByte + count) of one channel in DSDIFF order (the
// earliest sample in the most significant bit), clipped to the bytes that
// hold samples; unused bits of the last byte are zero.
bool ReadDsfChannelBytes(ByteSource& source, const DsfInfo& info, unsigned channel,
                         uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                         Text& error);

}  // namespace tolvane::analysis
