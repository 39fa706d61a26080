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

namespace tolvane {

// The five texts of one list row, in column order.
struct WavInfo {
  std::string name;  // file name without folder and extension
  std::string rate;  // sample rate in decimal, e.g. "44100"
  std::string bits;  // e.g. "16bitInt", "32bitFloat"
  std::string path;  // full path as given
  // Byte count of the data chunk, decimal: the bytes the conversion reads.
  // For a mono file, the byte count of the equivalent two-channel data
  // (twice the chunk's), so that F = size / (2 x bits/8) stays the frame
  // count for every source, as for the other kinds (sound_file_input.h).
  std::string size;
  // When the header's data size is larger than what the file holds: that
  // size (the header's claim) and the bytes of whole frames the file does
  // hold, which are what the row converts. Both 0 otherwise.
  uint64_t claimedDataBytes = 0;
  uint64_t presentDataBytes = 0;
  // A lossy coding (AAC, MP3, Vorbis, Opus, WMA): the console notes it.
  bool lossy = false;
  // For a DSD source, its 1-bit rate in Hz (2822400 for DSD64); 0 for PCM.
  uint32_t dsdRate = 0;
};

inline constexpr int kColumnName = 0;
inline constexpr int kColumnRate = 1;
inline constexpr int kColumnBits = 2;
inline constexpr int kColumnPath = 3;
inline constexpr int kColumnSize = 4;

class JobContext;

// Ok when path names a mono or stereo 16/24/32/64-bit integer or 32/64-bit
// float WAV file at one of the ten admitted rates; info then holds all five
// texts. Otherwise kSourceRefused with the path and the reason (missing,
// not a regular file, not RIFF/WAVE, no fmt or data chunk, the channel
// count, the rate, the width). Reads the header only; a FIFO or a device
// is refused before it is opened.
Status ProbeWav(const std::string& path, WavInfo& info);

// Fills the two channel work files (open "wb", empty) with the source's
// samples as little-endian doubles (a mono source's in both), nothing
// before them. ratio is the job's upsampling ratio (the work files no
// longer depend on it); expectedFrames the frame count the list row shows. Reads exactly
// those frames: a file that no longer holds that many when the split
// starts is refused as changed, one that ends before them while it is read
// fails with the frame counts (never padded with silence), and a NaN or
// infinite float sample fails with its time and channel.
Status SplitChannels(JobContext& ctx, const std::string& sourcePath,
                     std::FILE* left, std::FILE* right, uint32_t ratio,
                     uint64_t expectedFrames);

}  // namespace tolvane
