// DSDIFF 1.5 output: the fixed 164-byte header, then the two channels'
// samples packed eight to a byte (earliest in the most significant bit) and
// interleaved byte by byte.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/common/settings.h"
#include "engine/common/status.h"

namespace tolvane {

inline constexpr uint32_t kDsdiffHeaderBytes = 164;

// Sizes of one output file.
struct DsdiffLayout {
  uint32_t sampleRate = 0;     // FS
  uint64_t tagChunkBytes = 0;  // an "ID3 " chunk after the sound data, or 0
  uint64_t frames = 0;         // F
  uint32_t ratio = 0;          // K = FS / source rate
  uint64_t samplesPerChannel = 0;  // n = K * F
  uint64_t bytesPerChannel = 0;    // C = (n + 4) / 8
  uint64_t soundDataBytes = 0;     // D = 2 * C
};

// sourceRate R, frames F of the source.
DsdiffLayout ComputeDsdiffLayout(uint32_t sourceRate, uint64_t frames, DsdRate rate);

// The 164 header bytes for a layout.
void BuildDsdiffHeader(const DsdiffLayout& layout,
                       uint8_t header[kDsdiffHeaderBytes]);

// Interleaves the two packed 1-bit work files (each exactly the channel's
// n samples, eight to a byte, earliest in the most significant bit) into
// the DSDIFF output (open "wb", empty). n is the layout's (the source's
// frames and rate, and the job's DSD rate); a layout without a rate is
// kInvalidSettings. Every seek, read and write is checked; a work file of
// another length is kReadFailed.
// A non-empty id3v2 tag follows the sound data as an "ID3 " chunk inside
// the form (whose size counts it); without one the file is exactly the
// 164-byte header and the sound data.
Status WriteDsdiff(const DsdiffLayout& layout, std::FILE* left, std::FILE* right,
                   std::FILE* output, const std::vector<uint8_t>& id3v2 = {});

}  // namespace tolvane
