// PLACEHOLDER: replaced by the real low-precision upsampler.
#include "engine/job_context.h"
namespace tolvane {
bool ConvertChannelLowPrecision(JobContext&, std::FILE*, std::FILE*, uint32_t) { return false; }
}  // namespace tolvane
