// The analyser's reference for limited files, against the engine with the
// shipped set: a source beyond the DSD64 design's limit, converted at high
// precision, measures clean against the source as the modulator clips it,
// with its limited events counted, while a few flipped bits in the stream
// still show as one click.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/conversion_job.h"
#include "engine/common/fftw_setup.h"
#include "engine/sources/wav_input.h"
#include "engine/job/work_files.h"
#include "support/fake_context.h"
#include "support/wav_builder.h"
#include "tools/alignment.h"
#include "tools/clip_reference.h"
#include "tools/dsd_decoder.h"
#include "tools/dsdiff_reader.h"

namespace {

namespace fs = std::filesystem;
namespace an = tolvane::analysis;

// Reasons as the tests compare them.
std::string En(const tolvane::Text& t) { return t.In(tolvane::Language::kEnglish); }

const std::string kCoefficients = TOLVANE_COEFFICIENTS_DIR;
constexpr double kSourceRate = 44100.0;
constexpr unsigned kRatio = 64;

// Pink noise (Kellet's three-pole approximation of 1/f) hard-clipped at
// +-1.0 (0 dBFS sample peaks): its peaks between samples pass
// the design's limit (0.57 of 0.5 = +1.1 dBFS) many times a second.
std::vector<double> ClippedPink(double seconds) {
  std::mt19937_64 rng(20270103);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<double> v(size_t(seconds * kSourceRate));
  double b0 = 0, b1 = 0, b2 = 0;
  for (double& s : v) {
    const double w = white(rng);
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    s = std::clamp(0.18 * (b0 + b1 + b2 + w * 0.1848), -1.0, 1.0);
  }
  return v;
}

// The stream of a mono programme at DSD64 with the shipped set: the left
// channel's bits, packed as the file holds them.
std::vector<uint8_t> ConvertToBits(const std::vector<double>& samples,
                                   tolvane::Precision precision = tolvane::Precision::kHigh) {
  tolvane::InitFftw();
  const fs::path dir = fs::temp_directory_path() / ("tolvane_clipref_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tolvane::testing::WavSpec spec;
  spec.formatTag = 3;
  spec.bits = 64;
  const fs::path wav = dir / "prog.wav";
  auto bytes = tolvane::testing::BuildWav(spec, tolvane::testing::EncodeFrames(spec, samples, samples));
  std::ofstream(wav, std::ios::binary).write((const char*)bytes.data(), bytes.size());
  tolvane::SourceInfo info;
  EXPECT_TRUE(tolvane::ProbeWav(wav.string(), info));
  tolvane::testing::FakeContext ctx;
  ctx.rate = tolvane::DsdRate(2);  // DSD64
  ctx.precision = precision;
  ctx.outputFolder = dir.string();
  ctx.coefficientFolder = kCoefficients;
  ctx.SetRow(0, info);
  tolvane::KeptFiles kept;
  std::vector<uint8_t> packed;
  if (const tolvane::Status s = tolvane::ConversionJob(kept).Run(ctx, ctx.Spec(0)); !s) {
    ADD_FAILURE() << s;
  } else {
    tolvane::Text error;
    auto src = an::OpenFileSource((dir / "prog_DSD64.dff").string(), error);
    an::DsdiffInfo di;
    std::vector<double> pm1;
    EXPECT_TRUE(src && an::ParseDsdiff(*src, di, error) &&
                an::DecodeChannel(*src, di, 0, 0, di.SamplesPerChannel(), pm1, error))
        << En(error);
    packed.assign((pm1.size() + 7) / 8, 0);
    for (size_t i = 0; i < pm1.size(); ++i)
      if (pm1[i] > 0) packed[i / 8] |= uint8_t(0x80 >> (i % 8));
  }
  fs::remove_all(dir);
  return packed;
}

std::vector<double> Decode(const std::vector<uint8_t>& bits) {
  an::DsdDecoder d(kSourceRate * kRatio, kRatio, uint64_t(bits.size()) * 8);
  d.Push(bits.data(), bits.size());
  d.Finish();
  return d.Output();
}

TEST(ClipReference, LimitedSourceIsCleanAndAClickStillShows) {
  const std::vector<double> source = ClippedPink(0.6);
  const std::vector<uint8_t> bits = ConvertToBits(source);
  ASSERT_FALSE(bits.empty());
  double limit = 0.0;
  std::vector<double> fir;
  tolvane::Text error;
  ASSERT_TRUE(an::ReadDesignLimit(an::DesignFileFor(kCoefficients, 2822400), limit, error)) << En(error);
  ASSERT_GT(limit, 0.5);
  ASSERT_TRUE(an::ReadFirstStep(kCoefficients + "/FIRFilter.dat", fir, error)) << En(error);

  an::LimitedEvents events;
  const std::vector<double> clipped = an::ClipAtLimit(source, kSourceRate, limit, kRatio, an::InterpolationModel{fir, {}}, events);
  EXPECT_GT(events.count, 5u);
  EXPECT_GT(events.peak, limit);
  EXPECT_LT(events.peak, 0.5 * 1.4);

  const std::vector<double> decoded = Decode(bits);
  const an::AlignmentResult plain = an::MeasureAlignment(decoded, source, kSourceRate);
  const an::AlignmentResult limited = an::MeasureAlignment(decoded, clipped, kSourceRate);
  ASSERT_TRUE(plain.ok && limited.ok) << En(plain.error) << En(limited.error);
  // Against the unclipped source the clip itself reads as clicks.
  EXPECT_GT(plain.clicks, 0u) << plain.worstWindowDb << " " << plain.medianWindowDb << " events " << events.count << " peak " << events.peak;
  EXPECT_EQ(limited.clicks, 0u);
  EXPECT_LT(limited.worstWindowDb, limited.medianWindowDb + 10.0);
  EXPECT_LT(limited.medianWindowDb, -125.0);  // the modulator's own noise

  // Four bits turned over at 0.305 s (inside a window): one window, found where they are.
  std::vector<uint8_t> hit = bits;
  const size_t at = size_t(0.305 * kSourceRate * kRatio) / 8;
  for (size_t i = 0; i < 4; ++i) hit[at + 3 * i] ^= 0x10;
  const an::AlignmentResult click = an::MeasureAlignment(Decode(hit), clipped, kSourceRate);
  ASSERT_TRUE(click.ok) << En(click.error);
  EXPECT_EQ(click.clicks, 1u) << click.worstWindowDb << " " << click.medianWindowDb;
  // The fit made again without it: the other windows stay near the noise.
  EXPECT_LT(click.medianWindowDb, limited.medianWindowDb + 25.0);
  EXPECT_NEAR(click.worstWindowSeconds, 0.3, 0.0101);
}

// The low-precision path's elliptic steps shape the clipped peaks otherwise
// than the FIR does: against a reference clipped after them (and taken back
// through their response) its file is clean too; after the FIR it is not.
TEST(ClipReference, LowPrecisionAgainstItsOwnSteps) {
  const std::vector<double> source = ClippedPink(0.6);
  const std::vector<double> decoded = Decode(ConvertToBits(source, tolvane::Precision::kLow));
  ASSERT_FALSE(decoded.empty());
  double limit = 0.0;
  tolvane::Text error;
  ASSERT_TRUE(an::ReadDesignLimit(an::DesignFileFor(kCoefficients, 2822400), limit, error)) << En(error);
  an::InterpolationModel fir, elliptic;
  ASSERT_TRUE(an::ReadFirstStep(kCoefficients + "/FIRFilter.dat", fir.firstStep, error)) << En(error);
  for (const char* name : {"IIRFilter.dat", "IIRFilter_2.dat", "IIRFilter_3.dat"}) {
    elliptic.ellipticSteps.emplace_back();
    ASSERT_TRUE(an::ReadEllipticStep(kCoefficients + "/" + name, elliptic.ellipticSteps.back(), error)) << En(error);
  }
  an::LimitedEvents events;
  const an::AlignmentResult own =
      an::MeasureAlignment(decoded, an::ClipAtLimit(source, kSourceRate, limit, kRatio, elliptic, events), kSourceRate);
  const an::AlignmentResult other =
      an::MeasureAlignment(decoded, an::ClipAtLimit(source, kSourceRate, limit, kRatio, fir, events), kSourceRate);
  ASSERT_TRUE(own.ok && other.ok) << En(own.error) << En(other.error);
  EXPECT_GT(other.clicks, 0u);
  EXPECT_EQ(own.clicks, 0u) << own.worstWindowDb << " " << own.medianWindowDb;
  EXPECT_LT(own.worstWindowDb, other.worstWindowDb - 20.0);
}

// The limit line as the tool reads it, for files the engine accepts and
// refuses alike.
TEST(ClipReference, ReadsTheDesignLimit) {
  const fs::path dir = fs::temp_directory_path() / ("tolvane_limitline_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* text;
    bool ok;
    double limit;
  };
  const Case cases[] = {
      {"2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n0.57\n", true, 0.57},
      {"2\n0.5\n-0.25\n0\n0.1\n0.2\n", true, 0.0},
      {"2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n", true, 0.0},
      {"2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n-1\n", false, 0.0},
      {"2\n0.5\n-0.25\n0\n0.1\n0.2\n0\n0.5 0.6\n", false, 0.0},
      {"2\n0.5\n-0.25\n0.1\n0.2\n", false, 0.0},
      {"x\n", false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = (dir / "NoiseShapingCoeff.dat").string();
    std::ofstream(path) << c.text;
    tolvane::NoiseShapingCoeffs engine;
    EXPECT_EQ(tolvane::LoadNoiseShapingCoeffs(path, engine).ok(), c.ok);
    double limit = -1.0;
    tolvane::Text error;
    EXPECT_EQ(an::ReadDesignLimit(path, limit, error), c.ok) << En(error);
    if (c.ok) {
      EXPECT_EQ(limit, c.limit);
    }
  }
  // The per-rate file wins where it exists, in either rate family.
  std::ofstream((dir / "NoiseShapingCoeff_DSD128.dat").string()) << "x\n";
  EXPECT_EQ(an::DesignFileFor(dir.string(), 5644800), (dir / "NoiseShapingCoeff_DSD128.dat").string());
  EXPECT_EQ(an::DesignFileFor(dir.string(), 6144000), (dir / "NoiseShapingCoeff_DSD128.dat").string());
  EXPECT_EQ(an::DesignFileFor(dir.string(), 2822400), (dir / "NoiseShapingCoeff.dat").string());
  fs::remove_all(dir);
}

}  // namespace
