// Sources for `tolvane-analyze --source`: any file libsndfile decodes (WAV,
// FLAC, AIFF, W64, CAF, Ogg, MP3, ...), as doubles at full scale 1.0:
// integers divided by 2^(bits-1), floats as they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"

namespace tolvane::analysis {

struct SourceAudio {
  double rate = 0.0;
  unsigned channels = 0;
  uint64_t frames = 0;
  std::string formatText;  // libsndfile's name of the container and encoding
};

// Reads the header; false with the reason when libsndfile cannot open it.
bool OpenSourceAudio(const std::string& path, SourceAudio& info, Text& error);

// All frames of one channel.
bool ReadSourceChannel(const std::string& path, unsigned channel, std::vector<double>& out,
                       Text& error);

}  // namespace tolvane::analysis
