// DSD sources: the probe of DSF and DSDIFF headers (rates, lengths,
// refusals), and the decimation of their 1-bit streams with the shipped
// filters: scale (50 % modulation is full scale), no delay, lengths, the
// same samples from a DSF and a DSDIFF of one stream, tags.
#include "engine/sources/dsd_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/sources/source_input.h"
#include "engine/sources/tags.h"
#include "support/temp_dir_test.h"
#include "tools/dsdiff_test_file.h"
#include "tools/dsf_test_file.h"

namespace tolvane {
namespace {

using testing::BuildDsdiff;
using testing::BuildDsf;
using testing::DsdiffOffsets;
using testing::DsfOffsets;
using testing::PutBE;
using testing::PutId;
using testing::SecondOrderDeltaSigma;
using testing::WriteBytes;

std::vector<double> ShippedTaps(uint32_t multiple) {
  FirTaps taps;
  const std::string path =
      std::string(TOLVANE_SOURCE_DIR) + "/coefficients/" + DsdDecimatorFileName(multiple);
  const Status loaded = LoadFirTaps(path, taps);
  EXPECT_TRUE(loaded.ok()) << path << ": " << loaded.reason;
  return taps.h;
}

struct Decoded {
  Status status;
  std::vector<double> left, right;
};

Decoded Decode(const std::string& path, const SourceInfo& info, uint32_t multiple) {
  Decoded d;
  d.status = DecodeDsdFile(path, info.sampleRate, info.frames, ShippedTaps(multiple),
                           [&](const double* l, const double* r, std::size_t n) {
                             d.left.insert(d.left.end(), l, l + n);
                             d.right.insert(d.right.end(), r, r + n);
                             return true;
                           },
                           [] { return true; });
  return d;
}

class DsdInput : public testing::TempDirTest {};

// Every DSD rate of both families is admitted with the PCM it decimates to;
// the others, DST, more than two channels and other files are refused.
TEST_F(DsdInput, ProbeGivesTheDecimatedPcmOrTheReason) {
  const std::vector<std::vector<double>> two(2, std::vector<double>(8 * 4096, 1.0));
  for (uint32_t base : {2822400u, 3072000u}) {
    for (uint32_t k : {1u, 2u, 4u, 8u}) {
      SCOPED_TRACE(base * k);
      WriteBytes(Path("a.dff"), BuildDsdiff(base * k, two));
      WriteBytes(Path("a.DSF"), BuildDsf(base * k, two));
      for (const char* name : {"a.dff", "a.DSF"}) {
        SourceInfo info;
        ASSERT_TRUE(ProbeSource(Path(name), info)) << name;
        EXPECT_EQ(info.sampleRate, base == 2822400u ? 352800u : 384000u);
        EXPECT_EQ(info.format, SampleFormat::kFloat64);
        EXPECT_EQ(info.channels, 2u);
        EXPECT_EQ(info.frames, 8u * 4096 / (8 * k));
        EXPECT_EQ(info.dsdRate, base * k);
        EXPECT_EQ(info.kind, name[2] == 'd' ? SourceKind::kDsdiff : SourceKind::kDsf);
        EXPECT_EQ(info.name, "a");
        const WavInfo row = ListRowTexts(info);
        EXPECT_EQ(row.rate, base == 2822400u ? "352800" : "384000");
        EXPECT_EQ(row.bits, "64bitFloat");
        EXPECT_EQ(row.size, std::to_string(8 * 4096 / (8 * k) * 16));
      }
    }
  }
  struct Refusal {
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  std::vector<uint8_t> dst = BuildDsdiff(2822400, two);
  std::copy_n("DST ", 4, dst.begin() + DsdiffOffsets::kCmprType);
  std::vector<uint8_t> cut = BuildDsdiff(2822400, two);
  cut.resize(cut.size() - 100);
  std::vector<uint8_t> cutDsf = BuildDsf(2822400, two);
  cutDsf.resize(cutDsf.size() - 5000);
  const std::vector<std::vector<double>> three(3, std::vector<double>(4096, 1.0));
  const Refusal refusals[] = {
      {dst, "DST圧縮のDSDIFFには対応していません"},
      {BuildDsdiff(1411200, two), "対応していないDSDのサンプリングレートです (1411200 Hz)"},
      {BuildDsdiff(2822400, three), "チャンネル数が3です"},
      {cut, "音声データが途中で終わっています (8192バイト中8092バイト)"},
      {cutDsf, "音声データが途中で終わっています"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "DSFまたはDSDIFFファイルではありません"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.reason);
    WriteBytes(Path("bad.dff"), r.bytes);
    SourceInfo info;
    const Status st = ProbeDsdFile(Path("bad.dff"), info);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.reason.find(r.reason), std::string::npos) << st.reason;
  }
}

// All bits set is +2 (twice full scale), none -2. Near the ends, where the
// filter reaches past the stream, an output is 2 x the sum of the taps on
// bits inside it, with the centre tap on the output's own bit: no delay,
// bits outside count as 0. Mono gives both channels.
TEST_F(DsdInput, ScaleLengthAndAlignment) {
  for (uint32_t k : {1u, 2u, 8u}) {
    SCOPED_TRACE(k);
    const std::size_t bits = 8 * 8192 * k + 8 * 3;  // not a whole number of blocks
    WriteBytes(Path("dc.dff"), BuildDsdiff(2822400 * k, {std::vector<double>(bits, 1.0),
                                                          std::vector<double>(bits, -1.0)}));
    WriteBytes(Path("mono.dsf"), BuildDsf(2822400 * k, {std::vector<double>(bits, 1.0)}));
    for (const char* name : {"dc.dff", "mono.dsf"}) {
      SCOPED_TRACE(name);
      SourceInfo info;
      ASSERT_TRUE(ProbeSource(Path(name), info));
      const Decoded d = Decode(Path(name), info, 64 * k);
      ASSERT_TRUE(d.status.ok()) << d.status.reason;
      const std::size_t frames = bits / (8 * k);
      ASSERT_EQ(d.left.size(), frames);
      const bool mono = std::string(name) == "mono.dsf";
      const std::vector<double> h = ShippedTaps(64 * k);
      const std::size_t centre = (h.size() - 1) / 2;
      auto inside = [&](std::size_t m) {
        double sum = 0;
        for (std::size_t j = 0; j < h.size(); ++j) {
          const long long bit = (long long)(m * 8 * k + centre) - (long long)j;
          if (bit >= 0 && bit < (long long)bits) sum += h[j];
        }
        return 2.0 * sum;
      };
      for (std::size_t m : {std::size_t(0), std::size_t(1), std::size_t(37), frames - 2, frames - 1})
        EXPECT_NEAR(d.left[m], inside(m), 1e-12) << m;
      EXPECT_NEAR(d.left[frames / 2], 2.0, 1e-12);
      EXPECT_NEAR(d.right[frames / 2], mono ? 2.0 : -2.0, 1e-12);
      EXPECT_NEAR(d.right[0], mono ? d.left[0] : -d.left[0], 1e-12);
    }
  }
}

// A tone modulated at DSD64 and DSD128 decodes to twice the modulator's
// input at the same instants (no delay, no gain error), and a DSF and a
// DSDIFF of one stream decode to the same doubles.
TEST_F(DsdInput, ToneDecodesToTwiceTheModulatorsInput) {
  for (uint32_t k : {1u, 2u}) {
    SCOPED_TRACE(k);
    const uint32_t rate = 2822400 * k;
    const std::size_t bits = rate / 10;  // 0.1 s
    std::vector<double> u(bits);
    for (std::size_t i = 0; i < bits; ++i)
      u[i] = 0.25 * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate);
    const std::vector<double> stream = SecondOrderDeltaSigma(u);
    WriteBytes(Path("t.dff"), BuildDsdiff(rate, {stream, stream}));
    WriteBytes(Path("t.dsf"), BuildDsf(rate, {stream, stream}));
    SourceInfo info;
    ASSERT_TRUE(ProbeSource(Path("t.dff"), info));
    const Decoded a = Decode(Path("t.dff"), info, 64 * k);
    const Decoded b = Decode(Path("t.dsf"), info, 64 * k);
    ASSERT_TRUE(a.status.ok()) << a.status.reason;
    ASSERT_TRUE(b.status.ok()) << b.status.reason;
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.left, a.right);
    double worst = 0;
    for (std::size_t m = 1000; m + 1000 < a.left.size(); ++m)
      worst = std::max(worst, std::fabs(a.left[m] - 2.0 * u[m * 8 * k]));
    EXPECT_LT(worst, 2e-3);  // the second-order loop's in-band noise
  }
}

// The decimated doubles of a fixed bit stream (an integer generator, no
// library maths), pinned: the taps, their order of addition and the
// alignment must not move without the pin being changed on purpose.
TEST_F(DsdInput, DecimatedSamplesArePinned) {
  const std::size_t bits = 8 * 4096 * 3;
  std::vector<double> l(bits), r(bits);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < bits; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    l[i] = (state >> 63) ? 1.0 : -1.0;
    r[i] = (state >> 62) & 1 ? 1.0 : -1.0;
  }
  WriteBytes(Path("p.dff"), BuildDsdiff(2822400, {l, r}));
  SourceInfo info;
  ASSERT_TRUE(ProbeSource(Path("p.dff"), info));
  const Decoded d = Decode(Path("p.dff"), info, 64);
  ASSERT_TRUE(d.status.ok()) << d.status.reason;
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over both channels' doubles
  for (const std::vector<double>* channel : {&d.left, &d.right})
    for (double v : *channel) {
      unsigned char b[8];
      std::memcpy(b, &v, 8);
      for (unsigned char c : b) hash = (hash ^ c) * 0x100000001b3ull;
    }
  EXPECT_EQ(d.left.size(), bits / 8);
  EXPECT_EQ(hash, 2635691070032047337ull) << hash;
}

// A file changed after its probe, or decoded with the filter of another
// rate's length, fails instead of giving other samples.
TEST_F(DsdInput, ChangedFileFails) {
  const std::vector<std::vector<double>> two(2, std::vector<double>(8 * 4096, 1.0));
  WriteBytes(Path("a.dff"), BuildDsdiff(2822400, two));
  SourceInfo info;
  ASSERT_TRUE(ProbeSource(Path("a.dff"), info));
  WriteBytes(Path("a.dff"), BuildDsdiff(5644800, two));
  const Decoded d = Decode(Path("a.dff"), info, 64);
  EXPECT_EQ(d.status.code, StatusCode::kSourceUnreadable);
  EXPECT_EQ(d.status.reason, "一覧に加えた後でファイルが変わりました");
  EXPECT_TRUE(d.left.empty());
}

// The ID3v2 tag of a DSF and a DSDIFF "ID3 " chunk are read; a DSDIFF's
// DIIN title and artist fill what its tag lacks.
TEST_F(DsdInput, TagsFromId3AndDiin) {
  TrackTags source;
  source.title = "曲名";
  source.album = "Album";
  source.track = "2/9";
  source.coverMimeType = "image/png";
  source.cover = {0x89, 'P', 'N', 'G', 1, 2, 3};
  const std::vector<uint8_t> id3 = RenderId3v2(source);
  const std::vector<std::vector<double>> two(2, std::vector<double>(8 * 16, 1.0));
  WriteBytes(Path("t.dsf"), BuildDsf(2822400, two, id3));

  std::vector<uint8_t> dff = BuildDsdiff(2822400, two);
  auto chunk = [&](const char* id, const std::vector<uint8_t>& body) {
    PutId(dff, id);
    PutBE(dff, body.size(), 8);
    dff.insert(dff.end(), body.begin(), body.end());
    if (body.size() & 1) dff.push_back(0);
  };
  auto text = [](const std::string& s) {
    std::vector<uint8_t> b;
    PutBE(b, s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  std::vector<uint8_t> diin;
  for (auto [id, value] : {std::pair{"DITI", std::string("DIIN title")},
                           std::pair{"DIAR", std::string("DIIN artist")}}) {
    PutId(diin, id);
    const std::vector<uint8_t> body = text(value);
    PutBE(diin, body.size(), 8);
    diin.insert(diin.end(), body.begin(), body.end());
    if (body.size() & 1) diin.push_back(0);
  }
  chunk("DIIN", diin);
  chunk("ID3 ", id3);
  const uint64_t form = dff.size() - 12;
  for (int i = 0; i < 8; ++i) dff[4 + std::size_t(i)] = uint8_t(form >> (56 - 8 * i));
  WriteBytes(Path("t.dff"), dff);

  const TrackTags dsf = ReadTags(Path("t.dsf"));
  EXPECT_EQ(dsf.title, "曲名");
  EXPECT_EQ(dsf.album, "Album");
  EXPECT_EQ(dsf.track, "2/9");
  EXPECT_EQ(dsf.cover, source.cover);
  const TrackTags dsdiff = ReadTags(Path("t.dff"));
  EXPECT_EQ(dsdiff.title, "曲名");   // the ID3 tag wins
  EXPECT_EQ(dsdiff.artist, "DIIN artist");  // DIIN fills the gap
  EXPECT_EQ(dsdiff.cover, source.cover);
  SourceInfo info;
  EXPECT_TRUE(ProbeSource(Path("t.dff"), info));  // the chunks after the data are walked
}

// A FIFO named like a DSD or an FFmpeg-read source is refused before it is
// opened (the open would wait for a writer for ever).
TEST_F(DsdInput, FifoIsRefusedWithoutBlocking) {
  for (const char* name : {"pipe.dsf", "pipe.dff", "pipe.m4a", "pipe.wv"}) {
    ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0) << name;
    SourceInfo info;
    const Status st = ProbeSource(Path(name), info);
    EXPECT_FALSE(st) << name;
    EXPECT_NE(st.reason.find("通常のファイルではありません"), std::string::npos) << name << st.reason;
  }
}

// The notes a driver shows, in either language: lossy, and a DSD source at
// its own rate.
TEST(SourceNotes, LossyAndRemodulation) {
  auto rendered = [](const std::vector<Text>& notes, Language language) {
    std::vector<std::string> out;
    for (const Text& t : notes) out.push_back(t.In(language));
    return out;
  };
  SourceInfo info;
  info.sampleRate = 352800;
  info.dsdRate = 2822400;
  EXPECT_EQ(rendered(SourceNotes(info, DsdRate(2)), Language::kJapanese),
            std::vector<std::string>{"入力と同じDSDレートへの再変調です"});
  EXPECT_EQ(rendered(SourceNotes(info, DsdRate(2)), Language::kEnglish),
            std::vector<std::string>{"Re-modulation to the source's own DSD rate"});
  EXPECT_TRUE(SourceNotes(info, DsdRate(4)).empty());
  info.sampleRate = 384000;
  info.dsdRate = 3072000 * 2;
  EXPECT_EQ(SourceNotes(info, DsdRate(3)).size(), 1u);
  SourceInfo aac;
  aac.sampleRate = 44100;
  aac.lossy = true;
  EXPECT_EQ(rendered(SourceNotes(aac, DsdRate(2)), Language::kJapanese),
            std::vector<std::string>{"非可逆圧縮の音源です"});
}

}  // namespace
}  // namespace tolvane
