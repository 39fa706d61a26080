// The DSF writer: every header field, the bit order, the block layout and
// padding, the exact sample count and the tag pointer, checked on the bytes;
// then read by mutagen, ffprobe and ffmpeg, which must hear the same bits
// as in the DSDIFF file of the same work files.
#include "engine/outputs/dsf_writer.h"
#include "engine/common/texts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/dsd_fixtures.h"
#include "support/mutagen_reader.h"
#include "support/temp_dir_test.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::BuildDff;
using testing::Capture;
using testing::FfmpegDecode;
using testing::HaveFfmpeg;
using testing::ModulatedTone;
using testing::MutagenDump;
using testing::MutagenPython;
using testing::One;
using testing::PackMsbFirst;
using testing::RandomBytes;
using testing::ReadBytes;
using testing::WriteFileBytes;

uint64_t LE(const std::vector<uint8_t>& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + std::size_t(i)];
  return v;
}

std::string Text(const std::vector<uint8_t>& b, std::size_t at) {
  return std::string(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + 4));
}

class DsfWriterTest : public testing::TempDirTest {
 protected:
  DsfWriterTest() : TempDirTest("tolvane-dsf") {}

  // Writes the two work files and the DSF; returns the writer's status.
  Status Write(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right,
                  uint64_t n, uint32_t rate, const std::vector<uint8_t>& tag,
                  const std::string& out, const char* outMode = "wb") {
    WriteFileBytes(Path("l.bits"), left);
    WriteFileBytes(Path("r.bits"), right);
    std::FILE* l = std::fopen(Path("l.bits").c_str(), "rb");
    std::FILE* r = std::fopen(Path("r.bits").c_str(), "rb");
    std::FILE* o = std::fopen(out.c_str(), outMode);
    EXPECT_TRUE(l && r && o);
    Status st = l && r && o ? WriteDsf(l, r, n, rate, tag, o)
                               : Failure(StatusCode::kReadFailed, {}, "open");
    for (std::FILE* f : {l, r, o})
      if (f) std::fclose(f);
    return st;
  }
};

// Sample s of a packed (MSB-first) channel.
int PackedBit(const std::vector<uint8_t>& packed, uint64_t s) {
  return (packed[s / 8] >> (7 - s % 8)) & 1;
}

TEST_F(DsfWriterTest, WritesThePublishedLayoutBitForBit) {
  const uint64_t blockBits = 8 * 4096;
  const struct {
    uint64_t n;
    std::size_t tagBytes;
  } cases[] = {
      {0, 0},
      {1, 11},
      {7, 0},
      {8, 0},
      {9, 10},
      {blockBits - 1, 0},
      {blockBits, 11},
      {blockBits + 1, 0},
      {2 * blockBits + 13, 1034},
      // More than the writer's 128 blocks at a time.
      {130 * blockBits + 5, 11},
  };
  const uint32_t rate = 2822400;
  for (const auto& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", tag " + std::to_string(c.tagBytes));
    const std::size_t bytes = std::size_t((c.n + 7) / 8);
    // Random bits, also past the n-th sample in the last byte: those must
    // come out zero.
    const std::vector<uint8_t> left = RandomBytes(bytes, c.n * 2 + 1);
    const std::vector<uint8_t> right = RandomBytes(bytes, c.n * 2 + 2);
    const std::vector<uint8_t> tag = RandomBytes(c.tagBytes, 99);
    const std::string out = Path("out.dsf");
    Status st = Write(left, right, c.n, rate, tag, out);
    ASSERT_TRUE(st.ok()) << st.reason;
    const std::vector<uint8_t> f = ReadBytes(out);

    const uint64_t blocks = (bytes + 4095) / 4096;
    const uint64_t payload = blocks * 2 * 4096;
    ASSERT_EQ(f.size(), 92 + payload + c.tagBytes);
    EXPECT_EQ(Text(f, 0), "DSD ");
    EXPECT_EQ(LE(f, 4, 8), 28u);
    EXPECT_EQ(LE(f, 12, 8), f.size());
    EXPECT_EQ(LE(f, 20, 8), c.tagBytes ? 92 + payload : 0u);
    EXPECT_EQ(Text(f, 28), "fmt ");
    EXPECT_EQ(LE(f, 32, 8), 52u);
    EXPECT_EQ(LE(f, 40, 4), 1u);  // format version
    EXPECT_EQ(LE(f, 44, 4), 0u);  // raw DSD
    EXPECT_EQ(LE(f, 48, 4), 2u);  // stereo
    EXPECT_EQ(LE(f, 52, 4), 2u);  // channels
    EXPECT_EQ(LE(f, 56, 4), rate);
    EXPECT_EQ(LE(f, 60, 4), 1u);
    EXPECT_EQ(LE(f, 64, 8), c.n);
    EXPECT_EQ(LE(f, 72, 4), 4096u);
    EXPECT_EQ(LE(f, 76, 4), 0u);
    EXPECT_EQ(Text(f, 80), "data");
    EXPECT_EQ(LE(f, 84, 8), 12 + payload);

    // Block b holds 4096 bytes of the left channel, then of the right; in
    // each byte the earliest sample is the least significant bit.
    uint64_t wrong = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
      for (int ch = 0; ch < 2; ++ch) {
        const std::vector<uint8_t>& in = ch == 0 ? left : right;
        const std::size_t base = std::size_t(92 + (2 * b + uint64_t(ch)) * 4096);
        for (std::size_t i = 0; i < 4096; ++i) {
          for (int bit = 0; bit < 8; ++bit) {
            const uint64_t s = (b * 4096 + i) * 8 + uint64_t(bit);
            const int want = s < c.n ? PackedBit(in, s) : 0;
            if (((f[base + i] >> bit) & 1) != want) ++wrong;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), f.end() - std::ptrdiff_t(tag.size())));
  }
}

TEST_F(DsfWriterTest, FailsWithTheReasonAndNeverReportsAShortFileWritten) {
  const uint64_t n = 20000;
  const std::vector<uint8_t> good = RandomBytes(2500, 1);
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);

  Status st = Write(shorter, good, n, 2822400, {}, Path("a.dsf"));
  EXPECT_EQ(st.code, StatusCode::kReadFailed);
  EXPECT_TRUE(st.Because(text::kReasonBitWorkFileLength));
  EXPECT_EQ(st.step, Step::kWrite);
  EXPECT_EQ(st.reason, "1ビットの作業ファイルの長さが合いません (2500バイトのはずが2499バイト)");
  st = Write(good, longer, n, 2822400, {}, Path("a.dsf"));
  EXPECT_TRUE(st.Because(text::kReasonBitWorkFileLength));

  EXPECT_EQ(Write(good, good, n, 0, {}, Path("a.dsf")).code, StatusCode::kInvalidSettings);

  // A full disk: /dev/full takes nothing.
  if (fs::exists("/dev/full")) {
    st = Write(good, good, n, 2822400, {1, 2, 3}, "/dev/full", "wb");
    EXPECT_EQ(st.code, StatusCode::kWriteFailed);
    EXPECT_EQ(st.reason.rfind("DSFファイルを書き込めませんでした", 0), 0u) << st.reason;
  }

  // A work file that cannot be read (open for appending only).
  WriteFileBytes(Path("w.bits"), good);
  WriteFileBytes(Path("r.bits"), good);
  std::FILE* l = std::fopen(Path("w.bits").c_str(), "ab");
  std::FILE* r = std::fopen(Path("r.bits").c_str(), "rb");
  std::FILE* o = std::fopen(Path("b.dsf").c_str(), "wb");
  ASSERT_TRUE(l && r && o);
  st = WriteDsf(l, r, n, 2822400, {}, o);
  EXPECT_EQ(st.code, StatusCode::kReadFailed);
  EXPECT_EQ(st.reason, "1ビットの作業ファイルを読み込めませんでした");
  for (std::FILE* f : {l, r, o}) std::fclose(f);
}

// A tone on each channel, DSD64, with n not a multiple of 8 or of a block.
struct Stream {
  uint64_t n;
  std::vector<uint8_t> left, right;
};

Stream ToneStream(uint64_t n) {
  return {n, PackMsbFirst(ModulatedTone(n, 2822400, 1000, 0.5)),
          PackMsbFirst(ModulatedTone(n, 2822400, 1500, 0.25, 1.0))};
}

TEST_F(DsfWriterTest, MutagenReadsTheStreamAndTheTag) {
  if (MutagenPython().empty()) GTEST_SKIP() << "python3-mutagen is not installed";
  const Stream s = ToneStream(282240 + 3);
  // A bare ID3v2.3 tag with one text frame, TIT2 "Tolvane".
  std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 18,
                              'T', 'I', 'T', '2', 0, 0, 0, 8, 0, 0, 0,
                              'T', 'o', 'l', 'v', 'a', 'n', 'e'};
  ASSERT_EQ(tag.size(), 28u);
  const std::string out = Path("t.dsf");
  ASSERT_TRUE(Write(s.left, s.right, s.n, 2822400, tag, out).ok());
  std::multimap<std::string, std::string> m;
  ASSERT_TRUE(MutagenDump(dir_, "dsf", out, m));
  EXPECT_EQ(One(m, "info.sample_rate"), "2822400");
  EXPECT_EQ(One(m, "info.channels"), "2");
  EXPECT_EQ(One(m, "info.bits_per_sample"), "1");
  EXPECT_NEAR(std::stod(One(m, "info.length")), double(s.n) / 2822400, 1e-9);
  EXPECT_EQ(One(m, "TIT2"), "Tolvane");

  ASSERT_TRUE(Write(s.left, s.right, s.n, 2822400, {}, out).ok());
  ASSERT_TRUE(MutagenDump(dir_, "dsf", out, m));
  EXPECT_EQ(One(m, "notags"), "1");
}

TEST_F(DsfWriterTest, FfmpegHearsTheSameBitsInTheDsfAsInTheDsdiff) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t rate = 2822400;
  const Stream s = ToneStream(8 * 40000);  // 0.113 s: a whole number of bytes
  const std::string dsf = Path("t.dsf"), dff = Path("t.dff");
  ASSERT_TRUE(Write(s.left, s.right, s.n, rate, {}, dsf).ok());
  WriteFileBytes(dff, BuildDff(rate, s.n, s.left, s.right));

  std::string probe;
  ASSERT_TRUE(Capture("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name"
                      ":format=duration -of default=nw=1 '" + dsf + "'", probe));
  EXPECT_NE(probe.find("codec_name=dsd_lsbf_planar"), std::string::npos) << probe;
  // ffmpeg reports a DSD stream at an eighth of its rate (bytes per second).
  EXPECT_NE(probe.find("sample_rate=352800"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  // ffmpeg 5.1 states the length of the padded blocks (it decodes n).
  const std::size_t at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  const double duration = std::stod(probe.substr(at + 9));
  EXPECT_GE(duration, double(s.n) / rate - 1e-6);
  EXPECT_LE(duration, double(s.n + 8 * 4096) / rate);

  std::vector<float> fromDsf, fromDff;
  ASSERT_TRUE(FfmpegDecode(dsf, fromDsf));
  ASSERT_TRUE(FfmpegDecode(dff, fromDff));
  // Both decode to n / 8 frames: the DSF's padding is not played.
  ASSERT_EQ(fromDff.size(), 2 * s.n / 8);
  ASSERT_EQ(fromDsf.size(), fromDff.size());
  // ffmpeg's decoder starts from an idle pattern that it reads in each
  // file's bit order, so the first frames (its filter's length) differ;
  // from then on only the bits count.
  const std::size_t settled = 2 * 32;
  EXPECT_TRUE(std::equal(fromDff.begin() + settled, fromDff.end(), fromDsf.begin() + settled));
  // And what both hold is the tone: 0.5 left, 0.25 right (RMS a / sqrt 2),
  // away from the decoder's start.
  double l = 0, r = 0;
  const std::size_t from = 2000, count = fromDff.size() / 2 - from;
  for (std::size_t i = from; i < from + count; ++i) {
    l += double(fromDff[2 * i]) * fromDff[2 * i];
    r += double(fromDff[2 * i + 1]) * fromDff[2 * i + 1];
  }
  EXPECT_NEAR(std::sqrt(l / double(count)), 0.5 / std::sqrt(2.0), 0.03);
  EXPECT_NEAR(std::sqrt(r / double(count)), 0.25 / std::sqrt(2.0), 0.03);
}

}  // namespace
}  // namespace tolvane
