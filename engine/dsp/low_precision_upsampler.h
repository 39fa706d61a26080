// Low-precision path: each doubling stage stuffs a zero after every value
// and runs the result once through the cascade of second-order IIR sections
// of IIRFilter.dat; the last stage feeds the noise-shaping modulator. The
// channel is processed in 4096 progress steps, each in pieces of bounded
// size, so memory does not grow with the channel's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"

namespace tolvane {

class JobContext;

inline constexpr uint32_t kLowPrecisionBlocks = 4096;
// The history of this path is a fixed 13 values: orders up to 12.
inline constexpr uint32_t kLowPrecisionHistory = kLowPrecisionMaxOrder + 1;

// The section cascade has three loops that compute the same values: the
// vector-lane one (AVX2 processors, up to 16 sections), the skewed scalar
// one (up to 16 sections) and the plain one (any count). Best picks the
// fastest available.
enum class CascadeLoopKind { Best, Skewed, Plain };

// Below this many DSD samples per block the hand-overs between threads
// would cost more than they save: the channel's own thread then runs every
// step.
inline constexpr uint64_t kMinPipelinedBlock = 2048;

// How a low-precision run computes. Every choice gives the same values; the
// conversion takes the defaults, tests and measurements run each variant.
struct LowPrecisionOptions {
  CascadeLoopKind loop = CascadeLoopKind::Best;
  // Blocks of at least this many DSD samples run the stages on threads of
  // their own beside the modulator (0: every block does).
  uint64_t minPipelinedBlock = kMinPipelinedBlock;
};

// State of one section: its internal value one and two samples back.
struct SectionState {
  double w1 = 0.0;
  double w2 = 0.0;
};

// Runs count values in place once through the cascade, each section with
// its state (one per section, carried over to the next call): the loop the
// doubling stages use, for measurements.
void FilterThroughSections(double* x, std::size_t count,
                           const std::vector<IirSection>& sections,
                           std::vector<SectionState>& states,
                           CascadeLoopKind loop = CascadeLoopKind::Best);

// The sections of each doubling stage, stage 0 first.
using StageSections = std::vector<std::vector<IirSection>>;

// Raises one channel to the DSD rate through the IIR doubling stages of
// IIRFilter.dat and modulates it into the 1-bit work file, in 4096
// progress steps.
Status ConvertChannelLowPrecision(JobContext& ctx, const ChannelTask& task);

// The channel run with its coefficients already loaded. Fails for an order
// above 12, buffers that cannot be allocated, a failed read or write, an
// abort (after the block under way has been written), or the other
// channel's failure.
Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const std::vector<IirSection>& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink = {},
                                      const LowPrecisionOptions& options = {});
// The same with sections of their own per stage (per-step files).
Status ConvertChannelLowPrecisionWith(JobContext& ctx, const ChannelTask& task,
                                      const StageSections& sections,
                                      const NoiseShapingCoeffs& shaping,
                                      const UpsampledBlockSink& sink = {},
                                      const LowPrecisionOptions& options = {});

// The delay of the doubling stages at the DSD rate, in whole DSD samples:
// the cascade's delay at 1 kHz of the source (its phase delay there, from
// the sections), summed over the stages as each counts at the DSD rate.
// What the channel run leaves out at the start so that output sample k
// stands for source time k / (ratio x source rate) at 1 kHz; the cascade's
// dispersion (its delay rises towards 20 kHz) stays.
uint64_t LowPrecisionDelay(const std::vector<IirSection>& sections, uint32_t ratio,
                           uint32_t sourceRate);
uint64_t LowPrecisionDelay(const StageSections& sections, uint32_t ratio,
                           uint32_t sourceRate);

}  // namespace tolvane
