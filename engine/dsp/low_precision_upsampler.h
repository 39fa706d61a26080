// Low-precision path: each doubling stage stuffs a zero after every value
// and runs the result once through the cascade of second-order IIR sections
// of IIRFilter.dat (section_cascade); the last stage feeds the
// noise-shaping modulator. This unit schedules the work: the channel is
// processed in 4096 progress steps, each in pieces of bounded size, so
// memory does not grow with the channel's length, and long pieces run the
// stages on threads of their own beside the modulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/dsp/section_cascade.h"

namespace tolvane {

class JobContext;

inline constexpr uint32_t kLowPrecisionBlocks = 4096;
// The history of this path is a fixed 13 values: orders up to 12.
inline constexpr uint32_t kLowPrecisionHistory = kLowPrecisionMaxOrder + 1;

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

}  // namespace tolvane
