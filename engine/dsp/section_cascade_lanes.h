// The section cascade with its sections side by side in the lanes of
// 256-bit vectors, for processors with AVX2. Apart from the scalar loops
// because it is one instruction set's variant: it computes every value as
// they do, and the dispatch falls back to them where it is missing.
#pragma once

#include <cstddef>

#include "engine/dsp/section_cascade.h"

namespace tolvane {

// The lanes loop for Q sections (1 ... 16) where the processor has AVX2;
// null elsewhere.
CascadeLoop LanesCascadeLoop(std::size_t Q);

}  // namespace tolvane
