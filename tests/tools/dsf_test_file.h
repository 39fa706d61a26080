// Builds DSF files byte by byte for the reader and tool tests, from channel
// streams of +-1 values (any length), so tests can corrupt any field.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane::testing {

inline void PutLE64(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Offsets of fields in the file BuildDsf makes.
struct DsfOffsets {
  static constexpr size_t kDsdSize = 4, kFileSize = 12, kMetadata = 20, kFmt = 28, kFmtSize = 32,
                          kVersion = 40, kFormatId = 44, kChannelType = 48, kChannelCount = 52,
                          kRate = 56, kBits = 60, kSampleCount = 64, kBlockSize = 72, kReserved = 76,
                          kData = 80, kDataSize = 84, kPayload = 92;
};

// An ID3v2.4 tag of 10 header bytes and `frames` zero bytes (as padding).
inline std::vector<uint8_t> Id3Tag(uint32_t frames) {
  std::vector<uint8_t> t = {'I', 'D', '3', 4, 0, 0, uint8_t((frames >> 21) & 0x7f), uint8_t((frames >> 14) & 0x7f),
                            uint8_t((frames >> 7) & 0x7f), uint8_t(frames & 0x7f)};
  t.resize(10 + frames, 0);
  return t;
}

// channels[c][i] > 0 sets the bit of sample i. Channel type 2 for two
// channels, 1 for one. tag, when given, goes at the end with its pointer.
inline std::vector<uint8_t> BuildDsf(uint32_t rate, const std::vector<std::vector<double>>& channels,
                                     const std::vector<uint8_t>& tag = {}) {
  const size_t nch = channels.size();
  const uint64_t samples = nch ? channels[0].size() : 0;
  const uint64_t blocks = (samples + 32767) / 32768;
  const uint64_t payload = blocks * 4096 * nch;
  const uint64_t total = 92 + payload + tag.size();
  std::vector<uint8_t> f;
  for (char c : {'D', 'S', 'D', ' '}) f.push_back(uint8_t(c));
  PutLE64(f, 28, 8);
  PutLE64(f, total, 8);
  PutLE64(f, tag.empty() ? 0 : 92 + payload, 8);
  for (char c : {'f', 'm', 't', ' '}) f.push_back(uint8_t(c));
  PutLE64(f, 52, 8);
  PutLE64(f, 1, 4);
  PutLE64(f, 0, 4);
  PutLE64(f, nch == 1 ? 1 : 2, 4);
  PutLE64(f, nch, 4);
  PutLE64(f, rate, 4);
  PutLE64(f, 1, 4);
  PutLE64(f, samples, 8);
  PutLE64(f, 4096, 4);
  PutLE64(f, 0, 4);
  for (char c : {'d', 'a', 't', 'a'}) f.push_back(uint8_t(c));
  PutLE64(f, 12 + payload, 8);
  for (uint64_t b = 0; b < blocks; ++b) {
    for (size_t c = 0; c < nch; ++c) {
      for (uint64_t i = 0; i < 4096; ++i) {
        uint8_t v = 0;
        for (int j = 0; j < 8; ++j) {
          const uint64_t s = (b * 4096 + i) * 8 + uint64_t(j);
          if (s < samples && channels[c][s] > 0) v |= uint8_t(1u << j);  // earliest in bit 0
        }
        f.push_back(v);
      }
    }
  }
  f.insert(f.end(), tag.begin(), tag.end());
  return f;
}

}  // namespace tolvane::testing
