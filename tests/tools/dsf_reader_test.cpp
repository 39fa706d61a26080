// The DSF reader: a valid file decodes to its bits, the same bits a DSDIFF
// file of them gives; every inconsistency is refused with a message that
// names it; arbitrary bytes never crash it.
#include "tools/dsf_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tools/dsdiff_test_file.h"
#include "tests/tools/dsf_test_file.h"
#include "tools/dsd_file.h"

namespace tolvane::analysis {
namespace {

// Reasons as the tests compare them.
std::string En(const Text& t) { return t.In(Language::kEnglish); }

using O = testing::DsfOffsets;
using testing::BuildDsf;

std::vector<std::vector<double>> Pattern(size_t samples, unsigned channels = 2, unsigned seed = 3) {
  std::vector<std::vector<double>> ch(channels, std::vector<double>(samples));
  std::mt19937 rng(seed);
  for (auto& c : ch)
    for (double& v : c) v = (rng() & 1) ? 1.0 : -1.0;
  return ch;
}

void SetLE(std::vector<uint8_t>& bytes, size_t offset, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) bytes[offset + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST(DsfReader, DecodesWhatWasWritten) {
  // Three blocks per channel, the last one partly used, and a last byte
  // holding 5 samples.
  const size_t samples = 2 * 32768 + 1000 * 8 + 5;
  const auto ch = Pattern(samples);
  const std::vector<uint8_t> bytes = BuildDsf(5644800, ch);
  ASSERT_EQ(bytes.size(), 92u + 3 * 4096 * 2);
  auto src = MemorySource(bytes.data(), bytes.size());
  DsfInfo info;
  Text error;
  ASSERT_TRUE(ParseDsf(*src, info, error)) << En(error);
  EXPECT_EQ(info.sampleRate, 5644800u);
  EXPECT_EQ(info.channelCount, 2u);
  EXPECT_EQ(info.channelIds, (std::vector<std::string>{"SLFT", "SRGT"}));
  EXPECT_EQ(info.sampleCount, samples);
  EXPECT_EQ(info.dataOffset, 92u);
  EXPECT_EQ(info.metadataOffset, 0u);

  for (unsigned c = 0; c < 2; ++c) {
    std::vector<double> out;
    ASSERT_TRUE(DecodeDsfChannel(*src, info, c, 0, UINT64_MAX, out, error));
    EXPECT_EQ(out, ch[c]);
    // Across a block boundary, starting and ending inside bytes.
    ASSERT_TRUE(DecodeDsfChannel(*src, info, c, 32768 - 13, 100, out, error));
    EXPECT_EQ(out, std::vector<double>(ch[c].begin() + (32768 - 13), ch[c].begin() + (32768 + 87)));
    // Past the end: clipped to the sample count, not the padded block.
    ASSERT_TRUE(DecodeDsfChannel(*src, info, c, samples - 3, 100, out, error));
    EXPECT_EQ(out.size(), 3u);
  }
  // Packed bytes come earliest-first in the most significant bit; the bits
  // after the last sample are zero.
  std::vector<uint8_t> packed;
  ASSERT_TRUE(ReadDsfChannelBytes(*src, info, 1, 0, UINT64_MAX, packed, error));
  ASSERT_EQ(packed.size(), (samples + 7) / 8);
  for (size_t s = 0; s < samples; ++s)
    ASSERT_EQ((packed[s / 8] >> (7 - s % 8)) & 1, ch[1][s] > 0 ? 1 : 0) << s;
  EXPECT_EQ(packed.back() & 0x07, 0);
  std::vector<double> out;
  EXPECT_FALSE(DecodeDsfChannel(*src, info, 2, 0, 8, out, error));
}

TEST(DsfReader, CarriesTheSameBitsAsDsdiff) {
  // One stream in both containers, read through the common interface: the
  // same samples and the same packed bytes, whichever file it came from.
  const auto ch = Pattern(40000 * 8, 2, 11);
  const std::vector<uint8_t> dff = testing::BuildDsdiff(2822400, ch);
  const std::vector<uint8_t> dsf = BuildDsf(2822400, ch, testing::Id3Tag(100));
  auto a = MemorySource(dff.data(), dff.size());
  auto b = MemorySource(dsf.data(), dsf.size());
  DsdFileInfo ia, ib;
  Text error;
  ASSERT_TRUE(ParseDsdFile(*a, ia, error)) << error.In(Language::kEnglish);
  ASSERT_TRUE(ParseDsdFile(*b, ib, error)) << error.In(Language::kEnglish);
  EXPECT_EQ(ia.container, DsdContainer::kDsdiff);
  EXPECT_EQ(ib.container, DsdContainer::kDsf);
  EXPECT_EQ(ia.FormatText(), "DSDIFF 1.5");
  EXPECT_EQ(ib.FormatText(), "DSF 1");
  EXPECT_EQ(ia.samplesPerChannel, ib.samplesPerChannel);
  EXPECT_EQ(ia.channelIds, ib.channelIds);
  for (unsigned c = 0; c < 2; ++c) {
    std::vector<double> sa, sb;
    ASSERT_TRUE(DecodeDsdChannel(*a, ia, c, 77, 200000, sa, error));
    ASSERT_TRUE(DecodeDsdChannel(*b, ib, c, 77, 200000, sb, error));
    EXPECT_EQ(sa, sb);
    std::vector<uint8_t> pa, pb;
    ASSERT_TRUE(ReadDsdChannelBytes(*a, ia, c, 0, UINT64_MAX, pa, error));
    ASSERT_TRUE(ReadDsdChannelBytes(*b, ib, c, 0, UINT64_MAX, pb, error));
    EXPECT_EQ(pa, pb);
  }
}

TEST(DsfReader, ReadsMonoFromDiskWithItsTag) {
  const auto ch = Pattern(1234, 1);
  const std::vector<uint8_t> bytes = BuildDsf(2822400, ch, testing::Id3Tag(37));
  const std::string path = ::testing::TempDir() + "/dsf_reader_" + std::to_string(getpid()) + ".dsf";
  testing::WriteBytes(path, bytes);
  Text openError;
  auto src = OpenFileSource(path, openError);
  ASSERT_TRUE(src) << openError.In(Language::kEnglish);
  Text error;
  DsfInfo info;
  ASSERT_TRUE(ParseDsf(*src, info, error)) << En(error);
  EXPECT_EQ(info.channelCount, 1u);
  EXPECT_EQ(info.metadataOffset, 92u + 4096u);
  std::vector<double> out;
  ASSERT_TRUE(DecodeDsfChannel(*src, info, 0, 0, UINT64_MAX, out, error));
  EXPECT_EQ(out, ch[0]);
  std::remove(path.c_str());
}

TEST(DsfReader, RefusesInconsistentFiles) {
  struct Case {
    const char* name;
    size_t offset;  // field to set
    uint64_t value;
    int width;          // bytes of the field; 0: cut the file by value bytes instead
    const char* message;
  };
  const size_t samples = 32768 + 800;  // two blocks per channel
  const uint64_t fileSize = 92 + 2 * 4096 * 2;
  const Case cases[] = {
      {"not DSD", 0, 0x46464952, 4, "expected 'DSD '"},  // "RIFF"
      {"DSD chunk size", O::kDsdSize, 29, 8, "'DSD ' chunk size"},
      {"file size field", O::kFileSize, fileSize + 1, 8, "disagrees with the file size"},
      {"truncated copy", 0, 100, 0, "disagrees with the file size"},
      {"fmt id", O::kFmt, 0x20746d67, 4, "expected 'fmt '"},  // "gmt "
      {"fmt size", O::kFmtSize, 48, 8, "'fmt ' chunk size"},
      {"version", O::kVersion, 2, 4, "format version"},
      {"DST", O::kFormatId, 1, 4, "format id 1"},
      {"channel type", O::kChannelType, 9, 4, "unknown channel type"},
      {"count vs type", O::kChannelCount, 3, 4, "does not match channel type"},
      {"zero rate", O::kRate, 0, 4, "sample rate of 0"},
      {"8 bits", O::kBits, 8, 4, "bits per sample 8"},
      {"block size", O::kBlockSize, 2048, 4, "block size"},
      {"reserved", O::kReserved, 1, 4, "reserved"},
      {"data id", O::kData, 0x61746164 ^ 0x20, 4, "expected 'data'"},
      {"data size past the end", O::kDataSize, fileSize, 8, "runs past the end"},
      {"more samples than blocks", O::kSampleCount, 3 * 32768, 8, "take 24576"},
      {"fewer samples than blocks", O::kSampleCount, 32768, 8, "take 8192"},
      {"metadata pointer without a tag", O::kMetadata, fileSize - 10, 8, "not the end of the 'data' chunk"},
      {"sample count beyond any size", O::kSampleCount, UINT64_MAX, 8, "take"},
  };
  const std::vector<uint8_t> good = BuildDsf(2822400, Pattern(samples));
  ASSERT_EQ(good.size(), fileSize);
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.width == 0) {
      bytes.resize(bytes.size() - c.value);
    } else {
      SetLE(bytes, c.offset, c.value, c.width);
    }
    auto src = MemorySource(bytes.data(), bytes.size());
    DsfInfo info;
    Text error;
    EXPECT_FALSE(ParseDsf(*src, info, error)) << c.name;
    EXPECT_NE(En(error).find(c.message), std::string::npos) << c.name << ": " << En(error);
  }
  // Bytes after the data with no pointer to them; a tag whose size does not
  // fill the rest of the file; a pointer to bytes that are no tag.
  struct Tail {
    const char* name;
    std::vector<uint8_t> tag;
    bool pointer;
    int extra;  // bytes appended after the tag
    const char* message;
  };
  const Tail tails[] = {
      {"junk, no pointer", {1, 2, 3}, false, 0, "no metadata pointer"},
      {"tag shorter than the rest", testing::Id3Tag(20), true, 5, "bytes follow"},
      {"no ID3 there", std::vector<uint8_t>(30, 'x'), true, 0, "no ID3v2 tag"},
      {"header cut", {'I', 'D', '3', 4}, true, 0, "no room"},
  };
  for (const Tail& t : tails) {
    std::vector<uint8_t> bytes = good;
    bytes.insert(bytes.end(), t.tag.begin(), t.tag.end());
    bytes.insert(bytes.end(), size_t(t.extra), 0);
    SetLE(bytes, O::kFileSize, bytes.size(), 8);
    if (t.pointer) SetLE(bytes, O::kMetadata, fileSize, 8);
    auto src = MemorySource(bytes.data(), bytes.size());
    DsfInfo info;
    Text error;
    EXPECT_FALSE(ParseDsf(*src, info, error)) << t.name;
    EXPECT_NE(En(error).find(t.message), std::string::npos) << t.name << ": " << En(error);
  }
}

TEST(DsfReader, SurvivesArbitraryBytes) {
  const std::vector<uint8_t> good = BuildDsf(2822400, Pattern(3000), testing::Id3Tag(8));
  std::mt19937 rng(17);
  int accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> bytes = good;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = uint8_t(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    auto src = MemorySource(bytes.data(), bytes.size());
    DsdFileInfo info;
    Text error;
    if (ParseDsdFile(*src, info, error)) {
      ++accepted;
      std::vector<double> out;
      for (unsigned c = 0; c < info.channelCount; ++c) {
        ASSERT_TRUE(DecodeDsdChannel(*src, info, c, 0, 4096, out, error)) << error.In(Language::kEnglish);
        EXPECT_EQ(out.size(), std::min<uint64_t>(4096, info.samplesPerChannel));
      }
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // Edits in the sample bytes leave the file valid: some must pass.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace tolvane::analysis
