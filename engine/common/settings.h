// The settings a conversion runs with, as types, and the arithmetic of rates
// that follows from them. One home for each of these facts: the eight DSD
// rates, the two precisions, the ten source rates, the low-precision order
// limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// The rate box's entries, in its order: DSD16 (16 x 44.1 or 48 kHz) ...
// DSD2048.
enum class DsdRate : uint8_t {
  kDsd16, kDsd32, kDsd64, kDsd128, kDsd256, kDsd512, kDsd1024, kDsd2048
};
inline constexpr int kDsdRateCount = 8;

// The precision box's entries, in its order.
enum class Precision : uint8_t { kHigh, kLow };

// The output file's kind: DSDIFF (.dff) or DSF (.dsf).
enum class OutputFormat : uint8_t { kDsdiff, kDsf };

// The low-precision path holds the modulator's history in 13 values.
inline constexpr uint32_t kLowPrecisionMaxOrder = 12;

// Upsampling ratios are powers of two up to DSD2048 from 44.1/48 kHz.
inline constexpr uint32_t kMaxUpsamplingRatio = 2048;

// The rate box index of a rate and back; nullopt outside 0 ... 7.
inline constexpr int RateIndex(DsdRate rate) { return int(rate); }
std::optional<DsdRate> DsdRateFromIndex(int index);

// 16 << index: 16 ... 2048.
inline constexpr uint32_t DsdMultiple(DsdRate rate) {
  return 16u << int(rate);
}

// "DSD64" for kDsd64; the box's entry and the console's option value.
std::string DsdRateName(DsdRate rate);
// "DSD64", "dsd64", ... (any letter case); nullopt for anything else.
std::optional<DsdRate> ParseDsdRateName(const std::string& text);

// The ten sample rates a source may have.
bool IsAdmittedSampleRate(uint32_t rate);

// rate / 44100 when 44100 divides it, else rate / 48000.
uint32_t FamilyFactor(uint32_t sourceRate);

// DSD multiple / family factor: a power of two from 1 to 2048 for every
// admitted source rate; 0 where the source rate cannot be raised to the DSD
// rate by doublings (a rate the probe would not admit).
uint32_t UpsamplingRatio(DsdRate rate, uint32_t sourceRate);

// The DSD sample rate: 705600 << index for the 44.1 kHz family, 768000 <<
// index otherwise.
uint32_t DsdSampleRate(DsdRate rate, uint32_t sourceRate);

// The decimal digits at the start of text (the list cells hold plain
// decimal numbers); false when there are none or the value overflows.
bool ParseLeadingDecimal(const std::string& text, uint64_t& value);

}  // namespace tolvane
