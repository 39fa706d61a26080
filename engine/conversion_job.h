// One source WAV file (one list row) to one DSDIFF file: reads the settings,
// works out the upsampling ratio, runs split -> both channels in parallel ->
// writer, and removes its work files whatever happens.
#pragma once

#include <cstdint>
#include <string>

#include "engine/high_precision_upsampler.h"
#include "engine/job_context.h"

namespace tolvane {

// The coefficient files a job at this precision reads (FIRFilter.dat;
// IIRFilter.dat for low precision; the noise-shaping file for the rate),
// loaded once to see that the stages can use them. On the first problem it
// tells the user (the file's path and what is wrong) and returns false: a
// file that breaks its count rules, a FIRFilter.dat that cannot be opened,
// a noise-shaping order above 12 for low precision. A missing IIRFilter.dat
// or noise-shaping file passes: the stages end the process for those.
bool CheckCoefficientFiles(JobContext& ctx, int precision);

// The stages a job runs. The default set is the real engine; tests hand in
// their own to drive the job's flow.
struct StageOperations {
  decltype(&SplitChannels) split = &SplitChannels;
  decltype(&ConvertChannelHighPrecision) high = &ConvertChannelHighPrecision;
  decltype(&ConvertChannelLowPrecision) low = &ConvertChannelLowPrecision;
  decltype(&WriteDsdiff) write = &WriteDsdiff;
  // Checks the coefficient files the stages will read and tells the user
  // about a broken one. Null skips it, for stage doubles that read none;
  // the default job sets it.
  decltype(&CheckCoefficientFiles) check = nullptr;
  // Started before the split of a high-precision job and joined before its
  // channels: their FFTW planning, made ahead beside the split. Null skips
  // it; the default job sets it.
  decltype(&PlanHighPrecisionAhead) planAhead = nullptr;
};

// Family factor of a source rate: rate/44100 when 44100 divides it, else
// rate/48000.
uint32_t FamilyFactor(uint32_t sourceRate);
// DSD multiple / family factor.
uint32_t UpsamplingRatio(int rateIndex, uint32_t sourceRate);

class ConversionJob {
 public:
  ConversionJob() {
    stages_.check = &CheckCoefficientFiles;
    stages_.planAhead = &PlanHighPrecisionAhead;
  }
  explicit ConversionJob(const StageOperations& stages) : stages_(stages) {}

  // True when the output file was written completely. On failure no work
  // file the job made is left, and an output file it created is removed.
  bool Run(JobContext& ctx, const std::string& sourcePath, int row);

 private:
  StageOperations stages_;
};

}  // namespace tolvane
