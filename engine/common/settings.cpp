/*
 * Turns the rate settings into numbers and names, and back. A conversion parses the source's rate
 * text with ParseLeadingDecimal, then asks UpsamplingRatio, which divides the DSD multiple by
 * FamilyFactor's result and answers 0 when the stages cannot do it. The functions share no state,
 * so their answers depend on the arguments alone.
 */
#include "engine/common/settings.h"

#include <cctype>

namespace tolvane {

std::optional<DsdRate> DsdRateFromIndex(int index) {
  // The range is checked before the cast because DsdRate is stored in a uint8_t: 256 would
  // otherwise wrap to 0 and pass as kDsd16.
  if (index < 0 || index >= kDsdRateCount) return std::nullopt;
  return DsdRate(index);
}

std::string DsdRateName(DsdRate rate) {
  return "DSD" + std::to_string(DsdMultiple(rate));
}

std::optional<DsdRate> ParseDsdRateName(const std::string& text) {
  std::string upper = text;
  // toupper is undefined for negative values other than EOF, and bytes of UTF-8 text can be
  // negative as char, hence the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < kDsdRateCount; ++i)
    if (upper == DsdRateName(DsdRate(i))) return DsdRate(i);
  return std::nullopt;
}

bool IsAdmittedSampleRate(uint32_t rate) {
  switch (rate) {
    // 44100 and 48000 times 1, 2, 4, 8 and 16, so the family factor is at most 16 and even DSD16
    // gets a ratio of at least 1.
    case 44100: case 48000: case 88200: case 96000: case 176400:
    case 192000: case 352800: case 384000: case 705600: case 768000:
      return true;
    default:
      return false;
  }
}

uint32_t FamilyFactor(uint32_t sourceRate) {
  return sourceRate % 44100 == 0 ? sourceRate / 44100 : sourceRate / 48000;
}

uint32_t UpsamplingRatio(DsdRate rate, uint32_t sourceRate) {
  const uint32_t factor = FamilyFactor(sourceRate);
  // The factor is 0 for a rate of 0 and for rates below 48000 that 44100 does not divide, such as
  // 32000; the division below needs this guard.
  if (factor == 0) return 0;
  // 96000 Hz to DSD64: factor 2, ratio 64 / 2 = 32. The division truncates, so the product is
  // compared with the multiple below: 308700 Hz has factor 7, and 16 / 7 gives 2, a power of two,
  // but 2 * 7 is 14 and not 16.
  const uint32_t ratio = DsdMultiple(rate) / factor;
  const bool powerOfTwo = ratio != 0 && (ratio & (ratio - 1)) == 0;
  if (!powerOfTwo || ratio > kMaxUpsamplingRatio ||
      ratio * factor != DsdMultiple(rate))
    return 0;
  return ratio;
}

uint32_t DsdSampleRate(DsdRate rate, uint32_t sourceRate) {
  const bool family44 = sourceRate != 0 && sourceRate % 44100 == 0;
  // A 44100 Hz source at kDsd64 (index 2) gives 705600 << 2 = 2822400. The largest result, 768000
  // << 7 = 98304000, still fits 32 bits.
  return (family44 ? 705600u : 768000u) << int(rate);
}

// Reading stops at the first character that is not a digit: "44100 Hz" gives 44100, while a
// leading space or sign gives false. After an overflow, value holds the digits read so far, so use
// it only when the result is true.
bool ParseLeadingDecimal(const std::string& text, uint64_t& value) {
  value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits (it makes UINT64_MAX), and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return i > 0;
}

}  // namespace tolvane
