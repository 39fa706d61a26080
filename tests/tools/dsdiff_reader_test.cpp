// The DSDIFF reader: a valid file decodes to its bits; every inconsistency
// is refused with a message that names it; arbitrary bytes never crash it.
#include "tools/dsdiff_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"

namespace tolvane::analysis {
namespace {

using testing::BuildDsdiff;
using O = testing::DsdiffOffsets;

// Reasons as the tests compare them.
std::string En(const tolvane::Text& t) { return t.In(tolvane::Language::kEnglish); }

// Two channels of random +1 and -1 samples. The seed is fixed, so the same length gives the same
// bits on each call and a failure can be repeated. BuildDsdiff packs whole bytes only, so a length
// passed on to it must be a multiple of 8.
std::vector<std::vector<double>> Pattern(size_t samples) {
  std::vector<std::vector<double>> ch(2, std::vector<double>(samples));
  std::mt19937 rng(3);
  for (auto& c : ch)
    for (double& v : c) v = (rng() & 1) ? 1.0 : -1.0;
  return ch;
}

// The source lives only for this call, which suits tests that look at info and error alone; a test
// that also decodes keeps its own source.
bool Parse(const std::vector<uint8_t>& bytes, DsdiffInfo& info, tolvane::Text& error) {
  auto src = MemorySource(bytes.data(), bytes.size());
  return ParseDsdiff(*src, info, error);
}

TEST(DsdiffReader, DecodesWhatWasWritten) {
  const auto ch = Pattern(8 * 1000);
  const std::vector<uint8_t> bytes = BuildDsdiff(2822400, ch);
  // 164 bytes come before the sound data, then 8000 / 8 x 2 channels = 2000 bytes.
  ASSERT_EQ(bytes.size(), 164u + 2000u);
  auto src = MemorySource(bytes.data(), bytes.size());
  DsdiffInfo info;
  tolvane::Text error;
  ASSERT_TRUE(ParseDsdiff(*src, info, error)) << En(error);
  EXPECT_EQ(info.sampleRate, 2822400u);
  EXPECT_EQ(info.channelCount, 2);
  EXPECT_EQ(info.channelIds, (std::vector<std::string>{"SLFT", "SRGT"}));
  EXPECT_EQ(info.formatVersion, 0x01050000u);
  EXPECT_EQ(info.compressionName, "not compressed");
  EXPECT_EQ(info.soundDataOffset, 164u);
  EXPECT_EQ(info.SamplesPerChannel(), 8000u);

  for (unsigned c = 0; c < 2; ++c) {
    std::vector<double> out;
    ASSERT_TRUE(DecodeChannel(*src, info, c, 0, UINT64_MAX, out, error));
    EXPECT_EQ(out, ch[c]);
    // A stretch that starts and ends inside bytes.
    ASSERT_TRUE(DecodeChannel(*src, info, c, 13, 100, out, error));
    // Sample 13 is bit 5 of the channel's byte 1, and sample 113, the first one left out, is bit 1
    // of byte 14.
    EXPECT_EQ(out, std::vector<double>(ch[c].begin() + 13, ch[c].begin() + 113));
    // Past the end: clipped.
    ASSERT_TRUE(DecodeChannel(*src, info, c, 7990, 100, out, error));
    EXPECT_EQ(out.size(), 10u);
  }
  std::vector<double> out;
  // Channels count from 0, so index 2 is the first one a stereo file lacks.
  EXPECT_FALSE(DecodeChannel(*src, info, 2, 0, 8, out, error));
}

TEST(DsdiffReader, ReadsFromDiskAndSkipsUnknownChunks) {
  // An extra chunk of odd size (with its pad byte) before the sound data.
  const auto ch = Pattern(64);
  std::vector<uint8_t> bytes = BuildDsdiff(5644800, ch);
  // The size field, 3, leaves out the pad byte, so the reader has to step over 12 + 3 + 1 = 16
  // bytes to land on the next chunk.
  std::vector<uint8_t> comt = {'C', 'O', 'M', 'T', 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0};
  bytes.insert(bytes.begin() + O::kSound, comt.begin(), comt.end());
  // The form size counts what follows its own 12 bytes of id and size. It must be rewritten after
  // the insertion, or the parser refuses the file: 196 bytes give 184, stored highest byte first.
  uint64_t form = bytes.size() - 12;
  for (int i = 0; i < 8; ++i) bytes[O::kFormSize + i] = uint8_t(form >> (8 * (7 - i)));
  const std::string path =
      ::testing::TempDir() + "/reader_disk_" + std::to_string(getpid()) + ".dff";
  testing::WriteBytes(path, bytes);
  tolvane::Text error;
  auto src = OpenFileSource(path, error);
  ASSERT_TRUE(src) << En(error);
  DsdiffInfo info;
  ASSERT_TRUE(ParseDsdiff(*src, info, error)) << En(error);
  EXPECT_EQ(info.sampleRate, 5644800u);
  std::vector<double> out;
  ASSERT_TRUE(DecodeChannel(*src, info, 1, 0, 64, out, error));
  // The sound data has moved from offset 164 to 180, so a reader that assumed a fixed header
  // length would fail here.
  EXPECT_EQ(out, ch[1]);
  std::remove(path.c_str());

  EXPECT_FALSE(OpenFileSource(::testing::TempDir() + "/no_such.dff", error));
  EXPECT_NE(En(error).find("cannot open"), std::string::npos);
}

TEST(DsdiffReader, RefusesInconsistentFiles) {
  struct Case {
    const char* name;
    size_t offset;         // byte to change
    std::vector<uint8_t> bytes;  // new bytes there
    int truncateBy;        // bytes cut from the end instead (when > 0)
    const char* message;   // part of the error text
  };
  // Sizes are big-endian, so the byte chosen decides how far a value moves: 0x10 in byte 5 of the
  // PROP size adds 16 x 65536, while 0xD1 in the last byte of the sound size turns 200 into 209.
  const Case cases[] = {
      {"not FRM8", 0, {'R', 'I', 'F', 'F'}, 0, "expected 'FRM8'"},
      {"form size too large", O::kFormSize + 7, {0xFF}, 0, "disagrees with the file size"},
      {"file truncated", 0, {}, 5, "disagrees with the file size"},
      {"form type", O::kFormType, {'W', 'A', 'V', 'E'}, 0, "form type"},
      {"first chunk not FVER", O::kFver, {'F', 'V', 'E', 'X'}, 0, "expected 'FVER'"},
      {"FVER size", O::kFverSize + 7, {5}, 0, "FVER chunk size"},
      {"PROP type", O::kPropType, {'S', 'N', 'X', ' '}, 0, "expected 'SND '"},
      {"PROP size past the form", O::kPropSize + 5, {0x10}, 0, "runs past the end"},
      {"no FS", O::kFs, {'F', 'X', ' ', ' '}, 0, "no FS"},
      {"zero rate", O::kRate, {0, 0, 0, 0}, 0, "sample rate of 0"},
      {"CHNL count vs size", O::kChannelCount + 1, {3}, 0, "does not match"},
      {"compressed", O::kCmprType, {'D', 'S', 'T', ' '}, 0, "not supported"},
      {"CMPR name too long", O::kCmprNameLength, {40}, 0, "name runs past"},
      {"sound size past the end", O::kSoundSize + 7, {0xD1}, 0, "runs past the end"},
      {"no sound chunk", O::kSound, {'D', 'S', 'X', ' '}, 0, "no sound data"},
      {"DST sound", O::kSound, {'D', 'S', 'T', ' '}, 0, "DST"},
  };
  const std::vector<uint8_t> good = BuildDsdiff(2822400, Pattern(800));
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.truncateBy > 0) {
      // The form size keeps its old value, so it still describes 364 bytes when only 359 are left.
      bytes.resize(bytes.size() - c.truncateBy);
    } else {
      // Overwriting in place keeps the file's length and the offsets of the other fields.
      std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    }
    DsdiffInfo info;
    tolvane::Text error;
    EXPECT_FALSE(Parse(bytes, info, error)) << c.name;
    // Checking the text as well shows when a case is refused for some other reason than the one
    // meant.
    EXPECT_NE(En(error).find(c.message), std::string::npos) << c.name << ": " << En(error);
  }
  // Sound data that does not split into whole channel bytes.
  std::vector<uint8_t> odd = BuildDsdiff(2822400, {std::vector<double>(8, 1.0), std::vector<double>(8, 1.0)});
  odd[O::kSoundSize + 7] = 1;  // 1 byte of sound data for 2 channels, then pad
  odd.resize(O::kData + 2);
  // The file is still 166 bytes, with one data byte and a pad where two data bytes were. The form
  // size of 154 therefore agrees with it, and only the channel split is left to refuse.
  uint64_t form = odd.size() - 12;
  for (int i = 0; i < 8; ++i) odd[O::kFormSize + i] = uint8_t(form >> (8 * (7 - i)));
  DsdiffInfo info;
  tolvane::Text error;
  EXPECT_FALSE(Parse(odd, info, error));
  EXPECT_NE(En(error).find("not a multiple"), std::string::npos) << En(error);
}

TEST(DsdiffReader, SurvivesArbitraryBytes) {
  const std::vector<uint8_t> good = BuildDsdiff(2822400, Pattern(256));
  std::mt19937 rng(99);
  int accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> bytes = good;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = uint8_t(rng());
    // About one file in four is cut, possibly down to nothing. This comes after the edits because
    // their modulus needs a size above 0.
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    DsdiffInfo info;
    tolvane::Text error;
    auto src = MemorySource(bytes.data(), bytes.size());
    if (ParseDsdiff(*src, info, error)) {
      ++accepted;
      std::vector<double> out;
      // The channel count is whatever the edited file states, so the loop stops at four.
      for (unsigned c = 0; c < info.channelCount && c < 4; ++c) {
        // Once the parser accepts a file, decoding it must not fail.
        ASSERT_TRUE(DecodeChannel(*src, info, c, 0, 4096, out, error)) << En(error);
        EXPECT_EQ(out.size(), std::min<uint64_t>(4096, info.SamplesPerChannel()));
      }
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // Edits in the sound data leave the file valid: some must pass.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tolvane::analysis
