// One source file to one output file, as its JobSpec says: works out the
// upsampling ratio, runs split -> both channels in parallel -> writer, and
// removes its work files whatever happens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job/channel_run.h"
#include "engine/job/job_spec.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/outputs/dsdiff_writer.h"
#include "engine/dsp/high_precision_upsampler.h"
#include "engine/dsp/low_precision_upsampler.h"
#include "engine/outputs/output_writer.h"
#include "engine/common/settings.h"
#include "engine/sources/source_input.h"
#include "engine/common/status.h"
#include "engine/sources/wav_input.h"
#include "engine/job/work_files.h"

namespace tolvane {

class JobContext;

// The source's tags as one ID3v2 tag (empty when it has none).
std::vector<uint8_t> RenderSourceTag(const std::string& sourcePath);

// The stages a job runs. The default set is the real engine; tests hand in
// their own to drive the job's flow.
struct StageOperations {
  decltype(&SplitSource) split = &SplitSource;
  decltype(&ConvertChannelHighPrecision) high = &ConvertChannelHighPrecision;
  decltype(&ConvertChannelLowPrecision) low = &ConvertChannelLowPrecision;
  decltype(&WriteOutput) write = &WriteOutput;
  // The source's tag, rendered for the output (empty for none). Null
  // writes none.
  std::vector<uint8_t> (*tag)(const std::string& sourcePath) = &RenderSourceTag;
  // Checks the coefficient files the stages will read, before any file is
  // made. Null skips it, for stage doubles that read none.
  decltype(&CheckCoefficientFiles) check = &CheckCoefficientFiles;
  // Started before the split of a high-precision job and joined before its
  // channels: their FFTW planning, made ahead beside the split. Null skips
  // it.
  decltype(&PlanHighPrecisionAhead) planAhead = &PlanHighPrecisionAhead;
};

// What the modulators of both channels met in a job.
struct JobReport {
  uint64_t limitedSamples = 0;  // clipped at the design's limit, both channels
  double peakInput = 0.0;       // largest |g*x| before clipping (0.5 = 0 dBFS)
  uint64_t restarts = 0;        // the loops' restarts from rest
};

class ConversionJob {
 public:
  // Files the user keeps are recorded in (and respected from) kept.
  // batchStart: when the batch the job belongs to started; work files last
  // written before it are leftovers of killed runs.
  explicit ConversionJob(
      KeptFiles& kept, StageOperations stages = {},
      std::filesystem::file_time_type batchStart = std::filesystem::file_time_type::clock::now())
      : kept_(kept), stages_(stages), batchStart_(batchStart) {}

  // Ok when the output file was written completely and is in place. On
  // failure no file the job made is left and an existing output is as it
  // was; the status says which step failed, for which file, and why (the
  // first failure of the job; kDeclined when the user kept an existing
  // file).
  Status Run(JobContext& ctx, const JobSpec& spec, JobReport* report = nullptr);

  // The pieces of one album stream (JobSpec::stream), converted as one
  // stream and cut into one output per piece: results[i] is pieces[i]'s, as
  // Run's for one output. A failure before the outputs fails every piece;
  // after it, each piece is written, declined or failed on its own.
  void RunStream(JobContext& ctx, const std::vector<JobSpec>& pieces,
                 std::vector<Status>& results, JobReport* report = nullptr);

  // The paths of the files the last Run made (each removed again, or the
  // output renamed into place).
  std::vector<std::string> WorkFilesMade() const;

 private:
  friend class JobRun;
  void Record(const WorkFile& file);

  KeptFiles& kept_;
  StageOperations stages_;
  std::filesystem::file_time_type batchStart_;
  mutable std::mutex madeMutex_;
  std::vector<std::string> made_;
};

}  // namespace tolvane
