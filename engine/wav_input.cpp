// PLACEHOLDER: replaced by the real WAV probe and split.
#include "engine/wav_input.h"
#include "engine/job_context.h"
namespace tolvane {
bool ProbeWav(const std::string&, WavInfo&) { return false; }
bool SplitChannels(JobContext&, const std::string&, std::FILE*, std::FILE*, uint32_t) { return false; }
}  // namespace tolvane
