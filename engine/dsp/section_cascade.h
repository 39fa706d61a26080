// The low-precision path's filter: each doubling stage places a zero after
// every value and runs the result once through a cascade of second-order
// IIR sections (IIRFilter.dat). Here are that stage's arithmetic, the
// loops that compute the cascade (each giving the same values bit for bit)
// and the delay the stages bring. How a channel is cut into pieces and
// spread over threads is the upsampler's (low_precision_upsampler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/coefficient_files.h"

namespace tolvane {

// The cascade has three loops that compute the same values: the
// vector-lane one (AVX2 processors, up to 16 sections), the skewed scalar
// one (up to 16 sections) and the plain one (any count). Best picks the
// fastest available.
enum class CascadeLoopKind { Best, Skewed, Plain };

// State of one section: its internal value one and two samples back.
struct SectionState {
  double w1 = 0.0;
  double w2 = 0.0;
};

// The sections of each doubling stage, stage 0 first.
using StageSections = std::vector<std::vector<IirSection>>;

// A cascade loop for a fixed section count: count values in place, each
// section with its state.
using CascadeLoop = void (*)(double* x, std::size_t count, const IirSection* sections,
                             SectionState* states);

// Runs count values in place once through the Q sections, each with its
// state (carried over to the next call), by the loop asked for.
void RunCascade(double* x, std::size_t count, const IirSection* sections,
                SectionState* states, std::size_t Q, CascadeLoopKind loop);

// The same over a vector of sections (states sized to match): the loop
// the doubling stages use, for measurements.
void FilterThroughSections(double* x, std::size_t count,
                           const std::vector<IirSection>& sections,
                           std::vector<SectionState>& states,
                           CascadeLoopKind loop = CascadeLoopKind::Best);

// Stages [first, last) on a piece of `in` source values at the start of a
// (room for in x 2^last): each stage stuffs zeros and runs the doubled
// piece through its cascade with its states (states[G], one per section).
void RunDoublingStages(double* a, uint64_t in, uint32_t first, uint32_t last,
                       const StageSections& sections,
                       std::vector<std::vector<SectionState>>& states,
                       CascadeLoopKind loop);

// The delay of the doubling stages at the DSD rate, in whole DSD samples:
// the cascade's delay at 1 kHz of the source (its phase delay there, from
// the sections), summed over the stages as each counts at the DSD rate.
// What the channel run leaves out at the start so that output sample k
// stands for source time k / (ratio x source rate) at 1 kHz; the cascade's
// dispersion (its delay rises towards 20 kHz) stays. ratio: a power of two
// (1 ... 2048); sourceRate in Hz.
uint64_t LowPrecisionDelay(const std::vector<IirSection>& sections, uint32_t ratio,
                           uint32_t sourceRate);
uint64_t LowPrecisionDelay(const StageSections& sections, uint32_t ratio,
                           uint32_t sourceRate);

}  // namespace tolvane
