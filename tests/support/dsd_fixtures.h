// Small 1-bit fixtures for the DSF and DSDIFF output tests: packed work-file
// bytes, a first-order modulated tone, a DSDIFF file of given bits, and a
// reader for what ffmpeg decodes.
#pragma once

#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/outputs/dsdiff_writer.h"

namespace tolvane::testing {

// Packs 0/1 samples eight to a byte, the earliest in the most significant
// bit (the packed work file's order).
inline std::vector<uint8_t> PackMsbFirst(const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= uint8_t(0x80u >> (i % 8));
  return out;
}

// n samples of a sine of amplitude a at freq through a first-order
// sigma-delta loop: a real 1-bit stream whose decoded level is a.
inline std::vector<uint8_t> ModulatedTone(uint64_t n, double rate, double freq,
                                          double a, double phase = 0.0) {
  std::vector<uint8_t> bits(n);
  double integrator = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double x = a * std::sin(2 * M_PI * freq * double(i) / rate + phase);
    const double y = integrator >= 0 ? 1.0 : -1.0;
    bits[i] = y > 0;
    integrator += x - y;
  }
  return bits;
}

inline std::vector<uint8_t> RandomBytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

// A DSDIFF file of n samples per channel (n a multiple of 8, so every bit
// is in it) from two packed channels, with extra chunks after the sound
// data counted in the form size.
inline std::vector<uint8_t> BuildDff(uint32_t rate, uint64_t n,
                                     const std::vector<uint8_t>& left,
                                     const std::vector<uint8_t>& right,
                                     const std::vector<uint8_t>& trailing = {}) {
  DsdiffLayout l;
  l.sampleRate = rate;
  l.samplesPerChannel = n;
  l.bytesPerChannel = (n + 4) / 8;
  l.soundDataBytes = 2 * l.bytesPerChannel;
  std::vector<uint8_t> file(kDsdiffHeaderBytes);
  BuildDsdiffHeader(l, file.data());
  uint64_t form = l.soundDataBytes + 152 + trailing.size();
  for (int i = 0; i < 8; ++i) file[4 + i] = uint8_t(form >> (8 * (7 - i)));
  for (uint64_t k = 0; k < l.bytesPerChannel; ++k) {
    file.push_back(left[k]);
    file.push_back(right[k]);
  }
  file.insert(file.end(), trailing.begin(), trailing.end());
  return file;
}

// Runs cmd and returns its standard output.
inline bool Capture(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return false;
  char buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return pclose(pipe) == 0;
}

// ffmpeg's PCM decode of a DSD file: interleaved stereo floats at rate / 8.
inline bool FfmpegDecode(const std::string& path, std::vector<float>& pcm) {
  std::string raw;
  if (!Capture("ffmpeg -hide_banner -loglevel error -i '" + path + "' -f f32le -", raw))
    return false;
  pcm.resize(raw.size() / 4);
  std::memcpy(pcm.data(), raw.data(), pcm.size() * 4);
  return true;
}

}  // namespace tolvane::testing
