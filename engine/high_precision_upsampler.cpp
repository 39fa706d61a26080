// PLACEHOLDER: replaced by the real high-precision upsampler.
#include "engine/job_context.h"
namespace tolvane {
bool ConvertChannelHighPrecision(JobContext&, std::FILE*, std::FILE*, uint32_t, omp_lock_t*) { return false; }
}  // namespace tolvane
