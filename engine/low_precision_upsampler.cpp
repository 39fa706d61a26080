/*
 * Raises one channel of doubles by ratio and writes it as one-bit samples, one byte each. The
 * coefficients are loaded first, then the input is worked through in blocks. Each block passes a
 * chain of stages that double its length by inserting zeros and filtering, then goes through the
 * noise shaper to the output. Filter states and shaper history carry over from block to block, so
 * blocks must run in order.
 */
#include "engine/low_precision_upsampler.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/job_context.h"
#include "engine/noise_shaper.h"

namespace tolvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "channel work files are read as native doubles");

constexpr const char* kStageConverting = "DSD変換中";
constexpr const char* kStageWriting = "書き出し中";

// State of one section at one stage: its internal value one and two
// samples back.
struct SectionState {
  double w1 = 0.0;
  double w2 = 0.0;
};

// Runs count values of x in place through the cascade, sample by sample,
// each section with the order of operations of its two formulas.
void FilterCascade(double* x, std::size_t count, const IirSection* sections,
                   SectionState* states, std::size_t sectionCount) {
  for (std::size_t i = 0; i < count; ++i) {
    double v = x[i];
    for (std::size_t s = 0; s < sectionCount; ++s) {
      const double* c = sections[s].c;
      SectionState& st = states[s];
      // Both formulas read the old w1 and w2, so the shift must come after them; regrouping the
      // sums can change the rounding.
      const double t = (c[0] * v - c[1] * st.w1) - c[2] * st.w2;
      const double y = (c[3] * t + c[4] * st.w1) + c[5] * st.w2;
      st.w2 = st.w1;
      st.w1 = t;
      v = y;
    }
    x[i] = v;
  }
}

}  // namespace

// Closes neither stream. False means an abort as well as a failure, and part of the output may
// already be written.
bool ConvertChannelLowPrecisionWith(JobContext& ctx, std::FILE* oneBitOut,
                                    std::FILE* channelIn, uint32_t ratio,
                                    const std::vector<IirSection>& sections,
                                    const NoiseShapingCoeffs& shaping,
                                    const UpsampledBlockSink& sink) {
  // The history holds 13 values; a longer filter would run past it.
  if (shaping.order >= kLowPrecisionHistory || ratio == 0) return false;

  if (std::fseek(channelIn, 0, SEEK_END) != 0) return false;
  const long long size = std::ftell(channelIn);
  if (size < 0 || std::fseek(channelIn, 0, SEEK_SET) != 0) return false;
  const uint64_t T = uint64_t(size) / 8;
  const uint32_t stageCount =
      uint32_t(std::log(double(ratio)) / std::log(2.0));
  // With 4096 blocks, T = 10000 gives w = 2 and rest = 1808, so the last block holds 1810. When T
  // is below the block count, w is 0 and the last block takes everything.
  const uint64_t w = T / kLowPrecisionBlocks;
  const uint64_t rest = T % kLowPrecisionBlocks;
  // The last block also takes the rest, so it is the longest one.
  const uint64_t lastIn = w + rest;
  const uint64_t maxOut = uint64_t(ratio) * lastIn;
  // The inserted zeros divide the mean level by ratio; filter gain aside, this factor brings it
  // back to half the source's: ratio 8 gives 4.
  const double gain = double(ratio) / 2.0;

  std::unique_ptr<double[]> A, Bbuf;
  std::unique_ptr<uint8_t[]> bytes;
  std::unique_ptr<NoiseShaper> shaper;
  std::vector<SectionState> states;
  try {
    A.reset(new (std::nothrow) double[maxOut > 0 ? maxOut : 1]);
    Bbuf.reset(new (std::nothrow) double[maxOut > 0 ? maxOut : 1]);
    bytes.reset(new (std::nothrow) uint8_t[maxOut > 0 ? maxOut : 1]);
    if (!A || !Bbuf || !bytes) return false;
    shaper = std::make_unique<NoiseShaper>(shaping, gain,
                                           std::size_t(kLowPrecisionHistory));
    states.assign(std::size_t(stageCount) * sections.size(), SectionState{});
  } catch (const std::bad_alloc&) {
    return false;
  }

  double* a = A.get();
  double* b = Bbuf.get();
  uint8_t* out = bytes.get();
  const std::size_t Q = sections.size();
  for (uint32_t k = 1; k <= kLowPrecisionBlocks; ++k) {
    ctx.SetProgressRange(int32_t(kLowPrecisionBlocks));
    ctx.SetProgressPosition(int32_t(k));
    if (k == 1)
      ctx.SetStageText(kStageConverting);
    else if (k == kLowPrecisionBlocks)
      ctx.SetStageText(kStageWriting);

    const uint64_t in = (k == kLowPrecisionBlocks) ? lastIn : w;
    if (std::fread(a, sizeof(double), in, channelIn) != in) return false;
    uint64_t L = in;
    for (uint32_t G = 0; G < stageCount; ++G) {
      // Expanding within a would overwrite samples not yet read, so the stage works in b and
      // copies back as the next stage's input. Ratio 1 runs no stage.
      for (uint64_t j = 0; j < L; ++j) {
        b[2 * j] = a[j];
        b[2 * j + 1] = 0.0;
      }
      // Each stage owns Q consecutive states: with Q = 4, stage 2 starts at index 8.
      FilterCascade(b, 2 * L, sections.data(), states.data() + G * Q, Q);
      std::copy(b, b + 2 * L, a);
      L *= 2;
    }
    if (sink) sink(a, L, gain);
    shaper->Modulate(a, out, L);
    // A short write (full disk) must not end as a converted channel.
    if (std::fwrite(out, 1, L, oneBitOut) != L) return false;
    if (!ctx.MayContinue()) return false;
  }
  // Buffered bytes can still fail to reach the file, so success waits for the flush.
  return std::fflush(oneBitOut) == 0;
}

bool ConvertChannelLowPrecision(JobContext& ctx, std::FILE* oneBitOut,
                                std::FILE* channelIn, uint32_t ratio) {
  std::vector<IirSection> sections;
  NoiseShapingCoeffs shaping;
  try {
    const LoadStatus iir =
        LoadIirSections(CoefficientPath(ctx, kIirFileName), sections);
    // A coefficient file that cannot be opened ends the whole process at once, without running
    // destructors; other load failures only fail this channel.
    if (iir == LoadStatus::NotOpened) std::_Exit(1);
    if (iir != LoadStatus::Ok) return false;
    const LoadStatus ns =
        LoadNoiseShapingCoeffs(NoiseShapingPathFor(ctx), shaping);
    if (ns == LoadStatus::NotOpened) std::_Exit(1);
    if (ns != LoadStatus::Ok) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return ConvertChannelLowPrecisionWith(ctx, oneBitOut, channelIn, ratio,
                                        sections, shaping);
}

}  // namespace tolvane
