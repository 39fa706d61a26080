// DSF output from the two packed 1-bit work files.
//
// A packed work file is headerless and holds exactly the output's samples of
// one channel, eight to a byte, the earliest in the most significant bit (the
// order DSDIFF uses): ceil(n / 8) bytes for n samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/status.h"

namespace tolvane {

inline constexpr uint32_t kDsfBlockBytes = 4096;  // per channel and block
// "DSD " chunk (28), "fmt " chunk (52), the head of the "data" chunk (12).
inline constexpr uint64_t kDsfHeaderBytes = 92;

// Sizes of one DSF file.
struct DsfLayout {
  uint64_t bytesPerChannel = 0;  // ceil(n / 8): the packed work file's size
  uint64_t blocks = 0;           // per channel: ceil(bytesPerChannel / 4096)
  uint64_t dataChunkBytes = 0;   // 12 + 2 x 4096 x blocks
  uint64_t metadataOffset = 0;   // where the ID3v2 tag starts; 0 without one
  uint64_t fileBytes = 0;
};

DsfLayout ComputeDsfLayout(uint64_t samplesPerChannel, std::size_t id3v2Bytes);

// Writes the whole DSF file to out (open "wb", empty): the "DSD ", "fmt " and
// "data" chunks, the two channels in alternating 4096-byte blocks with the
// earliest sample in the least significant bit, the last block of each
// channel padded with zeros, then id3v2 (may be empty) at the metadata
// offset. Reads each work file from its start; closes nothing. The output is
// flushed before ok is returned. Failures are in the write step:
// kInvalidSettings for a sampling frequency of 0, kReadFailed for a work
// file that cannot be read or is not ceil(n / 8) bytes long
// (text::kReasonBitWorkFileLength), kWriteFailed for a write to the output
// (a full disk shows here).
Status WriteDsf(std::FILE* left, std::FILE* right, uint64_t samplesPerChannel,
                uint32_t sampleRate, const std::vector<uint8_t>& id3v2, std::FILE* out);

}  // namespace tolvane
