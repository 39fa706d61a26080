// One source WAV file (one list row) to one DSDIFF file: reads the settings,
// works out the upsampling ratio, runs split -> both channels in parallel ->
// writer, and removes its work files whatever happens.
#pragma once

#include <cstdint>
#include <string>

#include "engine/job_context.h"

namespace tolvane {

// The stages a job runs. The default set is the real engine; tests hand in
// their own to drive the job's flow.
struct StageOperations {
  decltype(&SplitChannels) split = &SplitChannels;
  decltype(&ConvertChannelHighPrecision) high = &ConvertChannelHighPrecision;
  decltype(&ConvertChannelLowPrecision) low = &ConvertChannelLowPrecision;
  decltype(&WriteDsdiff) write = &WriteDsdiff;
};

// Family factor of a source rate: rate/44100 when 44100 divides it, else
// rate/48000.
uint32_t FamilyFactor(uint32_t sourceRate);
// DSD multiple / family factor.
uint32_t UpsamplingRatio(int rateIndex, uint32_t sourceRate);

class ConversionJob {
 public:
  ConversionJob() = default;
  explicit ConversionJob(const StageOperations& stages) : stages_(stages) {}

  // True when the output file was written completely. On failure no work
  // file the job made is left, and an output file it created is removed.
  bool Run(JobContext& ctx, const std::string& sourcePath, int row);

 private:
  StageOperations stages_;
};

}  // namespace tolvane
