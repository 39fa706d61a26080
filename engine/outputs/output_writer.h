// The last stage of a job: the two packed 1-bit work files and the source's
// tag into the output file of the chosen kind, DSDIFF or DSF. Both kinds
// carry the same bit stream; the sizes come from the list row and the rate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/common/status.h"

namespace tolvane {

class JobContext;

// id3v2: the rendered tag of the source (empty for none).
Status WriteOutput(JobContext& ctx, std::FILE* left, std::FILE* right, std::FILE* output,
                   int row, const std::vector<uint8_t>& id3v2);

}  // namespace tolvane
