// PLACEHOLDER: replaced by the real DSDIFF writer.
#include "engine/dsdiff_writer.h"
#include "engine/job_context.h"
namespace tolvane {
bool WriteDsdiff(JobContext&, std::FILE*, std::FILE*, std::FILE*, int) { return false; }
}  // namespace tolvane
