// The last stage of a job: the two packed 1-bit work files and the source's
// tag into the output file of the chosen kind, DSDIFF or DSF. Both kinds
// carry the same bit stream; the sizes come from the job's layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/common/settings.h"
#include "engine/common/status.h"
#include "engine/outputs/dsdiff_writer.h"

namespace tolvane {

// The bytes the output of this layout takes on the disk, without its tag:
// what the free-space check counts for the last stage.
uint64_t OutputBytes(OutputFormat format, const DsdiffLayout& layout);

// id3v2: the rendered tag of the source (empty for none).
Status WriteOutput(OutputFormat format, const DsdiffLayout& layout, std::FILE* left,
                   std::FILE* right, std::FILE* output, const std::vector<uint8_t>& id3v2);

}  // namespace tolvane
