// Builds DSDIFF files byte by byte for the reader and tool tests: the layout
// the converter writes (FRM8, FVER, PROP with FS/CHNL/CMPR/ABSS/LSCO, DSD),
// from channel streams of +-1 values, so tests can corrupt any field.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvane::testing {

inline void PutBE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void PutId(std::vector<uint8_t>& out, const char* id) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(id[i]));
}

// Offsets of fields in the file BuildDsdiff makes.
struct DsdiffOffsets {
  static constexpr size_t kFormSize = 4, kFormType = 12, kFver = 16, kFverSize = 20,
                          kProp = 32, kPropSize = 36, kPropType = 44, kFs = 48, kRate = 60,
                          kChnl = 64, kChnlSize = 68, kChannelCount = 76, kCmpr = 86,
                          kCmprType = 98, kCmprNameLength = 102, kSound = 152,
                          kSoundSize = 156, kData = 164;
};

// channels[c][i] > 0 sets the bit of sample i. All channels must have the
// same length, a multiple of 8.
inline std::vector<uint8_t> BuildDsdiff(uint32_t rate,
                                        const std::vector<std::vector<double>>& channels) {
  const size_t nch = channels.size();
  const size_t samples = nch ? channels[0].size() : 0;
  const uint64_t d = samples / 8 * nch;
  std::vector<uint8_t> f;
  PutId(f, "FRM8");
  PutBE(f, 4 + 16 + (112 + 4 * nch) + 12 + d + (d & 1), 8);
  PutId(f, "DSD ");
  PutId(f, "FVER"); PutBE(f, 4, 8); PutBE(f, 0x01050000, 4);
  PutId(f, "PROP"); PutBE(f, 4 + 16 + 14 + 4 * nch + 32 + 20 + 14, 8); PutId(f, "SND ");
  PutId(f, "FS  "); PutBE(f, 4, 8); PutBE(f, rate, 4);
  PutId(f, "CHNL"); PutBE(f, 2 + 4 * nch, 8); PutBE(f, nch, 2);
  for (size_t c = 0; c < nch; ++c) PutId(f, c == 0 ? "SLFT" : c == 1 ? "SRGT" : "C   ");
  PutId(f, "CMPR"); PutBE(f, 20, 8); PutId(f, "DSD "); f.push_back(14);
  for (char ch : std::string("not compressed ")) f.push_back(uint8_t(ch));
  PutId(f, "ABSS"); PutBE(f, 8, 8); PutBE(f, 0, 8);
  PutId(f, "LSCO"); PutBE(f, 2, 8); PutBE(f, 0, 2);
  PutId(f, "DSD "); PutBE(f, d, 8);
  for (size_t byte = 0; byte < samples / 8; ++byte) {
    for (size_t c = 0; c < nch; ++c) {
      uint8_t v = 0;
      for (int j = 0; j < 8; ++j) {
        if (channels[c][byte * 8 + j] > 0) v |= uint8_t(0x80 >> j);
      }
      f.push_back(v);
    }
  }
  if (d & 1) f.push_back(0);
  return f;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A 1-bit stream of a signal in (-1, 1) by a second-order delta-sigma loop
// (two integrators, feedback of the quantised output): about 68 dB (THD+N)
// in the audio band at DSD64 for a -6 dBFS tone, enough for tests of the reader and
// the tool that need a real bit stream.
inline std::vector<double> SecondOrderDeltaSigma(const std::vector<double>& u) {
  std::vector<double> y(u.size());
  double i1 = 0.0, i2 = 0.0, q = 1.0;
  for (size_t n = 0; n < u.size(); ++n) {
    i1 += u[n] - q;
    i2 += i1 - q;
    q = i2 >= 0.0 ? 1.0 : -1.0;
    y[n] = q;
  }
  return y;
}

}  // namespace tolvane::testing
