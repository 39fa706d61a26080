// Builds WAV files byte by byte for tests, including malformed ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace tolvane::testing {

struct WavSpec {
  uint16_t formatTag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  // For formatTag 0xFFFE: the sub-format code (first two GUID bytes).
  uint16_t subFormat = 1;
  uint16_t validBits = 0;  // 0: same as bits
  // Bytes of the fmt chunk's extension written after its cbSize field
  // (22 is complete; negative leaves out cbSize too).
  int extensionBytes = 22;
  // Chunks placed before "fmt ", between "fmt " and "data", and after the
  // data (which then gets its pad byte when its size is odd). Every chunk
  // of odd size is followed by its pad byte.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunksBeforeFmt;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunksBeforeData;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunksAfterData;
  // When set, written as the data size instead of the real byte count.
  bool overrideDataSize = false;
  uint32_t dataSize = 0;
  bool overrideRiffSize = false;
  uint32_t riffSize = 0;
};

inline void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline void PutTag(std::vector<uint8_t>& out, const std::string& tag) {
  for (int i = 0; i < 4; ++i) out.push_back(i < int(tag.size()) ? uint8_t(tag[i]) : ' ');
}

// Encodes one sample value (full scale +-1.0) as the spec's format/width.
// Integers are rounded and clamped to the two's-complement range.
inline void PutSample(std::vector<uint8_t>& out, const WavSpec& s, double v) {
  uint16_t code = s.formatTag == 0xFFFE ? s.subFormat : s.formatTag;
  if (code == 3 && s.bits == 32) {
    float f = float(v);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutLE(out, u, 4);
  } else if (code == 3 && s.bits == 64) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    PutLE(out, u, 8);
  } else {
    long double scale = std::ldexp(1.0L, s.bits - 1);
    long double x = std::nearbyint((long double)v * scale);
    if (x > scale - 1) x = scale - 1;
    if (x < -scale) x = -scale;
    int64_t i = int64_t(x);
    PutLE(out, uint64_t(i), s.bits / 8);
  }
}

// The body of a "LIST" chunk of type "INFO" holding the given entries
// (e.g. {"ICMT", "a comment"}), each text NUL-terminated as writers do.
inline std::vector<uint8_t> InfoList(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<uint8_t> body;
  PutTag(body, "INFO");
  for (const auto& [id, text] : entries) {
    PutTag(body, id);
    PutLE(body, text.size() + 1, 4);
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0);
    if ((text.size() + 1) & 1) body.push_back(0);
  }
  return body;
}

// Raw interleaved sample bytes: frames of (left, right), or of left alone
// for one channel.
inline std::vector<uint8_t> EncodeFrames(const WavSpec& s,
                                         const std::vector<double>& left,
                                         const std::vector<double>& right) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < left.size(); ++i) {
    PutSample(data, s, left[i]);
    if (s.channels >= 2) PutSample(data, s, right[i]);
  }
  return data;
}

// A whole WAV file with the given sample bytes.
inline std::vector<uint8_t> BuildWav(const WavSpec& s,
                                     const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  PutTag(body, "WAVE");
  for (auto& [tag, bytes] : s.chunksBeforeFmt) {
    PutTag(body, tag);
    PutLE(body, bytes.size(), 4);
    body.insert(body.end(), bytes.begin(), bytes.end());
    if (bytes.size() & 1) body.push_back(0);
  }
  std::vector<uint8_t> fmt;
  PutLE(fmt, s.formatTag, 2);
  PutLE(fmt, s.channels, 2);
  PutLE(fmt, s.rate, 4);
  PutLE(fmt, uint64_t(s.rate) * s.channels * (s.bits / 8), 4);
  PutLE(fmt, s.channels * (s.bits / 8), 2);
  PutLE(fmt, s.bits, 2);
  if (s.formatTag == 0xFFFE) {
    std::vector<uint8_t> ext;
    PutLE(ext, 22, 2);                                // cbSize
    PutLE(ext, s.validBits ? s.validBits : s.bits, 2);  // valid bits
    PutLE(ext, 3, 4);                                 // channel mask FL|FR
    PutLE(ext, s.subFormat, 2);                       // GUID data1 low half
    const uint8_t guidRest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    ext.insert(ext.end(), guidRest, guidRest + 14);
    // extensionBytes counts the bytes after cbSize; below 0 not even cbSize
    // is written (a bare 16-byte fmt chunk with tag 0xFFFE).
    if (s.extensionBytes < 0)
      ext.clear();
    else
      ext.resize(2 + size_t(std::min(s.extensionBytes, 22)));
    fmt.insert(fmt.end(), ext.begin(), ext.end());
  }
  PutTag(body, "fmt ");
  PutLE(body, fmt.size(), 4);
  body.insert(body.end(), fmt.begin(), fmt.end());
  for (auto& [tag, bytes] : s.chunksBeforeData) {
    PutTag(body, tag);
    PutLE(body, bytes.size(), 4);
    body.insert(body.end(), bytes.begin(), bytes.end());
    if (bytes.size() & 1) body.push_back(0);
  }
  PutTag(body, "data");
  PutLE(body, s.overrideDataSize ? s.dataSize : data.size(), 4);
  body.insert(body.end(), data.begin(), data.end());
  if (!s.chunksAfterData.empty() && (data.size() & 1)) body.push_back(0);
  for (auto& [tag, bytes] : s.chunksAfterData) {
    PutTag(body, tag);
    PutLE(body, bytes.size(), 4);
    body.insert(body.end(), bytes.begin(), bytes.end());
    if (bytes.size() & 1) body.push_back(0);
  }

  std::vector<uint8_t> file;
  PutTag(file, "RIFF");
  PutLE(file, s.overrideRiffSize ? s.riffSize : body.size(), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A sine file: amplitude in full scale (1.0 = 0 dBFS), same on both
// channels unless rightAmplitude is given (a mono spec takes the left).
inline void WriteSineWav(const std::string& path, const WavSpec& s, double freq,
                         double amplitude, uint64_t frames,
                         double rightAmplitude = -1.0) {
  if (rightAmplitude < 0) rightAmplitude = amplitude;
  std::vector<double> l(frames), r(frames);
  for (uint64_t i = 0; i < frames; ++i) {
    double ph = 2.0 * M_PI * freq * double(i) / double(s.rate);
    l[i] = amplitude * std::sin(ph);
    r[i] = rightAmplitude * std::sin(ph);
  }
  WriteFileBytes(path, BuildWav(s, EncodeFrames(s, l, r)));
}

}  // namespace tolvane::testing
