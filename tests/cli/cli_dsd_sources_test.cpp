// DSD files as sources: a DSD64 file made here from a -6 dBFS 997 Hz tone,
// re-modulated to DSD256 and to DSD64 in one command each, measured with
// tolvane-analyze (the shipped coefficient set, high precision): the tone
// keeps its level within 0.01 dB, the in-band SNR stays within 1 dB of the
// DSD64 file's own, the noise above 50 kHz is the output's own, lengths are
// kept, a DSF and a DSDIFF of one stream give the same output, tags carry
// over, and a cut or DST-compressed file fails with its reason.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cli/cli_analyze_support.h"
#include "cli/cli_test_support.h"
#include "support/mutagen_reader.h"
#include "support/wav_builder.h"

namespace tolvane::clitest {
namespace {

using testing::WavSpec;
using testing::WriteSineWav;

const std::string kShipped = TOLVANE_SHIPPED_COEFFS;

struct Measure {
  double level = NAN, snr = NAN, above50k = NAN;
  uint64_t samples = 0;
};

// tolvane-analyze FILE --freq 997, channel 1.
Measure MeasureTone(const fs::path& dsd) {
  ProcessResult r =
      RunProcess({TOLVANE_ANALYZE_BINARY, dsd.string(), "--freq", "997"}, dsd.parent_path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The first channel's block: "  key:   value unit" lines.
  auto first = [&](const std::string& key) {
    const std::size_t at = r.out.find("  " + key + ":");
    return at == std::string::npos ? NAN : std::strtod(r.out.c_str() + at + key.size() + 3, nullptr);
  };
  Measure m;
  m.level = first("tone level");
  m.snr = first("SNR (THD+N)");
  m.above50k = first("density 50k-100k Hz");
  const DsdBits bits = ReadDsdBits(dsd);
  EXPECT_TRUE(bits.ok) << bits.error;
  m.samples = bits.info.samplesPerChannel;
  return m;
}

class CliDsdSources : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  fs::path P(const std::string& name) const { return dir_ / name; }
  void Convert(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-y", "-c", kShipped};
    all.insert(all.end(), args.begin(), args.end());
    ProcessResult r = RunCli(all, dir_.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  TempDir dir_;
};

TEST_F(CliDsdSources, RemodulationKeepsLevelAndSnr) {
  // 1.75 s: the analysis skips 0.1 s and takes 2^22 samples at DSD64.
  WavSpec spec;
  spec.formatTag = 3;
  spec.bits = 64;
  WriteSineWav(P("tone.wav"), spec, 997.0, std::pow(10.0, -6.0 / 20.0), 77175);
  Convert({"-r", "DSD64", "-o", P("dsd64"), P("tone.wav")});
  Convert({"-r", "DSD64", "-f", "dsf", "-o", P("dsd64"), P("tone.wav")});
  // One command: DSD64 in, DSD256 out (from the DSDIFF and from the DSF).
  Convert({"-r", "DSD256", "-o", P("re256"), P("dsd64/tone_DSD64.dff")});
  Convert({"-r", "DSD64", "-o", P("re64"), P("dsd64/tone_DSD64.dff")});
  Convert({"-r", "DSD64", "-o", P("re64f"), P("dsd64/tone_DSD64.dsf")});

  const Measure source = MeasureTone(P("dsd64/tone_DSD64.dff"));
  const Measure re256 = MeasureTone(P("re256/tone_DSD64_DSD256.dff"));
  const Measure re64 = MeasureTone(P("re64/tone_DSD64_DSD64.dff"));
  EXPECT_NEAR(source.level, -6.0, 0.01);
  EXPECT_NEAR(re256.level, source.level, 0.01);
  EXPECT_NEAR(re64.level, source.level, 0.01);
  // The source's noise sets the SNR, not the second modulator.
  EXPECT_NEAR(re256.snr, source.snr, 1.0);
  EXPECT_GT(source.snr, 120.0);
  // Twice DSD64's noise in band: 3 dB less, no worse.
  EXPECT_NEAR(re64.snr, source.snr - 3.0, 1.0);
  // Above 50 kHz, what DSD256 itself puts there (-127.4 dB/Hz made from
  // the WAV): the source's shaped noise (-67.6 dB/Hz) is gone.
  EXPECT_LT(re256.above50k, -125.0);
  EXPECT_GT(source.above50k, -75.0);
  EXPECT_EQ(re256.samples, 4 * source.samples);
  EXPECT_EQ(re64.samples, source.samples);
  EXPECT_EQ(ReadBytes(P("re64/tone_DSD64_DSD64.dff")), ReadBytes(P("re64f/tone_DSD64_DSD64.dff")));
  // The same rate out as in is a re-modulation, and -v says so; another
  // rate is not.
  ProcessResult same = RunCli({"-v", "-y", "-c", kShipped, "-r", "DSD64", "-o", P("note"),
                               P("dsd64/tone_DSD64.dsf")},
                              dir_.path());
  ASSERT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(Count(same.err, "注: 入力と同じDSDレートへの再変調です"), 1) << same.err;
  ProcessResult other = RunCli({"-v", "-y", "-c", kShipped, "-r", "DSD16", "-o", P("note"),
                                P("dsd64/tone_DSD64.dsf")},
                               dir_.path());
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(Count(other.err, "注: "), 0) << other.err;
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

// A DSF's ID3 tag carries over into the DSDIFF made from it.
TEST_F(CliDsdSources, TagsCarryOver) {
  const std::string ffmpeg = FindProgram("ffmpeg");
  if (ffmpeg.empty() || testing::MutagenPython().empty()) GTEST_SKIP() << "ffmpeg or mutagen missing";
  WriteSineWav(P("t.wav"), WavSpec(), 997.0, 0.5, 4410);
  ProcessResult made = RunProcess({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", P("t.wav"),
                                   "-metadata", "title=再変調", "-metadata", "album=DSD", P("t.flac")},
                                  dir_.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Convert({"-r", "DSD64", "-f", "dsf", "-o", P("a"), P("t.flac")});
  Convert({"-r", "DSD128", "-o", P("b"), P("a/t_DSD64.dsf")});
  std::multimap<std::string, std::string> tags;
  ASSERT_TRUE(testing::MutagenDump(dir_.path(), "dff", P("b/t_DSD64_DSD128.dff"), tags));
  EXPECT_EQ(testing::One(tags, "TIT2"), "再変調");
  EXPECT_EQ(testing::One(tags, "TALB"), "DSD");
}

// A cut DSF and a DSDIFF marked DST fail with their reasons, and leave
// nothing behind.
TEST_F(CliDsdSources, CutAndDstFilesFail) {
  WriteSineWav(P("t.wav"), WavSpec(), 997.0, 0.5, 44100);
  Convert({"-r", "DSD64", "-f", "dsf", "-o", P("a"), P("t.wav")});
  Convert({"-r", "DSD64", "-o", P("a"), P("t.wav")});
  std::vector<uint8_t> dsf = ReadBytes(P("a/t_DSD64.dsf"));
  dsf.resize(dsf.size() / 2);
  testing::WriteFileBytes(P("cut.dsf"), dsf);
  std::vector<uint8_t> dff = ReadBytes(P("a/t_DSD64.dff"));
  ASSERT_GT(dff.size(), 200u);
  ASSERT_EQ(std::string(dff.begin() + 98, dff.begin() + 102), "DSD ");  // CMPR type
  std::copy_n("DST ", 4, dff.begin() + 98);
  testing::WriteFileBytes(P("dst.dff"), dff);
  ProcessResult r = RunCli({"-y", "-c", kShipped, "-o", P("out"), P("cut.dsf"), P("dst.dff")},
                           dir_.path());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("音声データが途中で終わっています"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("DST圧縮のDSDIFFには対応していません"), std::string::npos) << r.err;
  EXPECT_TRUE(!fs::exists(P("out")) || FileNames(P("out")).empty());
  EXPECT_TRUE(WorkFilesBelow(dir_.path()).empty());
}

}  // namespace
}  // namespace tolvane::clitest
