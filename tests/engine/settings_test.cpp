// The settings as types and the arithmetic of rates: the rate box's entries
// and their names, the source rates, ratios and DSD sample rates, and the
// reading of decimal list cells.
#include "engine/common/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tolvane {
namespace {

// Pins the settings helpers to tables of literal expectations, so a changed name, index or rate
// shows up as a mismatch with a written value. The first two tests go round the conversions
// between index, enum value, name and multiple, then try inputs that must give nullopt. The next
// two take source rates, first for admission alone, then through factor, ratio and final DSD rate
// together. The last covers number parsing. The tests share no state and can run in any order.
TEST(DsdRates, IndexNameAndMultipleOfEveryEntry) {
  const struct {
    int index;
    DsdRate rate;
    const char* name;
    uint32_t multiple;
  } entries[] = {
      {0, DsdRate::kDsd16, "DSD16", 16},       {1, DsdRate::kDsd32, "DSD32", 32},
      {2, DsdRate::kDsd64, "DSD64", 64},       {3, DsdRate::kDsd128, "DSD128", 128},
      {4, DsdRate::kDsd256, "DSD256", 256},    {5, DsdRate::kDsd512, "DSD512", 512},
      {6, DsdRate::kDsd1024, "DSD1024", 1024}, {7, DsdRate::kDsd2048, "DSD2048", 2048},
  };
  // Ties the table to the constant: if the count changes, the test stops here until the entries
  // are brought into line.
  ASSERT_EQ(kDsdRateCount, 8);
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(DsdRateFromIndex(e.index), e.rate);
    EXPECT_EQ(RateIndex(e.rate), e.index);
    EXPECT_EQ(DsdRateName(e.rate), e.name);
    EXPECT_EQ(DsdMultiple(e.rate), e.multiple);
    EXPECT_EQ(ParseDsdRateName(e.name), e.rate);
  }
  // -1 and 8 sit just outside the valid range 0 to 7, so both bounds are tested at their edge.
  for (int index : {-1, 8, 100}) EXPECT_EQ(DsdRateFromIndex(index), std::nullopt) << index;
}

TEST(DsdRates, NamesAreReadInAnyLetterCaseAndNothingElse) {
  EXPECT_EQ(ParseDsdRateName("dsd64"), DsdRate::kDsd64);
  EXPECT_EQ(ParseDsdRateName("Dsd2048"), DsdRate::kDsd2048);
  // Near misses: surrounding or inner spaces, a missing prefix, a cut-off number, and a leading
  // zero, which a purely numeric reading of the digits would let through.
  for (const char* text : {"", "DSD", "DSD8", "DSD4096", "DSD 64", " DSD64", "DSD64 ", "64",
                           "DSD064", "DSD6"})
    EXPECT_EQ(ParseDsdRateName(text), std::nullopt) << '"' << text << '"';
}

TEST(SourceRates, ExactlyTheTenRatesAreAdmitted) {
  for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 352800u, 384000u,
                        705600u, 768000u})
    EXPECT_TRUE(IsAdmittedSampleRate(rate)) << rate;
  // Being a multiple of a family's base is not enough: 132300 is 3 * 44100 and 1411200 is 32 *
  // 44100, yet both are refused.
  for (uint32_t rate : {0u, 8000u, 22050u, 32000u, 44101u, 132300u, 1411200u, 1536000u})
    EXPECT_FALSE(IsAdmittedSampleRate(rate)) << rate;
}

TEST(SourceRates, FamilyFactorRatioAndDsdSampleRate) {
  struct Case {
    DsdRate rate;
    uint32_t source;
    // Source rate over its family's base, 44100 or 48000. Nonzero does not mean admitted: 132300
    // gives 3.
    uint32_t factor;
    // The DSD multiple divided by the factor: DSD32 from 352800 is 32 / 8 = 4, and 4 * 352800 =
    // 1411200.
    uint32_t ratio;   // 0: no power-of-two ratio reaches the DSD rate
    // Filled in even where the ratio is 0, so a plausible value here does not show that the
    // conversion is possible.
    uint32_t dsdRate;
  };
  const Case cases[] = {
      {DsdRate::kDsd16, 705600, 16, 1, 705600},
      {DsdRate::kDsd16, 768000, 16, 1, 768000},
      {DsdRate::kDsd64, 44100, 1, 64, 2822400},
      {DsdRate::kDsd64, 48000, 1, 64, 3072000},
      {DsdRate::kDsd64, 88200, 2, 32, 2822400},
      {DsdRate::kDsd64, 96000, 2, 32, 3072000},
      {DsdRate::kDsd128, 176400, 4, 32, 5644800},
      {DsdRate::kDsd256, 192000, 4, 64, 12288000},
      {DsdRate::kDsd32, 352800, 8, 4, 1411200},
      {DsdRate::kDsd512, 384000, 8, 64, 24576000},
      {DsdRate::kDsd2048, 44100, 1, 2048, 90316800},
      {DsdRate::kDsd2048, 48000, 1, 2048, 98304000},
      // Rates the probe refuses give no ratio.
      {DsdRate::kDsd64, 0, 0, 0, 3072000},
      {DsdRate::kDsd64, 22050, 0, 0, 3072000},
      {DsdRate::kDsd64, 132300, 3, 0, 2822400},  // 64 / 3 is no power of two
      {DsdRate::kDsd16, 1411200, 32, 0, 705600},  // above DSD16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DsdRateName(c.rate) + " from " + std::to_string(c.source));
    EXPECT_EQ(FamilyFactor(c.source), c.factor);
    EXPECT_EQ(UpsamplingRatio(c.rate, c.source), c.ratio);
    EXPECT_EQ(DsdSampleRate(c.rate, c.source), c.dsdRate);
  }
}

TEST(ListCells, LeadingDecimalDigits) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"44100", true, 44100},
      {"44100 Hz", true, 44100},
      {"24bitInt", true, 24},
      {"007", true, 7},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past the largest value
      {"", false, 0},
      {"Hz", false, 0},
      {" 44100", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A nonzero start that no case expects, so a success that leaves the output unwritten is
    // caught, even for "0".
    uint64_t value = 12345;
    EXPECT_EQ(ParseLeadingDecimal(c.text, value), c.ok);
    // After a refusal the output's content is left open; the zeros in those rows are not compared.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
}  // namespace tolvane
