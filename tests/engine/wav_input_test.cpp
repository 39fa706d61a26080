// The WAV probe and the channel split: which files are admitted with which
// row texts, and what the two channel work files hold afterwards.
#include "engine/sources/wav_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/conversion_job.h"
#include "engine/job/job_context.h"
#include "engine/job/work_files.h"
#include "support/fake_context.h"
#include "support/signal_fixtures.h"
#include "support/status_print.h"
#include "support/temp_dir_test.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::BuildWav;
using testing::EncodeFrames;
using testing::FakeContext;
using testing::HaveFfmpeg;
using testing::InfoList;
using testing::PutLE;
using testing::ReadDoubles;
using testing::WavSpec;
using testing::WriteFileBytes;

class WavInputTest : public testing::TempDirTest {
 protected:
  WavInputTest() : TempDirTest("tolvane-wav") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // No coefficient file: the split reads none.
    ctx_.coefficientFolder = dir_;
  }

  std::string WriteWav(const std::string& name, const WavSpec& spec,
                       const std::vector<uint8_t>& data) {
    std::string p = Path(name);
    WriteFileBytes(p, BuildWav(spec, data));
    return p;
  }

  struct Split {
    Status status;
    bool ok = false;
    std::vector<double> left, right;
  };

  // The frame count the probe finds in this file, or 0 when it refuses it.
  static uint64_t RowFrames(const std::string& source) {
    SourceInfo info;
    if (!ProbeWav(source, info)) return 0;
    return info.frames;
  }

  // The probe, with the list row's texts formatted from its result.
  static Status ProbeRow(const std::string& path, SourceInfo& source, WavInfo& row) {
    const Status s = ProbeWav(path, source);
    row = ListRowTexts(source);
    return s;
  }

  // The split as the job runs it: expectedFrames from the row unless given.
  Split RunSplit(const std::string& source, uint32_t ratio, int64_t expectedFrames = -1) {
    Split s;
    std::string l = Path("w_tmpL0"), r = Path("w_tmpR0");
    std::FILE* fl = std::fopen(l.c_str(), "wb");
    std::FILE* fr = std::fopen(r.c_str(), "wb");
    EXPECT_TRUE(fl && fr);
    if (!fl || !fr) return s;
    const uint64_t frames = expectedFrames < 0 ? RowFrames(source) : uint64_t(expectedFrames);
    s.status = SplitChannels(ctx_, source, fl, fr, ratio, frames);
    s.ok = s.status.ok();
    std::fclose(fl);
    std::fclose(fr);
    s.left = ReadDoubles(l);
    s.right = ReadDoubles(r);
    return s;
  }

  FakeContext ctx_;
};

// ---------------------------------------------------------------- probe

TEST_F(WavInputTest, ProbeCanonicalFileGivesTheFiveRowTexts) {
  WavSpec spec;
  std::vector<double> l(100, 0.25), r(100, -0.25);
  std::string p = WriteWav("song.wav", spec, EncodeFrames(spec, l, r));
  ASSERT_EQ(fs::file_size(p), 44u + 400u);
  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(p, source, info));
  EXPECT_EQ(info.name, "song");
  EXPECT_EQ(info.rate, "44100");
  EXPECT_EQ(info.bits, "16bitInt");
  EXPECT_EQ(info.path, p);
  EXPECT_EQ(info.size, "400");
  EXPECT_EQ(source.claimedDataBytes, 400u);
  EXPECT_EQ(source.presentDataBytes, 400u);
  EXPECT_FALSE(source.Truncated());
}

TEST_F(WavInputTest, ProbeAdmitsExactlyTheTenRates) {
  const uint32_t admitted[] = {44100,  48000,  88200,  96000,  176400,
                               192000, 352800, 384000, 705600, 768000};
  for (uint32_t rate : admitted) {
    WavSpec spec;
    spec.rate = rate;
    SourceInfo source;
    WavInfo info;
    EXPECT_TRUE(ProbeRow(WriteWav("r.wav", spec, std::vector<uint8_t>(8)), source, info)) << rate;
    EXPECT_EQ(info.rate, std::to_string(rate));
    EXPECT_TRUE(IsAdmittedSampleRate(rate));
  }
  for (uint32_t rate : {22050u, 8000u, 0u, 44101u, 1536000u, 32000u}) {
    WavSpec spec;
    spec.rate = rate;
    SourceInfo source;
    WavInfo info;
    const Status s = ProbeRow(WriteWav("r.wav", spec, std::vector<uint8_t>(8)), source, info);
    EXPECT_EQ(s.code, StatusCode::kSourceRefused) << rate;
    EXPECT_EQ(s.reason, std::to_string(rate) + " Hzは対応していないサンプリングレートです");
    EXPECT_FALSE(IsAdmittedSampleRate(rate));
  }
}

struct FormatCase {
  const char* what;
  uint16_t tag;
  uint16_t subFormat;
  uint16_t bits;
  int extensionBytes;
  uint16_t channels;
  bool admitted;
  const char* bitsText;  // checked when admitted
};

TEST_F(WavInputTest, ProbeFormatsWidthsAndChannels) {
  const FormatCase cases[] = {
      {"int 16", 1, 0, 16, 22, 2, true, "16bitInt"},
      {"int 24", 1, 0, 24, 22, 2, true, "24bitInt"},
      {"int 32", 1, 0, 32, 22, 2, true, "32bitInt"},
      {"int 64", 1, 0, 64, 22, 2, true, "64bitInt"},
      {"float 32", 3, 0, 32, 22, 2, true, "32bitFloat"},
      {"float 64", 3, 0, 64, 22, 2, true, "64bitFloat"},
      // The split has no decoding for these, so they are not listed.
      {"float 16", 3, 0, 16, 22, 2, false, ""},
      {"float 24", 3, 0, 24, 22, 2, false, ""},
      {"int 8", 1, 0, 8, 22, 2, false, ""},
      {"int 20", 1, 0, 20, 22, 2, false, ""},
      {"int 48", 1, 0, 48, 22, 2, false, ""},
      {"mono", 1, 0, 16, 22, 1, true, "16bitInt"},
      {"mono float 64", 3, 0, 64, 22, 1, true, "64bitFloat"},
      {"no channels", 1, 0, 16, 22, 0, false, ""},
      {"three channels", 1, 0, 16, 22, 3, false, ""},
      {"six channels", 1, 0, 24, 22, 6, false, ""},
      {"ADPCM tag", 2, 0, 16, 22, 2, false, ""},
      {"tag 0", 0, 0, 16, 22, 2, false, ""},
      {"extensible int 16", 0xFFFE, 1, 16, 22, 2, true, "16bitInt"},
      {"extensible int 24", 0xFFFE, 1, 24, 22, 2, true, "24bitInt"},
      {"extensible int 32", 0xFFFE, 1, 32, 22, 2, true, "32bitInt"},
      {"extensible int 64", 0xFFFE, 1, 64, 22, 2, true, "64bitInt"},
      {"extensible float 32", 0xFFFE, 3, 32, 22, 2, true, "32bitFloat"},
      {"extensible float 64", 0xFFFE, 3, 64, 22, 2, true, "64bitFloat"},
      {"extensible float 24", 0xFFFE, 3, 24, 22, 2, false, ""},
      {"extensible ADPCM", 0xFFFE, 2, 16, 22, 2, false, ""},
      {"extensible mono", 0xFFFE, 1, 24, 22, 1, true, "24bitInt"},
      {"extensible 5.1", 0xFFFE, 1, 24, 22, 6, false, ""},
      {"extensible int 8", 0xFFFE, 1, 8, 22, 2, false, ""},
      {"extensible cut before GUID", 0xFFFE, 1, 24, 6, 2, false, ""},
      {"extensible cut inside GUID", 0xFFFE, 1, 24, 7, 2, false, ""},
      {"extensible cbSize only", 0xFFFE, 1, 24, 0, 2, false, ""},
      {"tag 65534, plain 16-byte fmt", 0xFFFE, 1, 16, -1, 2, false, ""},
  };
  for (const FormatCase& c : cases) {
    WavSpec spec;
    spec.formatTag = c.tag;
    spec.subFormat = c.subFormat;
    spec.bits = c.bits;
    spec.extensionBytes = c.extensionBytes;
    spec.channels = c.channels;
    std::vector<double> l(4, 0.5), r(4, -0.5);
    std::vector<uint8_t> data =
        c.bits % 8 == 0 ? EncodeFrames(spec, l, r) : std::vector<uint8_t>(16);
    SourceInfo source;
    WavInfo info;
    const std::string path = WriteWav("f.wav", spec, data);
    const Status s = ProbeRow(path, source, info);
    const bool ok = s.ok();
    EXPECT_EQ(ok, c.admitted) << c.what;
    if (!ok) {
      EXPECT_EQ(s.code, StatusCode::kSourceRefused) << c.what;
      EXPECT_EQ(s.path, path) << c.what;
      EXPECT_FALSE(s.reason.empty()) << c.what;
    }
    if (ok && c.admitted) {
      EXPECT_EQ(info.bits, c.bitsText) << c.what;
    }
  }
}

// Every refusal keeps the program's message as its first line and says on a
// second line why this file is no source: the user can tell a missing file
// from a mono one, a rate or a width from a file that is no WAV at all.
TEST_F(WavInputTest, ProbeRefusalSaysWhy) {
  auto wav = [&](const std::string& name, auto&& adjust) {
    WavSpec spec;
    adjust(spec);
    std::vector<double> l(4, 0.5), r(4, -0.5);
    return WriteWav(name, spec, spec.bits % 8 == 0 && spec.channels == 2
                                    ? EncodeFrames(spec, l, r)
                                    : std::vector<uint8_t>(16));
  };
  fs::create_directory(Path("folder.wav"));
  ASSERT_EQ(mkfifo(Path("pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", Path("device.wav"));
  WriteFileBytes(Path("text.wav"), std::vector<uint8_t>(200, 'a'));
  WriteFileBytes(Path("notes.txt"), BuildWav(WavSpec{}, std::vector<uint8_t>(8)));
  const std::vector<uint8_t> whole = BuildWav(WavSpec{}, std::vector<uint8_t>(8));
  WriteFileBytes(Path("nodata.wav"), std::vector<uint8_t>(whole.begin(), whole.begin() + 36));
  // A RIFF/WAVE form holding only a data chunk.
  std::vector<uint8_t> noFmt(whole.begin(), whole.begin() + 12);
  noFmt.insert(noFmt.end(), whole.begin() + 36, whole.end());
  WriteFileBytes(Path("nofmt.wav"), noFmt);
  // A fmt chunk of 14 bytes (no room for the width), then a data chunk.
  std::vector<uint8_t> shortFmt(whole.begin(), whole.begin() + 34);
  shortFmt[16] = 14;
  shortFmt.insert(shortFmt.end(), whole.begin() + 36, whole.end());
  WriteFileBytes(Path("shortfmt.wav"), shortFmt);
  WriteFileBytes(Path("cutfmt.wav"), std::vector<uint8_t>(whole.begin(), whole.begin() + 30));
  // "RIFX" is big-endian RIFF, "RF64" the 64-bit form: neither is read here.
  std::vector<uint8_t> rifx = whole, rf64 = whole;
  std::memcpy(rifx.data(), "RIFX", 4);
  std::memcpy(rf64.data(), "RF64", 4);
  WriteFileBytes(Path("rifx.wav"), rifx);
  WriteFileBytes(Path("rf64.wav"), rf64);

  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"missing path", Path("absent.wav"), "ファイルが存在しません"},
      {"a folder", Path("folder.wav"), "通常のファイルではありません"},
      {"a FIFO named .wav", Path("pipe.wav"), "通常のファイルではありません"},
      {"a device named .wav", Path("device.wav"), "通常のファイルではありません"},
      {"not RIFF", Path("text.wav"), "RIFF/WAVEファイルではありません"},
      {"RIFX", Path("rifx.wav"), "RIFF/WAVEファイルではありません"},
      {"RF64", Path("rf64.wav"), "RIFF/WAVEファイルではありません"},
      {"another extension", Path("notes.txt"), "拡張子が .wav でも .WAV でもありません"},
      {"no channels", wav("zero.wav", [](WavSpec& s) { s.channels = 0; }),
       "0チャンネルです (1か2チャンネルまで)"},
      {"3 channels", wav("three.wav", [](WavSpec& s) { s.channels = 3; }),
       "3チャンネルです (1か2チャンネルまで)"},
      {"6 channels", wav("six.wav", [](WavSpec& s) { s.channels = 6; }),
       "6チャンネルです (1か2チャンネルまで)"},
      {"22.05 kHz", wav("r22.wav", [](WavSpec& s) { s.rate = 22050; }),
       "22050 Hzは対応していないサンプリングレートです"},
      {"32 kHz", wav("r32.wav", [](WavSpec& s) { s.rate = 32000; }),
       "32000 Hzは対応していないサンプリングレートです"},
      {"8-bit", wav("b8.wav", [](WavSpec& s) { s.bits = 8; }), "8ビット整数は対応していません"},
      {"16-bit float", wav("f16.wav",
                           [](WavSpec& s) {
                             s.formatTag = 3;
                             s.bits = 16;
                           }),
       "16ビット浮動小数点は対応していません"},
      {"extensible, unknown sub-format", wav("adpcm.wav",
                                             [](WavSpec& s) {
                                               s.formatTag = 0xFFFE;
                                               s.subFormat = 2;
                                             }),
       "フォーマットタグ 65534 は対応していません (整数か浮動小数点のPCMが必要です)"},
      {"no data chunk", Path("nodata.wav"), "data チャンクがありません"},
      {"no fmt chunk", Path("nofmt.wav"), "fmt チャンクがありません"},
      {"fmt chunk of 14 bytes", Path("shortfmt.wav"), "fmt チャンクが短すぎます"},
      {"fmt chunk cut by the end of the file", Path("cutfmt.wav"),
       "fmt チャンクが途中で終わっています"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceInfo source;
    WavInfo info;
    const Status s = ProbeRow(c.path, source, info);
    EXPECT_EQ(s.code, StatusCode::kSourceRefused) << s;
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.reason, c.reason);
    const UserMessage m = MessageFor(s);
    EXPECT_EQ(FirstLine(m.text), c.path + "はwavファイルではありません");
    EXPECT_EQ(AfterFirstLine(m.text), c.reason);
    EXPECT_EQ(m.caption, "wavファイル読み込み失敗");
  }
}

TEST_F(WavInputTest, ProbeExtensibleWithValidBitsBelowContainerUsesContainerWidth) {
  WavSpec spec;
  spec.formatTag = 0xFFFE;
  spec.subFormat = 1;
  spec.bits = 24;
  spec.validBits = 20;
  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(WriteWav("v.wav", spec, std::vector<uint8_t>(12)), source, info));
  EXPECT_EQ(info.bits, "24bitInt");
  EXPECT_EQ(info.size, "12");
}

TEST_F(WavInputTest, ProbeExtensionTestIsCaseSensitiveAndComesBeforeOpening) {
  WavSpec spec;
  std::vector<uint8_t> data(8);
  struct {
    const char* file;
    bool admitted;
    const char* name;
  } cases[] = {
      {"song.wav", true, "song"},      {"song.WAV", true, "song"},
      {"song.Wav", false, "song"},     {"song.wAV", false, "song"},
      {"song.wav.bak", false, "song.wav"}, {"song", false, "song"},
      {"my.song.wav", true, "my.song"}, {"song.wave", false, "song"},
  };
  for (auto& c : cases) {
    std::string p = WriteWav(c.file, spec, data);
    SourceInfo source;
    WavInfo info;
    const Status s = ProbeRow(p, source, info);
    EXPECT_EQ(s.ok(), c.admitted) << c.file;
    if (!c.admitted) {
      EXPECT_EQ(s.reason, "拡張子が .wav でも .WAV でもありません") << c.file;
    }
    EXPECT_EQ(info.name, c.name) << c.file;
    EXPECT_EQ(info.path, p);
  }
}

TEST_F(WavInputTest, ProbeKeepsAVeryLongPathWhole) {
  std::string folder = dir_;
  // Nest folders until the path is well past 511 bytes (each level < 255).
  while (folder.size() < 700) {
    folder += "/" + std::string(100, 'd') + "ü";
    fs::create_directory(folder);
  }
  std::string p = folder + "/" + std::string(150, 'n') + ".wav";
  WriteFileBytes(p, BuildWav(WavSpec{}, std::vector<uint8_t>(40)));
  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(p, source, info));
  EXPECT_EQ(info.path, p);
  EXPECT_EQ(info.name, std::string(150, 'n'));
  EXPECT_EQ(info.size, "40");
}

TEST_F(WavInputTest, ProbeFindsFmtAfterAListChunkAndDataAfterOtherChunks) {
  WavSpec spec;
  spec.rate = 96000;
  spec.bits = 24;
  std::vector<uint8_t> info_bytes = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 5, 0, 0, 0,
                                     'T', 'e', 's', 't', 0};
  spec.chunksBeforeFmt.push_back({"LIST", info_bytes});
  spec.chunksBeforeData.push_back({"JUNK", std::vector<uint8_t>(28, 0)});
  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(WriteWav("list.wav", spec, std::vector<uint8_t>(60)), source, info));
  EXPECT_EQ(info.rate, "96000");
  EXPECT_EQ(info.bits, "24bitInt");
  EXPECT_EQ(info.size, "60");
}

// The chunks are walked by their sizes: what a chunk holds is never taken
// for a chunk. Each of these files was misread by a byte-wise tag scan: an
// INFO comment as ffmpeg writes it ("-metadata comment=...") put "data"
// into a LIST chunk between fmt and data, and a scan resuming three bytes
// after a false first byte missed a tag right after a chunk ending in 'f'
// or 'd' (an odd size and its pad byte).
TEST_F(WavInputTest, ChunksAreWalkedByTheirSizesNotFoundByTheirWords) {
  using Chunk = std::pair<std::string, std::vector<uint8_t>>;
  auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  // A JUNK body that looks like a fmt chunk of 48 kHz after its lead.
  auto fakeFmt = [](const std::string& lead) {
    std::vector<uint8_t> b(lead.begin(), lead.end());
    PutLE(b, 16, 4);
    PutLE(b, 1, 2);
    PutLE(b, 2, 2);
    PutLE(b, 48000, 4);
    PutLE(b, 0, 6);
    PutLE(b, 16, 2);
    b.resize(40, 'x');
    return b;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> beforeFmt, beforeData, afterData;
  };
  const Case cases[] = {
      {"comment \"metadata\" between fmt and data", {},
       {{"LIST", InfoList({{"ICMT", "written with -metadata comment"}, {"ISFT", "Lavf60.16.100"}})}},
       {}},
      {"comment \"data\" between fmt and data", {}, {{"LIST", InfoList({{"ICMT", "data"}})}}, {}},
      {"comment \"data\" before fmt", {{"LIST", InfoList({{"ICMT", "data\x10\x27"}})}}, {}, {}},
      {"odd chunk ending in 'f' before fmt", {{"JUNK", bytes("ref")}}, {}, {}},
      {"odd chunk ending in 'd' before data", {}, {{"odd ", bytes("odd")}}, {}},
      {"odd chunks on both sides", {{"abcd", bytes("f")}}, {{"abcd", bytes("d")}}, {}},
      {"fmt fields inside a chunk before fmt", {{"JUNK", fakeFmt("xfmt ")}}, {}, {}},
      {"fmt fields after an 'f' inside a chunk", {{"JUNK", fakeFmt("ffmt ")}}, {}, {}},
      {"empty chunk before data", {}, {{"fact", {}}}, {}},
      {"a chunk after the data", {}, {}, {{"LIST", InfoList({{"IART", "artist"}})}}},
  };
  WavSpec base;
  const std::vector<double> l = {0.25, -0.5, 0.75}, r = {-0.25, 0.5, -0.75};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSpec spec = base;
    spec.chunksBeforeFmt = c.beforeFmt;
    spec.chunksBeforeData = c.beforeData;
    spec.chunksAfterData = c.afterData;
    const std::string p = WriteWav("walk.wav", spec, EncodeFrames(spec, l, r));
    SourceInfo source;
    WavInfo info;
    const Status s = ProbeRow(p, source, info);
    ASSERT_TRUE(s) << s;
    EXPECT_EQ(info.rate, "44100");
    EXPECT_EQ(info.size, "12");
    EXPECT_EQ(source.claimedDataBytes, 12u);
    EXPECT_FALSE(source.Truncated());
    Split split = RunSplit(p, 1);
    ASSERT_TRUE(split.ok) << split.status;
    ASSERT_EQ(split.left.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(split.left[i], l[i]) << i;
      EXPECT_EQ(split.right[i], r[i]) << i;
    }
  }
}

// The data chunk may come first; the walk steps over it to the fmt chunk.
TEST_F(WavInputTest, DataBeforeFmtIsFound) {
  WavSpec spec;
  const std::vector<uint8_t> canonical = BuildWav(spec, EncodeFrames(spec, {0.5, -0.5}, {0.25, 1.0}));
  // RIFF header, then data (8 + 8 bytes), then fmt (8 + 16 bytes).
  std::vector<uint8_t> swapped(canonical.begin(), canonical.begin() + 12);
  swapped.insert(swapped.end(), canonical.begin() + 36, canonical.end());
  swapped.insert(swapped.end(), canonical.begin() + 12, canonical.begin() + 36);
  WriteFileBytes(Path("swapped.wav"), swapped);
  SourceInfo source;
  WavInfo info;
  ASSERT_TRUE(ProbeRow(Path("swapped.wav"), source, info));
  EXPECT_EQ(info.size, "8");
  Split s = RunSplit(Path("swapped.wav"), 1);
  ASSERT_TRUE(s.ok) << s.status;
  ASSERT_EQ(s.left.size(), 2u);
  EXPECT_EQ(s.left[0], 0.5);
  EXPECT_EQ(s.left[1], -0.5);
  EXPECT_EQ(s.right[1], 32767.0 / 32768.0);
}

TEST_F(WavInputTest, ProbeRefusesFilesWithoutTheTwoChunks) {
  WavSpec spec;
  std::vector<uint8_t> whole = BuildWav(spec, std::vector<uint8_t>(8));
  std::vector<uint8_t> noData(whole.begin(), whole.begin() + 36);
  WriteFileBytes(Path("nodata.wav"), noData);
  std::vector<uint8_t> cutFmt(whole.begin(), whole.begin() + 28);
  WriteFileBytes(Path("cutfmt.wav"), cutFmt);
  std::vector<uint8_t> cutSize(whole.begin(), whole.begin() + 42);
  WriteFileBytes(Path("cutsize.wav"), cutSize);
  WriteFileBytes(Path("empty.wav"), {});
  WriteFileBytes(Path("text.wav"), std::vector<uint8_t>(1000, 'a'));
  WriteFileBytes(Path("header.wav"), std::vector<uint8_t>(whole.begin(), whole.begin() + 12));
  // A chunk before fmt whose size runs past the end hides everything after it.
  std::vector<uint8_t> runaway(whole.begin(), whole.begin() + 12);
  testing::PutTag(runaway, "JUNK");
  PutLE(runaway, 0x7FFFFFF0u, 4);
  runaway.insert(runaway.end(), whole.begin() + 12, whole.end());
  WriteFileBytes(Path("runaway.wav"), runaway);
  const std::string notRiff = "RIFF/WAVEファイルではありません";
  const std::string missingData = "data チャンクがありません";
  const std::string missingFmt = "fmt チャンクがありません";
  const std::pair<const char*, std::string> cases[] = {
      {"nodata.wav", missingData}, {"cutfmt.wav", "fmt チャンクが途中で終わっています"},
      {"cutsize.wav", missingData}, {"empty.wav", notRiff},
      {"text.wav", notRiff},       {"header.wav", missingFmt},
      {"runaway.wav", missingFmt},
  };
  for (const auto& [name, reason] : cases) {
    SourceInfo source;
    WavInfo info;
    const Status s = ProbeRow(Path(name), source, info);
    EXPECT_EQ(s.code, StatusCode::kSourceRefused) << name;
    EXPECT_EQ(s.reason, reason) << name;
  }
}

// A header that claims more data than the file holds (a cut copy, an
// interrupted download): the row covers the whole frames that are there,
// the claim is kept for the driver's warning, and the split converts
// exactly those frames. Before, the missing part became silence, and a
// 444-byte file claiming 0xFFFFFFF0 bytes was split into 2 x 8.6 GB of
// zeros.
TEST_F(WavInputTest, DataSizeLargerThanTheFileCoversWhatIsThere) {
  struct Case {
    const char* what;
    uint16_t channels;
    uint16_t bits;
    uint32_t declared;
    size_t frames;       // whole frames present
    size_t extraBytes;   // of a frame cut short after them
    std::string size;    // the row's size column
  } cases[] = {
      {"20 frames claimed, 5 and a byte there", 2, 16, 80, 5, 1, "20"},
      {"444-byte file claiming 0xFFFFFFF0 bytes", 2, 16, 0xFFFFFFF0u, 100, 0, "400"},
      {"24-bit, cut inside a sample", 2, 24, 600, 7, 4, "42"},
      {"mono, cut inside a frame", 1, 16, 1000, 9, 1, "18"},
      {"nothing there", 2, 16, 4000, 0, 3, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSpec spec;
    spec.channels = c.channels;
    spec.bits = c.bits;
    spec.overrideDataSize = true;
    spec.dataSize = c.declared;
    std::vector<double> l(c.frames), r(c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      l[i] = double(i + 1) / 128;
      r[i] = -double(i + 1) / 256;
    }
    std::vector<uint8_t> data = EncodeFrames(spec, l, r);
    data.resize(data.size() + c.extraBytes, 0x7F);
    const std::string p = WriteWav("short.wav", spec, data);
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(p, source, info));
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(source.claimedDataBytes, c.declared);
    EXPECT_EQ(source.presentDataBytes, c.frames * c.channels * (c.bits / 8));
    if (c.declared == 0xFFFFFFF0u) {
      EXPECT_EQ(fs::file_size(p), 444u);
    }

    Split s = RunSplit(p, 1);
    ASSERT_TRUE(s.ok) << s.status;
    ASSERT_EQ(s.left.size(), c.frames);
    ASSERT_EQ(s.right.size(), c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(s.left[i], l[i]) << i;
      EXPECT_EQ(s.right[i], c.channels == 2 ? r[i] : l[i]) << i;
    }
  }
}

TEST_F(WavInputTest, ProbeUnknownDataSizeMeansTheWholeFramesToTheEnd) {
  WavSpec spec;
  spec.bits = 24;
  spec.overrideDataSize = true;
  spec.dataSize = 0xFFFFFFFFu;
  spec.overrideRiffSize = true;
  spec.riffSize = 0xFFFFFFFFu;
  SourceInfo source;
  WavInfo info;
  // 10 frames of 6 bytes and 4 bytes of an unfinished frame.
  ASSERT_TRUE(ProbeRow(WriteWav("pipe.wav", spec, std::vector<uint8_t>(64)), source, info));
  EXPECT_EQ(info.size, "60");
  // No size was claimed: the bytes there are all the header says.
  EXPECT_EQ(source.claimedDataBytes, 60u);
  EXPECT_FALSE(source.Truncated());
  EXPECT_EQ(source.frames, 10u);
}

// One channel: the size column holds the data chunk's bytes, the probe
// counts the file's frames, and the split writes the same values to both
// work files.
TEST_F(WavInputTest, MonoFilesGiveTheSameSamplesInBothChannels) {
  struct Case {
    uint16_t tag;
    uint16_t bits;
    const char* bitsText;
  } cases[] = {
      {1, 16, "16bitInt"}, {1, 24, "24bitInt"}, {1, 32, "32bitInt"},
      {1, 64, "64bitInt"}, {3, 32, "32bitFloat"}, {3, 64, "64bitFloat"},
      {0xFFFE, 24, "24bitInt"},
  };
  const std::vector<double> v = {0.5, -0.25, 0.125, -1.0, 0.0, 0.75, -0.5, 0.25, 0.375};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitsText);
    WavSpec spec;
    spec.formatTag = c.tag;
    spec.subFormat = 1;
    spec.channels = 1;
    spec.bits = c.bits;
    const std::string p = WriteWav("mono.wav", spec, EncodeFrames(spec, v, {}));
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(p, source, info));
    EXPECT_EQ(info.bits, c.bitsText);
    EXPECT_EQ(info.size, std::to_string(v.size() * (c.bits / 8)));
    EXPECT_EQ(source.channels, 1u);
    EXPECT_EQ(RowFrames(p), v.size());
    Split s = RunSplit(p, 2);
    ASSERT_TRUE(s.ok) << s.status;
    EXPECT_EQ(s.left, v);
    EXPECT_EQ(s.right, v);
  }
}

// ---------------------------------------------------------------- split

std::vector<uint8_t> RawFrames(int bits, const std::vector<std::pair<uint64_t, uint64_t>>& frames) {
  std::vector<uint8_t> data;
  for (auto& [l, r] : frames) {
    PutLE(data, l, bits / 8);
    PutLE(data, r, bits / 8);
  }
  return data;
}

TEST_F(WavInputTest, SplitScalesIntegersByTheirWidth) {
  struct Case {
    int bits;
    uint64_t raw;
    double expected;
  } cases[] = {
      {16, 0x8000, -1.0},
      {16, 0x7FFF, 0.999969482421875},
      {16, 0x0001, 0.000030517578125},
      {16, 0xFFFF, -0.000030517578125},
      {24, 0x800000, -1.0},
      {24, 0x7FFFFF, 8388607.0 / 8388608.0},
      {24, 0xFFFFFE, -2.0 / 8388608.0},
      {32, 0x40000000, 0.5},
      {32, 0x80000000, -1.0},
      {32, 0xFFFFFFFF, -1.0 / 2147483648.0},
      // 64-bit: sign from the top bit, then division by 2^63.
      {64, 0x8000000000000000ull, -1.0},
      {64, 0xFFFFFFFFFFFFFFFEull, -0x1p-62},
      {64, 0x4000000000000000ull, 0.5},
      {64, 0xC000000000000000ull, -0.5},
      {64, 0x0000000000000001ull, 0x1p-63},
      {64, 0x7FFFFFFFFFFFFFFFull, 1.0},  // 2^63 - 1 rounds to 2^63 as a double
  };
  for (const Case& c : cases) {
    WavSpec spec;
    spec.bits = uint16_t(c.bits);
    // The right channel holds zero, so a swap of channels shows.
    std::string p = WriteWav("i.wav", spec, RawFrames(c.bits, {{c.raw, 0}, {0, c.raw}}));
    Split s = RunSplit(p, 1);
    ASSERT_TRUE(s.ok) << c.bits << " " << c.raw;
    ASSERT_EQ(s.left.size(), 2u);
    ASSERT_EQ(s.right.size(), 2u);
    EXPECT_EQ(s.left[0], c.expected) << c.bits << " " << std::hex << c.raw;
    EXPECT_EQ(s.right[0], 0.0);
    EXPECT_EQ(s.left[1], 0.0);
    EXPECT_EQ(s.right[1], c.expected);
  }
}

TEST_F(WavInputTest, SplitPassesFloatsThroughUnscaled) {
  const std::vector<double> l64 = {0.1, -2.5, 1e300, -0.0, 5e-324};
  const std::vector<double> r64 = {1.0, 3.75, -1e-300, 0.5, -1.0 / 3};
  for (uint16_t tag : {uint16_t(3), uint16_t(0xFFFE)}) {
    WavSpec spec;
    spec.formatTag = tag;
    spec.subFormat = 3;
    spec.bits = 64;
    Split s = RunSplit(WriteWav("d.wav", spec, EncodeFrames(spec, l64, r64)), 1);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.left.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(std::memcmp(&s.left[i], &l64[i], 8), 0) << i;
      EXPECT_EQ(std::memcmp(&s.right[i], &r64[i], 8), 0) << i;
    }

    spec.bits = 32;
    const std::vector<double> l32 = {0.5, -1.25, 3.0, double(1e-40f), double(0.1f)};
    Split t = RunSplit(WriteWav("f.wav", spec, EncodeFrames(spec, l32, r64)), 1);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.left.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(t.left[i], l32[i]) << i;
      EXPECT_EQ(t.right[i], double(float(r64[i]))) << i;
    }
  }
}

TEST_F(WavInputTest, SplitDecodesExtensibleIntegerLikePlainInteger) {
  WavSpec spec;
  spec.formatTag = 0xFFFE;
  spec.subFormat = 1;
  spec.bits = 24;
  spec.validBits = 20;
  Split s = RunSplit(WriteWav("e.wav", spec, RawFrames(24, {{0x800000, 0x400000}})), 1);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.left.size(), 1u);
  EXPECT_EQ(s.left[0], -1.0);
  EXPECT_EQ(s.right[0], 0.5);
}

// The work files hold the frames and nothing else, whatever the ratio:
// the channel runs read on past their end with silence themselves. The
// split reads no coefficient file (before, it led the frames with silence
// to a whole number of high-precision blocks, P = N - F mod N with N =
// (J + 1) x ratio from FIRFilter.dat, and failed without that file).
TEST_F(WavInputTest, SplitWritesExactlyTheFramesAtEveryRatio) {
  struct Case {
    const char* fir;  // FIRFilter.dat's content; nullptr: no file
    uint32_t ratio;
    uint32_t frames;
  } cases[] = {
      {nullptr, 64, 0},     {nullptr, 64, 16384}, {nullptr, 64, 100},
      {nullptr, 2048, 16385}, {nullptr, 1, 3},    {"4\n1\n1\n1\n1\n", 2, 9},
      {"3\n1\nnan\n1\n", 256, 1},
  };
  WavSpec spec;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ratio) + "/" + std::to_string(c.frames) +
                 (c.fir ? " broken FIR file" : " no FIR file"));
    fs::remove(Path(kFirFileName));
    if (c.fir) std::ofstream(Path(kFirFileName)) << c.fir;
    std::vector<double> l(c.frames), r(c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
      l[i] = double(i % 1000 + 1) / 1024;
      r[i] = -l[i];
    }
    Split s = RunSplit(WriteWav("p.wav", spec, EncodeFrames(spec, l, r)), c.ratio);
    ASSERT_TRUE(s.ok) << s.status;
    EXPECT_EQ(s.left, l);
    EXPECT_EQ(s.right, r);
  }
}

// A listed file that lost frames after the probe: before the split
// begins it no longer matches its row; while the split reads it, the read
// comes up short. Either way the split fails with the reason, and no
// silence stands in for the missing part.
TEST_F(WavInputTest, SourceCutAfterTheProbeFailsTheSplit) {
  WavSpec spec;
  const size_t frames = 300000;  // 1.2 MB: more than the source's stream buffer
  std::vector<double> l(frames, 0.25), r(frames, -0.25);
  const std::string p = WriteWav("cut.wav", spec, EncodeFrames(spec, l, r));
  const uint64_t rowFrames = RowFrames(p);
  ASSERT_EQ(rowFrames, frames);

  // Cut before the split begins.
  fs::resize_file(p, 44 + 4 * 1000);
  Split before = RunSplit(p, 1, int64_t(rowFrames));
  EXPECT_EQ(before.status.code, StatusCode::kSourceUnreadable) << before.status;
  EXPECT_EQ(before.status.path, p);
  EXPECT_EQ(before.status.reason, "一覧に加えた後でファイルが変わりました");
  EXPECT_TRUE(before.left.empty());

  // Cut while the split reads it (at its first look at the stop flag).
  WriteWav("cut.wav", spec, EncodeFrames(spec, l, r));
  int calls = 0;
  ctx_.continueHook = [&] {
    if (calls++ == 0) fs::resize_file(p, 44 + 4 * 1000);
    return true;
  };
  Split during = RunSplit(p, 1, int64_t(rowFrames));
  ctx_.continueHook = nullptr;
  EXPECT_EQ(during.status.code, StatusCode::kSourceUnreadable) << during.status;
  EXPECT_EQ(during.status.path, p);
  const std::string prefix = "音声データが途中で終わっています (300000フレーム中";
  EXPECT_EQ(during.status.reason.rfind(prefix, 0), 0u) << during.status.reason;
  // Every value written is one the file held: no zeros stand in.
  ASSERT_LT(during.left.size(), frames);
  for (size_t i = 0; i < during.left.size(); ++i) ASSERT_EQ(during.left[i], 0.25) << i;
}

TEST_F(WavInputTest, SplitOfUnknownDataSizeTakesTheFramesPresent) {
  WavSpec spec;
  spec.bits = 24;
  spec.overrideDataSize = true;
  spec.dataSize = 0xFFFFFFFFu;
  std::vector<double> l(10, 0.25), r(10, -0.75);
  std::vector<uint8_t> data = EncodeFrames(spec, l, r);
  data.resize(data.size() + 4, 0x55);  // part of an eleventh frame
  Split s = RunSplit(WriteWav("pipe.wav", spec, data), 1);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.left.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(s.left[i], 0.25);
    EXPECT_EQ(s.right[i], -0.75);
  }
}

TEST_F(WavInputTest, SplitStopsBeforeTheNextFrameExceptFor32BitFloat) {
  struct Case {
    const char* what;
    uint16_t tag;
    uint16_t bits;
    int allowedChecks;  // MayContinue answers true this many times
    bool ok;
    int checks;         // MayContinue calls expected
    size_t framesWritten;
  } cases[] = {
      {"int 16 stopped at frame 3", 1, 16, 3, false, 4, 3},
      {"int 24 stopped at once", 1, 24, 0, false, 1, 0},
      {"int 32 runs through", 1, 32, 1000, true, 10, 10},
      {"int 64 stopped at frame 9", 1, 64, 9, false, 10, 9},
      {"float 64 stopped at frame 5", 3, 64, 5, false, 6, 5},
      {"float 64 runs through", 3, 64, 1000, true, 10, 10},
      {"float 32 stop after the first check", 3, 32, 1, true, 1, 10},
      {"float 32 stopped before the first frame", 3, 32, 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    WavSpec spec;
    spec.formatTag = c.tag;
    spec.bits = c.bits;
    std::vector<double> l(10, 0.5), r(10, -0.5);
    std::string p = WriteWav("stop.wav", spec, EncodeFrames(spec, l, r));
    int calls = 0;
    ctx_.mayContinue = true;
    ctx_.continueHook = [&] { return calls++ < c.allowedChecks; };
    Split s = RunSplit(p, 1);
    EXPECT_EQ(s.ok, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(s.status.code, StatusCode::kAborted) << c.what;
    }
    EXPECT_EQ(calls, c.checks) << c.what;
    EXPECT_EQ(s.left.size(), c.framesWritten) << c.what;
    EXPECT_EQ(s.right.size(), c.framesWritten) << c.what;
  }
  ctx_.continueHook = nullptr;
}

TEST_F(WavInputTest, SplitFailsOnMissingSourceOrTags) {
  WavSpec spec;
  std::vector<uint8_t> whole = BuildWav(spec, std::vector<uint8_t>(8));
  WriteFileBytes(Path("nodata.wav"), std::vector<uint8_t>(whole.begin(), whole.begin() + 36));
  WriteFileBytes(Path("nofmt.wav"), std::vector<uint8_t>(200, 'a'));
  // A listed file that is gone says why it could not be read; one that is
  // no longer a WAV file is refused as the probe would refuse it.
  const Status absent = RunSplit(Path("absent.wav"), 1).status;
  EXPECT_EQ(absent.code, StatusCode::kSourceUnreadable) << absent;
  EXPECT_EQ(absent.path, Path("absent.wav"));
  EXPECT_FALSE(absent.reason.empty());
  EXPECT_EQ(FirstLine(MessageFor(absent).text), Path("absent.wav") + "を読み込めませんでした");
  for (const char* name : {"nodata.wav", "nofmt.wav"}) {
    const Status s = RunSplit(Path(name), 1).status;
    EXPECT_EQ(s.code, StatusCode::kSourceRefused) << name << ": " << s;
    EXPECT_EQ(s.path, Path(name));
  }
}

TEST_F(WavInputTest, SplitReportsAWorkFileThatCannotBeWritten) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  WavSpec spec;
  std::vector<double> l(100, 0.5), r(100, -0.5);
  std::string p = WriteWav("s.wav", spec, EncodeFrames(spec, l, r));
  std::string ok = Path("ok_tmpR0");
  for (int fullSide : {0, 1}) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    std::FILE* good = std::fopen(ok.c_str(), "wb");
    ASSERT_TRUE(full && good);
    const Status result = fullSide == 0 ? SplitChannels(ctx_, p, full, good, 1, 100)
                                        : SplitChannels(ctx_, p, good, full, 1, 100);
    EXPECT_EQ(result.code, StatusCode::kWriteFailed) << fullSide;
    EXPECT_EQ(result.reason, "ディスクの空き容量が足りません") << fullSide;
    std::fclose(full);
    std::fclose(good);
  }
}

// A NaN or an infinity reaching the modulators ruins the rest of the
// channel (a NaN turned a low-precision channel into full-scale DC): the
// split refuses the file at the first one, naming its time and channel.
TEST_F(WavInputTest, SplitRefusesNotFiniteSamplesNamingTheFirst) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    uint16_t bits;
    uint16_t channels;
    uint32_t rate;
    size_t frame;
    int channel;
    double value;
    const char* reason;
  } cases[] = {
      {"NaN, 32-bit, left", 32, 2, 48000, 12000, 0, nan,
       "0.250000 秒の位置 (左チャンネル) に数でない値があります"},
      {"NaN, 64-bit, right", 64, 2, 44100, 3, 1, nan,
       "0.000068 秒の位置 (右チャンネル) に数でない値があります"},
      {"+inf, 64-bit, left", 64, 2, 96000, 96000, 0, inf,
       "1.000000 秒の位置 (左チャンネル) に無限大の値があります"},
      {"-inf, 32-bit, right", 32, 2, 48000, 36000, 1, -inf,
       "0.750000 秒の位置 (右チャンネル) に無限大の値があります"},
      {"NaN in the first frame", 32, 2, 44100, 0, 0, nan,
       "0.000000 秒の位置 (左チャンネル) に数でない値があります"},
      {"NaN, mono", 32, 1, 192000, 48000, 0, nan, "0.250000 秒の位置に数でない値があります"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSpec spec;
    spec.formatTag = 3;
    spec.bits = c.bits;
    spec.channels = c.channels;
    spec.rate = c.rate;
    const size_t frames = c.frame + 20;
    std::vector<double> l(frames, 0.5), r(frames, -0.5);
    (c.channel == 0 ? l : r)[c.frame] = c.value;
    // A later one in the other channel is not the first.
    (c.channel == 0 ? r : l)[c.frame + 5] = nan;
    const std::string p = WriteWav("nan.wav", spec, EncodeFrames(spec, l, r));
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(p, source, info));  // the probe reads no samples
    Split s = RunSplit(p, 1);
    EXPECT_EQ(s.status.code, StatusCode::kSourceUnreadable) << s.status;
    EXPECT_EQ(s.status.path, p);
    EXPECT_EQ(s.status.reason, c.reason);
    EXPECT_EQ(FirstLine(MessageFor(s.status).text), p + "を読み込めませんでした");
  }
}

// Opening a FIFO for reading waits for a writer: a FIFO put in a listed
// file's place, or named .wav, would hang the batch for good. Both
// operations refuse it (and a device) without opening it. Each call runs
// beside a guard that, should it block, opens the FIFO's other end to
// release it and fails the test.
TEST_F(WavInputTest, NotRegularSourcesAreRefusedWithoutBlocking) {
  WavSpec spec;
  const std::string listed = WriteWav("song.wav", spec, EncodeFrames(spec, {0.5}, {0.5}));
  const uint64_t rowFrames = RowFrames(listed);
  ASSERT_EQ(rowFrames, 1u);
  fs::remove(listed);
  ASSERT_EQ(mkfifo(listed.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", Path("null.wav"));

  auto guarded = [&](const std::string& path, auto call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // A writer that comes and goes: the blocked open returns, and every
      // read after it finds the end of the file.
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      result.wait();
      ADD_FAILURE() << path << " blocked";
    }
    return result.get();
  };
  for (const std::string& path : {listed, Path("null.wav")}) {
    SCOPED_TRACE(path);
    const Status probed = guarded(path, [&] {
      SourceInfo info;
      return ProbeWav(path, info);
    });
    EXPECT_EQ(probed.code, StatusCode::kSourceRefused);
    EXPECT_EQ(probed.reason, "通常のファイルではありません");
    const Split split = guarded(path, [&] { return RunSplit(path, 1, int64_t(rowFrames)); });
    EXPECT_EQ(split.status.code, StatusCode::kSourceRefused) << split.status;
    EXPECT_EQ(split.status.path, path);
    EXPECT_EQ(split.status.reason, "通常のファイルではありません");
    EXPECT_TRUE(split.left.empty());
  }
}

// Through a whole job: a source cut after it was listed, or holding a NaN,
// fails in the split with the reason, and leaves no file behind.
TEST_F(WavInputTest, JobOfACutOrNotFiniteSourceLeavesNothing) {
  struct Case {
    const char* what;
    bool cut;  // else a NaN
    std::string reason;
  } cases[] = {
      {"cut after the probe", true, "一覧に加えた後でファイルが変わりました"},
      {"a NaN sample", false, "0.500000 秒の位置 (右チャンネル) に数でない値があります"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WavSpec spec;
    spec.formatTag = 3;
    spec.bits = 32;
    std::vector<double> l(44100, 0.25), r(44100, -0.25);
    if (!c.cut) r[22050] = std::numeric_limits<double>::quiet_NaN();
    const std::string p = WriteWav("job.wav", spec, EncodeFrames(spec, l, r));
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(p, source, info));
    if (c.cut) fs::resize_file(p, fs::file_size(p) - 8 * 100);

    FakeContext ctx;
    ctx.rate = DsdRate::kDsd16;
    ctx.precision = Precision::kLow;
    ctx.coefficientFolder = TOLVANE_TEST_DATA_DIR "/coeffs";
    const std::string out = Path("out");
    ctx.outputFolder = out;
    ctx.SetRow(0, source);
    KeptFiles kept;
    ConversionJob job(kept);
    const Status s = job.Run(ctx, ctx.Spec(0));
    EXPECT_EQ(s.code, StatusCode::kSourceUnreadable) << s;
    EXPECT_EQ(s.step, Step::kSplit);
    EXPECT_EQ(s.path, p);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_FALSE(job.WorkFilesMade().empty());  // the split had its files
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (!e.is_directory()) left.push_back(e.path());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(ctx.tells.empty());
  }
}

// ------------------------------------------------- files written by ffmpeg

uint32_t LoadLE32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

struct FfmpegCase {
  const char* file;
  uint32_t rate;
  const char* codec;
  bool toPipe;
  const char* bitsText;
  uint32_t sampleBytes;
  bool hasList;  // check that the chunk the test relies on is there
  int channels = 2;
  const char* comment = nullptr;  // -metadata comment=...
};

TEST_F(WavInputTest, FilesWrittenByFfmpegAreProbedAndSplit) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const FfmpegCase cases[] = {
      {"s16.wav", 44100, "pcm_s16le", false, "16bitInt", 2, true},
      {"s24.wav", 96000, "pcm_s24le", false, "24bitInt", 3, false},
      {"s32.wav", 192000, "pcm_s32le", false, "32bitInt", 4, false},
      {"f32.wav", 48000, "pcm_f32le", false, "32bitFloat", 4, false},
      {"f64.wav", 88200, "pcm_f64le", false, "64bitFloat", 8, false},
      {"pipe24.wav", 96000, "pcm_s24le", true, "24bitInt", 3, false},
      {"mono16.wav", 44100, "pcm_s16le", false, "16bitInt", 2, true, 1},
      {"mono_f32.wav", 48000, "pcm_f32le", false, "32bitFloat", 4, false, 1},
      // The comment lands in a LIST chunk between fmt and data.
      {"comment.wav", 44100, "pcm_s16le", false, "16bitInt", 2, true, 2,
       "made with -metadata comment=... and no data"},
  };
  for (const FfmpegCase& c : cases) {
    SCOPED_TRACE(c.file);
    std::string p = Path(c.file);
    // A tenth of a second: rate / 10 frames.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                      "\"sine=frequency=997:sample_rate=" + std::to_string(c.rate) +
                      ":duration=0.1\" -ac " + std::to_string(c.channels) + " -c:a " + c.codec +
                      (c.comment ? std::string(" -metadata comment='") + c.comment + "'" : "") +
                      (c.toPipe ? " -f wav - > '" + p + "'" : " '" + p + "'");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 44u);
    uint16_t tag = uint16_t(uint8_t(bytes[20]) | uint8_t(bytes[21]) << 8);
    // The cases are only worth their name while ffmpeg writes them this way.
    if (c.sampleBytes > 2) {
      EXPECT_EQ(tag, 0xFFFE);
    }
    if (c.hasList) {
      EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("LIST"), std::string::npos);
    }
    if (c.comment) {
      // The comment's "data" comes before the data chunk's.
      const std::string all(bytes.begin(), bytes.end());
      const size_t list = all.find("LIST");
      ASSERT_NE(list, std::string::npos);
      const size_t first = all.find("data", list);
      ASSERT_NE(first, std::string::npos);
      EXPECT_NE(all.find("data", first + 4), std::string::npos);
      EXPECT_LT(first, list + 8 + LoadLE32(&bytes[list + 4]));
    }
    if (c.toPipe) {
      EXPECT_EQ(std::memcmp(&bytes[4], "\xFF\xFF\xFF\xFF", 4), 0);
    }

    const uint32_t frames = c.rate / 10;
    SourceInfo source;
    WavInfo info;
    ASSERT_TRUE(ProbeRow(p, source, info));
    EXPECT_EQ(info.name, std::string(c.file, std::strlen(c.file) - 4));
    EXPECT_EQ(info.rate, std::to_string(c.rate));
    EXPECT_EQ(info.bits, c.bitsText);
    EXPECT_EQ(info.path, p);
    EXPECT_EQ(info.size, std::to_string(frames * c.channels * c.sampleBytes));

    Split s = RunSplit(p, 1);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.left.size(), frames);
    ASSERT_EQ(s.right.size(), frames);
    // ffmpeg's sine source has amplitude 1/8; spreading the mono tone over
    // two channels lowers it by 3 dB on each.
    const double amplitude = c.channels == 1 ? 0.125 : 0.125 / std::sqrt(2.0);
    double peak = 0, worst = 0;
    for (size_t i = 0; i < frames; ++i) {
      double x = s.left[i];
      ASSERT_EQ(x, s.right[i]) << i;
      peak = std::max(peak, std::fabs(x));
      double ideal = amplitude * std::sin(2 * M_PI * 997.0 * double(i) / c.rate);
      worst = std::max(worst, std::fabs(x - ideal));
    }
    EXPECT_NEAR(peak, amplitude, 0.001);
    EXPECT_LT(worst, 2e-4);
  }
}

}  // namespace
}  // namespace tolvane
