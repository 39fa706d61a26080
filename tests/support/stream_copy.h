// A second modulator beside a channel run: it receives every block the
// run's own modulator receives (through the run's block sink) and
// modulates it with the same coefficients, gain and history, so it yields
// the whole modulated stream, run-in before the output's window and run-out
// after it included. The channel's 1-bit work file must be the window of
// this stream, packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/noise_shaper.h"

namespace tolvane::testing {

class StreamCopy {
 public:
  // keepInput: also keep g * x of every sample (what the modulator sees).
  StreamCopy(const NoiseShapingCoeffs& shaping, std::size_t historyCapacity,
             bool keepInput = false)
      : shaping_(shaping), history_(historyCapacity), keepInput_(keepInput) {}

  UpsampledBlockSink Sink() {
    return [this](const double* block, std::size_t count, double gain) {
      if (!shaper_) {
        shaper_ = std::make_unique<NoiseShaper>(shaping_, gain, history_);
        gain_ = gain;
      }
      blockSizes.push_back(count);
      const std::size_t at = bits.size();
      bits.resize(at + count);
      shaper_->Modulate(block, bits.data() + at, count);
      if (keepInput_)
        for (std::size_t i = 0; i < count; ++i) input.push_back(gain * block[i]);
    };
  }

  double gain() const { return gain_; }

  std::vector<uint8_t> bits;         // 0/1 per stream sample
  std::vector<double> input;         // g * x, when kept
  std::vector<std::size_t> blockSizes;

 private:
  NoiseShapingCoeffs shaping_;
  std::size_t history_;
  bool keepInput_;
  double gain_ = 0.0;
  std::unique_ptr<NoiseShaper> shaper_;
};

// The first n samples of a packed 1-bit file (earliest in the most
// significant bit) as 0/1 bytes.
inline std::vector<uint8_t> Unpack(const std::vector<uint8_t>& packed, uint64_t n) {
  std::vector<uint8_t> bits(n);
  for (uint64_t i = 0; i < n && i / 8 < packed.size(); ++i)
    bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
  return bits;
}

// Samples [from, from + n) of a 0/1 stream.
inline std::vector<uint8_t> Window(const std::vector<uint8_t>& stream, uint64_t from,
                                   uint64_t n) {
  if (from + n > stream.size()) return {};
  return std::vector<uint8_t>(stream.begin() + std::ptrdiff_t(from),
                              stream.begin() + std::ptrdiff_t(from + n));
}

}  // namespace tolvane::testing
