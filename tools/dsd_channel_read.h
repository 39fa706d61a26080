// What the DSDIFF and DSF readers share once a file is parsed: chunk ids in
// messages, the check and clipping of a channel read, and the unpacking of a
// channel's packed bytes into +-1 samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/analyze_texts.h"

namespace tolvane::analysis::dsd {

// A chunk id made printable for messages (non-printing bytes as '?').
inline std::string IdText(const uint8_t* id) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = (id[i] >= 0x20 && id[i] < 0x7f) ? char(id[i]) : '?';
  return "'" + s + "'";
}

inline bool IsId(const uint8_t* id, const char* want) { return std::memcmp(id, want, 4) == 0; }

// Clears out and clips [first, first + count) to the total a channel holds
// (count becomes 0 when first is past it); false, with the error, for a
// channel the file does not have.
template <class T>
bool StartChannelRead(unsigned channel, uint64_t channelCount, uint64_t total, uint64_t first,
                      uint64_t& count, std::vector<T>& out, Text& error) {
  out.clear();
  if (channel >= channelCount) {
    error = Text(analyze::text::kAnalyzeNoChannel, channel);
    return false;
  }
  count = first >= total ? 0 : std::min(count, total - first);
  return true;
}

// Samples [first, first + count) as +1.0 (bit set) and -1.0, from
// readBytes(firstByte, n, bytes), which gives n bytes of the channel with
// the earliest sample in the most significant bit, or false on a read
// failure (out is then empty).
template <class ReadBytes>
bool DecodePackedSamples(uint64_t first, uint64_t count, ReadBytes&& readBytes,
                         std::vector<double>& out) {
  if (count == 0) return true;
  out.reserve(count);
  constexpr uint64_t kBytesPerRead = 1 << 18;
  const uint64_t lastByte = (first + count - 1) / 8;
  std::vector<uint8_t> buf;
  for (uint64_t b = first / 8; b <= lastByte; b += kBytesPerRead) {
    if (!readBytes(b, std::min(kBytesPerRead, lastByte + 1 - b), buf)) {
      out.clear();
      return false;
    }
    for (uint64_t i = 0; i < buf.size(); ++i) {
      for (int j = 0; j < 8; ++j) {
        const uint64_t s = (b + i) * 8 + uint64_t(j);
        if (s < first || s >= first + count) continue;
        out.push_back(((buf[i] >> (7 - j)) & 1) ? 1.0 : -1.0);
      }
    }
  }
  return true;
}

}  // namespace tolvane::analysis::dsd
