// Reading source WAV files: the probe that admits a file to the list, and
// the split of its samples into two channel work files of doubles.
//
// Neither is a general RIFF parser: both find "fmt " and "data" by a
// byte-by-byte tag scan and read fixed fields after each tag.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/settings.h"
#include "engine/status.h"

namespace tolvane {

// The five texts of one list row, in column order.
struct WavInfo {
  std::string name;  // file name without folder and extension
  std::string rate;  // sample rate in decimal, e.g. "44100"
  std::string bits;  // e.g. "16bitInt", "32bitFloat"
  std::string path;  // full path as given
  std::string size;  // byte count of the data chunk, decimal
};

inline constexpr int kColumnName = 0;
inline constexpr int kColumnRate = 1;
inline constexpr int kColumnBits = 2;
inline constexpr int kColumnPath = 3;
inline constexpr int kColumnSize = 4;

class JobContext;

// Ok when path names a stereo 16/24/32/64-bit integer or 32/64-bit float
// WAV file at one of the ten admitted rates; info then holds all five texts.
// Otherwise kSourceRefused with the path and the reason (missing, not a
// regular file, not RIFF/WAVE, the channel count, the rate, the width).
Status ProbeWav(const std::string& path, WavInfo& info);

// Fills the two channel work files (open "wb", empty) with leading silence
// and the source's samples as little-endian doubles. ratio is the job's
// upsampling ratio, a power of two from 1 to 2048; expectedFrames the
// frame count the list row shows (a file that no longer holds that many is
// refused as changed).
Status SplitChannels(JobContext& ctx, const std::string& sourcePath,
                     std::FILE* left, std::FILE* right, uint32_t ratio,
                     uint64_t expectedFrames);

}  // namespace tolvane
