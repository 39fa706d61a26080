// The DSDIFF "ID3 " chunk: its bytes and the growth of the form size, then a
// DSDIFF file carrying it, read by mutagen and ffprobe.
#include "engine/outputs/dsdiff_id3_chunk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/outputs/dsdiff_writer.h"
#include "support/dsd_fixtures.h"
#include "support/mutagen_reader.h"
#include "support/temp_dir_test.h"

namespace tolvane {
namespace {

using testing::BuildDff;
using testing::Capture;
using testing::ModulatedTone;
using testing::MutagenDump;
using testing::MutagenPython;
using testing::One;
using testing::PackMsbFirst;
using testing::RandomBytes;

TEST(DsdiffId3Chunk, HoldsTheTagWithItsBigEndianSizeAndAPadByteWhenOdd) {
  for (std::size_t size : {std::size_t(1), std::size_t(10), std::size_t(11),
                           std::size_t(1034), std::size_t(70001)}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> tag = RandomBytes(size, size);
    const std::vector<uint8_t> chunk = BuildDsdiffId3Chunk(tag);
    ASSERT_EQ(chunk.size(), 12 + size + size % 2);
    EXPECT_EQ(DsdiffId3ChunkBytes(size), chunk.size());
    EXPECT_EQ(std::string(chunk.begin(), chunk.begin() + 4), "ID3 ");
    uint64_t declared = 0;
    for (int i = 4; i < 12; ++i) declared = (declared << 8) | chunk[std::size_t(i)];
    EXPECT_EQ(declared, size);  // the pad byte is not counted
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), chunk.begin() + 12));
    if (size % 2) {
      EXPECT_EQ(chunk.back(), 0);
    }
  }
  EXPECT_TRUE(BuildDsdiffId3Chunk({}).empty());
  EXPECT_EQ(DsdiffId3ChunkBytes(0), 0u);
}

class DsdiffId3FileTest : public testing::TempDirTest {
 protected:
  DsdiffId3FileTest() : TempDirTest("tolvane-dffid3") {}


  // A DSD64 file of 0.05 s with the chunk after the sound data; the tag is
  // odd-sized so the pad byte is exercised.
  std::string Write(const std::vector<uint8_t>& tag) {
    const uint64_t n = 8 * 17640;
    const auto l = PackMsbFirst(ModulatedTone(n, 2822400, 1000, 0.5));
    const auto r = PackMsbFirst(ModulatedTone(n, 2822400, 500, 0.5));
    const std::string p = Path("t.dff");
    testing::WriteFileBytes(p, BuildDff(2822400, n, l, r, BuildDsdiffId3Chunk(tag)));
    return p;
  }
};

// A bare ID3v2.3 tag with TIT2 "Tolvane" and TALB "DSD": 10 + 18 + 14 bytes,
// plus one byte of padding to make it odd.
std::vector<uint8_t> SmallTag() {
  return {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 33,
          'T', 'I', 'T', '2', 0, 0, 0, 8, 0, 0, 0, 'T', 'o', 'l', 'v', 'a', 'n', 'e',
          'T', 'A', 'L', 'B', 0, 0, 0, 4, 0, 0, 0, 'D', 'S', 'D',
          0};
}

TEST_F(DsdiffId3FileTest, MutagenFindsTheTagAndTheStream) {
  if (MutagenPython().empty()) GTEST_SKIP() << "python3-mutagen is not installed";
  ASSERT_EQ(SmallTag().size() % 2, 1u);
  std::multimap<std::string, std::string> m;
  ASSERT_TRUE(MutagenDump(dir_, "dff", Write(SmallTag()), m));
  EXPECT_EQ(One(m, "info.sample_rate"), "2822400");
  EXPECT_EQ(One(m, "info.channels"), "2");
  EXPECT_EQ(One(m, "TIT2"), "Tolvane");
  EXPECT_EQ(One(m, "TALB"), "DSD");

  ASSERT_TRUE(MutagenDump(dir_, "dff", Write({}), m));
  EXPECT_EQ(One(m, "notags"), "1");
}

TEST_F(DsdiffId3FileTest, FfprobeStillReadsTheStream) {
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  std::string out;
  ASSERT_TRUE(Capture("ffprobe -v error -show_entries stream=codec_name,sample_rate:format=duration"
                      " -of default=nw=1 '" + Write(SmallTag()) + "'", out));
  EXPECT_NE(out.find("codec_name=dsd_msbf"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=352800"), std::string::npos) << out;
  const std::size_t at = out.find("duration=");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NEAR(std::stod(out.substr(at + 9)), 0.05, 1e-3);
}

}  // namespace
}  // namespace tolvane
