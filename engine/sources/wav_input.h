// Reading source WAV files: the probe that admits a file to the list, and
// the split of its samples into two channel work files of doubles.
//
// Both walk the RIFF chunks by their sizes, as every mainstream reader
// does: "RIFF" size "WAVE", then chunks of id, size and body, padded to an
// even length, up to "fmt " and "data". Words inside other chunks (an INFO
// comment that says "metadata") are never taken for a chunk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/common/settings.h"
#include "engine/common/status.h"
#include "engine/sources/source_info.h"

namespace tolvane {

class JobContext;

// Ok when path names a mono or stereo 16/24/32/64-bit integer or 32/64-bit
// float WAV file at one of the ten admitted rates; info then describes it
// (claimed: the data chunk's size field, or the bytes after it when the
// field says "unknown"). Otherwise kSourceRefused with the path and the reason (missing,
// not a regular file, not RIFF/WAVE, no fmt or data chunk, the channel
// count, the rate, the width). Reads the header only; a FIFO or a device
// is refused before it is opened.
Status ProbeWav(const std::string& path, SourceInfo& info);

// Fills the two channel work files (open "wb", empty) with the source's
// samples as little-endian doubles (a mono source's in both), nothing
// before them. ratio is the job's upsampling ratio (the work files no
// longer depend on it); expectedFrames the frame count the probe found. Reads exactly
// those frames: a file that no longer holds that many when the split
// starts is refused as changed, one that ends before them while it is read
// fails with the frame counts (never padded with silence), and a NaN or
// infinite float sample fails with its time and channel.
Status SplitChannels(JobContext& ctx, const std::string& sourcePath,
                     std::FILE* left, std::FILE* right, uint32_t ratio,
                     uint64_t expectedFrames);

}  // namespace tolvane
