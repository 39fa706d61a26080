// DSDIFF writer: sizes from the row, the exact header bytes, the packed
// 1-bit work files (exactly the n samples of a channel, eight to a byte)
// interleaved byte by byte, and the failures it must not hide.
#include "engine/outputs/dsdiff_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/job/job_context.h"
#include "support/status_print.h"
#include "support/dsd_fixtures.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::PackMsbFirst;

// One row of the table: the row's rate, bits and data size with the DSD rate go in, and the rest
// is the expected layout. Both channels share a frame, so 176400 bytes at 16 bits are 176400 / 4 =
// 44100 frames; the ratio is 2822400 / 44100 = 64.
struct LayoutCase {
  const char* what;
  uint32_t rate, bits;
  uint64_t size;
  DsdRate dsdRate;
  uint32_t fs;
  uint64_t frames;
  uint32_t ratio;
  // Samples per channel (frames * ratio), then bytes per channel, (n + 4) / 8 in whole numbers,
  // then both channels together, 2 * c. For n = 705605 that gives 88201 and 176402.
  uint64_t n, c, d;
};

TEST(DsdiffLayout, SizesOfTheWorkedExamples) {
  const LayoutCase cases[] = {
      {"1 s 44.1k 16-bit DSD64", 44100, 16, 176400, DsdRate::kDsd64, 2822400, 44100, 64,
       2822400, 352800, 705600},
      {"1 s 48k 24-bit DSD64", 48000, 24, 288000, DsdRate::kDsd64, 3072000, 48000, 64,
       3072000, 384000, 768000},
      {"192k DSD16", 192000, 24, 6 * 1000, DsdRate::kDsd16, 768000, 1000, 4, 4000, 500, 1000},
      {"705.6k DSD16 ratio 1", 705600, 32, 8 * 1000, DsdRate::kDsd16, 705600, 1000, 1, 1000,
       125, 250},
      {"S = 0", 44100, 16, 0, DsdRate::kDsd64, 2822400, 0, 64, 0, 0, 0},
      {"incomplete last frame ignored", 44100, 24, 6 * 10 + 5, DsdRate::kDsd16, 705600, 10,
       16, 160, 20, 40},
      {"n mod 8 = 5", 705600, 32, 8 * 705605ull, DsdRate::kDsd16, 705600, 705605, 1, 705605,
       88201, 176402},
      {"n mod 8 = 1", 705600, 32, 8 * 705601ull, DsdRate::kDsd16, 705600, 705601, 1, 705601,
       88200, 176400},
      {"n mod 8 = 4 rounds up", 705600, 32, 8 * 12ull, DsdRate::kDsd16, 705600, 12, 1, 12, 2,
       4},
      {"DSD2048 48k", 48000, 64, 16 * 3ull, DsdRate::kDsd2048, 98304000, 3, 2048, 6144, 768,
       1536},
      {"beyond 4 GiB of sound data", 44100, 16, 4ull * 44100 * 600, DsdRate::kDsd2048,
       90316800, 44100 * 600, 2048, 2048ull * 44100 * 600,
       256ull * 44100 * 600, 512ull * 44100 * 600},
  };
  for (const LayoutCase& t : cases) {
    SCOPED_TRACE(t.what);
    DsdiffLayout l = ComputeDsdiffLayout(t.rate, t.frames, t.dsdRate);
    EXPECT_EQ(l.sampleRate, t.fs);
    EXPECT_EQ(l.frames, t.frames);
    EXPECT_EQ(l.ratio, t.ratio);
    EXPECT_EQ(l.samplesPerChannel, t.n);
    EXPECT_EQ(l.bytesPerChannel, t.c);
    EXPECT_EQ(l.soundDataBytes, t.d);
  }
}

TEST(DsdiffHeader, BytesForOneSecondOf44100AtDsd64) {
  // FRM8 size 705752, FS 2822400 (0x002B1100), DSD size 705600 (0x000AC440).
  const uint8_t expected[kDsdiffHeaderBytes] = {
      'F', 'R', 'M', '8', 0, 0, 0, 0, 0, 0x0A, 0xC4, 0xD8,
      'D', 'S', 'D', ' ',
      'F', 'V', 'E', 'R', 0, 0, 0, 0, 0, 0, 0, 4, 0x01, 0x05, 0x00, 0x00,
      'P', 'R', 'O', 'P', 0, 0, 0, 0, 0, 0, 0, 108, 'S', 'N', 'D', ' ',
      'F', 'S', ' ', ' ', 0, 0, 0, 0, 0, 0, 0, 4, 0x00, 0x2B, 0x11, 0x00,
      'C', 'H', 'N', 'L', 0, 0, 0, 0, 0, 0, 0, 10, 0, 2,
      'S', 'L', 'F', 'T', 'S', 'R', 'G', 'T',
      'C', 'M', 'P', 'R', 0, 0, 0, 0, 0, 0, 0, 20, 'D', 'S', 'D', ' ', 14,
      'n', 'o', 't', ' ', 'c', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', ' ',
      'A', 'B', 'S', 'S', 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0,
      'L', 'S', 'C', 'O', 0, 0, 0, 0, 0, 0, 0, 2, 0, 0,
      'D', 'S', 'D', ' ', 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x40,
  };
  uint8_t header[kDsdiffHeaderBytes];
  BuildDsdiffHeader(ComputeDsdiffLayout(44100, 44100, DsdRate::kDsd64), header);
  for (uint32_t i = 0; i < kDsdiffHeaderBytes; ++i)
    EXPECT_EQ(int(header[i]), int(expected[i])) << "offset " << i;
}

// The layout is filled by hand so that both sizes need more than 32 bits; a size cut to its low
// half would lose the 1 in the fourth byte.
TEST(DsdiffHeader, SizesAreSixtyFourBit) {
  DsdiffLayout l;
  l.sampleRate = 90316800;
  l.soundDataBytes = 0x0000000123456789ull;
  uint8_t h[kDsdiffHeaderBytes];
  BuildDsdiffHeader(l, h);
  // 0x123456789 + 152 = 0x123456821
  const uint8_t formExpected[8] = {0, 0, 0, 1, 0x23, 0x45, 0x68, 0x21};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h[4 + i], formExpected[i]) << i;
  const uint8_t dsd[8] = {0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89};
  // The sound data size is the last 8 bytes of the 164-byte header, hence offset 156.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h[156 + i], dsd[i]) << i;
}

class WriterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tolvane_writer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) { return (dir_ / name).string(); }

  // Writes the bytes, closes the file so they are flushed, and reopens it for reading from the
  // start. The caller closes the returned handle. Reusing a name truncates the earlier file, which
  // lets a test call this in a loop.
  std::FILE* WorkFile(const char* name, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(Path(name).c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return std::fopen(Path(name).c_str(), "rb");
  }

  // One 0/1 sample per byte, not yet packed. The fixed seed makes a failure repeatable, and
  // different seeds for left and right make swapped channels show up.
  static std::vector<uint8_t> Bits(std::size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(count);
    for (auto& b : v) b = uint8_t(rng() & 1);
    return v;
  }

  // The layout of a stereo source of this rate, width and data size.
  void SetLayout(uint32_t rate, uint32_t bits, uint64_t dataBytes, DsdRate dsdRate) {
    layout_ = ComputeDsdiffLayout(rate, dataBytes / (2 * (bits / 8)), dsdRate);
  }

  // Writes with the two channels' samples (0/1) packed into their work
  // files; returns the output bytes.
  Status Write(const std::vector<uint8_t>& l, const std::vector<uint8_t>& r,
               std::vector<uint8_t>& out) {
    return WritePacked(PackMsbFirst(l), PackMsbFirst(r), out);
  }
  // The same with the work files' bytes as given.
  Status WritePacked(const std::vector<uint8_t>& l, const std::vector<uint8_t>& r,
                     std::vector<uint8_t>& out) {
    std::FILE* fl = WorkFile("L", l);
    std::FILE* fr = WorkFile("R", r);
    std::FILE* fo = std::fopen(Path("out.dff").c_str(), "wb");
    const Status written = WriteDsdiff(layout_, fl, fr, fo);
    std::fclose(fl);
    std::fclose(fr);
    std::fclose(fo);
    std::FILE* f = std::fopen(Path("out.dff").c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    out.resize(std::size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return written;
  }

  // Reference packing: bit 7-j of byte k is sample 8k+j.
  static uint8_t Expected(const std::vector<uint8_t>& s, uint64_t n, uint64_t k) {
    uint8_t b = 0;
    // The second condition stops at the last sample and leaves the remaining low bits zero: for n
    // = 705605 and k = 88200, j runs from 0 to 4, and five ones give 0xF8.
    for (uint64_t j = 0; j < 8 && 8 * k + j < n; ++j)
      if (s[8 * k + j]) b |= uint8_t(0x80 >> j);
    return b;
  }

  void ExpectSoundData(const std::vector<uint8_t>& out,
                       const std::vector<uint8_t>& l,
                       const std::vector<uint8_t>& r, uint64_t n) {
    // Adding 4 before dividing rounds to the nearest byte: 705605 gives 88201, 705601 gives 88200.
    const uint64_t c = (n + 4) / 8;
    // The size is checked first because the loop indexes up to the last pair and would run past a
    // shorter output.
    ASSERT_EQ(out.size(), kDsdiffHeaderBytes + 2 * c);
    uint64_t wrong = 0;
    for (uint64_t k = 0; k < c; ++k) {
      // Left takes the even offsets after the header, right the odd ones.
      if (out[kDsdiffHeaderBytes + 2 * k] != Expected(l, n, k) ||
          out[kDsdiffHeaderBytes + 2 * k + 1] != Expected(r, n, k))
        if (wrong++ < 5) ADD_FAILURE() << "pair " << k;
    }
    EXPECT_EQ(wrong, 0u);
  }

  fs::path dir_;
  DsdiffLayout layout_;
};

TEST_F(WriterFile, OneSecondAtDsd64FullBlocksAndTail) {
  // 10 full blocks of 32768 byte pairs and a tail of 25120.
  const uint64_t n = 2822400;
  SetLayout(44100, 16, 176400, DsdRate::kDsd64);
  std::vector<uint8_t> l = Bits(n, 1), r = Bits(n, 2);
  std::vector<uint8_t> out;
  ASSERT_TRUE(Write(l, r, out));
  EXPECT_EQ(out.size(), 705764u);
  uint8_t header[kDsdiffHeaderBytes];
  BuildDsdiffHeader(ComputeDsdiffLayout(44100, 44100, DsdRate::kDsd64), header);
  EXPECT_TRUE(std::equal(header, header + kDsdiffHeaderBytes, out.begin()));
  ExpectSoundData(out, l, r, n);
}

TEST_F(WriterFile, PartialLastByte) {
  struct Case {
    uint64_t frames;
    uint64_t fileBytes;
  };
  // 705.6k 32-bit at DSD16, ratio 1. n mod 8 = 5: 5 samples and three zero
  // bits in the last byte; n mod 8 = 1: the last sample is not written.
  // 262144 + 262140 leaves a tail of 32768 pairs, a whole block's worth.
  for (Case t : {Case{705605, 176566}, Case{705601, 176564},
                 Case{262144 + 262140, 164 + 2 * 65536}}) {
    SCOPED_TRACE(t.frames);
    SetLayout(705600, 32, 8 * t.frames, DsdRate::kDsd16);
    // All ones, so the zero padding bits are visible.
    std::vector<uint8_t> l(t.frames, 1), r(t.frames, 1);
    r[t.frames - 1] = 0;
    std::vector<uint8_t> out;
    ASSERT_TRUE(Write(l, r, out));
    EXPECT_EQ(out.size(), t.fileBytes);
    ExpectSoundData(out, l, r, t.frames);
  }
  std::vector<uint8_t> out;
  SetLayout(705600, 32, 8 * 705605, DsdRate::kDsd16);
  std::vector<uint8_t> ones(705605, 1);
  ASSERT_TRUE(Write(ones, ones, out));
  EXPECT_EQ(out[out.size() - 2], 0xF8);  // 11111 000
  EXPECT_EQ(out[out.size() - 1], 0xF8);
}

// The writer copies whole bytes: what the channel run packed, byte for
// byte, whatever the bits (here bytes that are no packing of 0/1 samples
// of ours, e.g. low bits of a last byte that are not zero).
TEST_F(WriterFile, WorkFileBytesAreInterleavedAsTheyAre) {
  SetLayout(44100, 16, 400, DsdRate::kDsd16);  // n = 1600: 200 bytes each
  const std::vector<uint8_t> l = testing::RandomBytes(200, 7), r = testing::RandomBytes(200, 8);
  std::vector<uint8_t> out;
  ASSERT_TRUE(WritePacked(l, r, out));
  ASSERT_EQ(out.size(), kDsdiffHeaderBytes + 400u);
  for (std::size_t k = 0; k < 200; ++k) {
    ASSERT_EQ(out[kDsdiffHeaderBytes + 2 * k], l[k]) << k;
    ASSERT_EQ(out[kDsdiffHeaderBytes + 2 * k + 1], r[k]) << k;
  }
}

TEST_F(WriterFile, EmptySourceGivesTheHeaderAlone) {
  SetLayout(44100, 16, 0, DsdRate::kDsd64);
  std::vector<uint8_t> out;
  ASSERT_TRUE(Write({}, {}, out));
  ASSERT_EQ(out.size(), 164u);
  const uint8_t form152[8] = {0, 0, 0, 0, 0, 0, 0, 152};
  EXPECT_TRUE(std::equal(form152, form152 + 8, out.begin() + 4));
  for (int i = 156; i < 164; ++i) EXPECT_EQ(out[i], 0) << i;
}

// Each work file must hold exactly ceil(n / 8) bytes: one byte short or
// one too many on either side is a failure, never a shifted or padded
// output.
TEST_F(WriterFile, WorkFileOfAnotherLengthIsAFailure) {
  struct Case {
    uint64_t size;     // data bytes of the source
    uint64_t bytes;    // ceil(n / 8) at DSD16 (ratio 16)
  };
  for (const Case& c : {Case{400, 200}, Case{4, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.size);
    SetLayout(44100, 16, c.size, DsdRate::kDsd16);
    const std::vector<uint8_t> exact = testing::RandomBytes(c.bytes, 4);
    std::vector<uint8_t> longer = exact;
    longer.push_back(0);
    std::vector<uint8_t> out;
    std::vector<Status> failures = {WritePacked(longer, exact, out),
                                    WritePacked(exact, longer, out)};
    if (c.bytes > 0) {
      const std::vector<uint8_t> shorter(exact.begin(), exact.end() - 1);
      failures.push_back(WritePacked(shorter, exact, out));
      failures.push_back(WritePacked(exact, shorter, out));
    }
    for (const Status& s : failures) {
      EXPECT_EQ(s.code, StatusCode::kReadFailed) << s;
      EXPECT_EQ(s.step, Step::kWrite);
    }
    EXPECT_TRUE(WritePacked(exact, exact, out));
  }
}

// A layout of no rate (no source the probe admits gives one) writes
// nothing.
TEST_F(WriterFile, LayoutWithoutARateIsAFailure) {
  std::vector<uint8_t> out;
  for (const DsdiffLayout& layout :
       {DsdiffLayout{}, ComputeDsdiffLayout(0, 100, DsdRate::kDsd16)}) {
    layout_ = layout;
    const Status s = Write(Bits(1600, 1), Bits(1600, 2), out);
    EXPECT_EQ(s.code, StatusCode::kInvalidSettings) << s;
    EXPECT_EQ(s.step, Step::kWrite);
    EXPECT_TRUE(out.empty()) << "nothing is written for a layout that gives no size";
  }
}

TEST_F(WriterFile, FullDiskIsAFailure) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "/dev/full is not available";
  std::fclose(full);
  struct Case {
    uint64_t size;
    uint64_t n;
  };
  for (const Case& c : {Case{0, 0}, Case{400, 6400}, Case{176400, 2822400}}) {
    SCOPED_TRACE(c.size);
    SetLayout(44100, 16, c.size, DsdRate::kDsd64);
    const std::vector<uint8_t> bits = PackMsbFirst(Bits(c.n, 6));
    std::FILE* fl = WorkFile("L", bits);
    std::FILE* fr = WorkFile("R", bits);
    std::FILE* fo = std::fopen("/dev/full", "wb");
    ASSERT_NE(fo, nullptr);
    // The reason a user reads: the disk is full.
    const Status s = WriteDsdiff(layout_, fl, fr, fo);
    EXPECT_EQ(s.code, StatusCode::kWriteFailed) << s;
    EXPECT_EQ(s.step, Step::kWrite);
    EXPECT_EQ(s.reason, "ディスクの空き容量が足りません");
    std::fclose(fl);
    std::fclose(fr);
    std::fclose(fo);
  }
}

}  // namespace
}  // namespace tolvane
