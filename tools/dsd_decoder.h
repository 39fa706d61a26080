// Decodes a 1-bit stream to PCM at rate / ratio, streaming: a chain of
// linear-phase Kaiser low-passes, each decimating.
//
//  - The first stage reads the packed bits directly: its taps are summed
//    eight at a time from a 256-entry table per byte of its span, so a bit
//    costs no multiplication. It decimates by 8..64 (the largest power of two
//    that divides the ratio and leaves at least 8 x the output rate).
//  - Then stages of 2, and a last stage of what remains (2, or an odd factor).
//
// Every stage keeps 0..20 kHz flat and stops everything that would fold into
// 0..20 kHz at its output rate (from output rate - 20 kHz up), with
// kDecoderAttenuationDb; 20 kHz .. output rate / 2 is not protected and is
// never measured. Every filter is centred: output sample m stands for stream
// sample m x ratio exactly, so the decoder adds no delay. The stream is zero
// (not -1) before its first and after its last sample; outputs are kept for
// m x ratio < the stream's length, that is ceil(length / ratio) samples.
//
// The longest run of equal bits is counted on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::analysis {

inline constexpr double kDecoderAttenuationDb = 220.0;
inline constexpr double kDecoderPassHz = 20000.0;

class DsdDecoder {
 public:
  // rate: the stream's rate (Hz); ratio >= 1: output rate = rate / ratio.
  // totalBits: samples of the stream that will be pushed.
  DsdDecoder(double rate, unsigned ratio, uint64_t totalBits);
  ~DsdDecoder();
  DsdDecoder(const DsdDecoder&) = delete;
  DsdDecoder& operator=(const DsdDecoder&) = delete;

  // The next bytes of the stream, earliest sample in the most significant
  // bit. The last byte may hold fewer than 8 samples (totalBits says how many).
  void Push(const uint8_t* bytes, size_t n);
  // After all bytes: runs the filters out and fills Output().
  void Finish();

  const std::vector<double>& Output() const { return output_; }
  uint64_t LongestRun() const { return longestRun_; }
  // One line: the stages, e.g. "bits/8 (151 taps), /2 (43), /2 (61), /2 (351)".
  std::string Describe() const;

 private:
  struct Stage;
  class BitStage;
  void Emit(size_t stage, const double* x, size_t n);

  std::unique_ptr<BitStage> bits_;
  std::vector<std::unique_ptr<Stage>> stages_;
  std::vector<double> output_;
  int64_t finalFirst_ = 0;  // index of the last stage's next output
  uint64_t outputCount_ = 0;
  uint64_t totalBits_ = 0;
  uint64_t bytesSeen_ = 0;
  // Run counting.
  int lastBit_ = -1;
  uint64_t run_ = 0, longestRun_ = 0;
  std::vector<double> scratch_;
};

}  // namespace tolvane::analysis
