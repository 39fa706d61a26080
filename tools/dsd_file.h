// A DSD file of either container, told apart by its first four bytes
// ("FRM8": DSDIFF, "DSD ": DSF), read through one interface: the same +-1
// samples and the same packed bytes (earliest sample in the most significant
// bit) whichever container holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/dsdiff_reader.h"
#include "tools/dsf_reader.h"

namespace tolvane::analysis {

enum class DsdContainer { kDsdiff, kDsf };

struct DsdFileInfo {
  DsdContainer container = DsdContainer::kDsdiff;
  uint32_t sampleRate = 0;
  unsigned channelCount = 0;
  std::vector<std::string> channelIds;
  uint64_t samplesPerChannel = 0;
  DsdiffInfo dsdiff;  // when container is kDsdiff
  DsfInfo dsf;        // when container is kDsf
  // "DSDIFF 1.5" or "DSF 1".
  std::string FormatText() const;
};

bool ParseDsdFile(ByteSource& source, DsdFileInfo& info, Text& error);

// As DecodeChannel: samples [first, first + count) as +-1.0, clipped.
bool DecodeDsdChannel(ByteSource& source, const DsdFileInfo& info, unsigned channel,
                      uint64_t first, uint64_t count, std::vector<double>& out,
                      Text& error);

// Bytes [firstByte, firstByte + count) of one channel, earliest sample in the
// most significant bit, clipped to the bytes holding samples; bits past the
// last sample are zero.
bool ReadDsdChannelBytes(ByteSource& source, const DsdFileInfo& info, unsigned channel,
                         uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                         Text& error);

}  // namespace tolvane::analysis
