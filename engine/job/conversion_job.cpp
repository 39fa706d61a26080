#include "engine/job/conversion_job.h"

#include <omp.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/sources/tags.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

// A failure reported without a file names this one.
Status Naming(Status status, const std::string& path) {
  if (!status.ok() && status.path.empty()) status.path = path;
  return status;
}

// The first failure of a job, whichever thread finds it; the channels look
// at goesOn to stop early.
class JobOutcome {
 public:
  void Fail(Status status) {
    if (status.ok()) return;
    std::lock_guard lock(mutex_);
    if (first_.ok()) first_ = std::move(status);
    goesOn_ = false;
  }
  bool ok() const { return goesOn_.load(); }
  const std::atomic<bool>& goesOn() const { return goesOn_; }
  Status first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  mutable std::mutex mutex_;
  Status first_;
  std::atomic<bool> goesOn_{true};
};

std::string BaseName(const std::string& sourcePath) {
  std::string name = sourcePath.substr(sourcePath.rfind('/') + 1);
  return name.substr(0, name.rfind('.'));
}

std::string Megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// The most disk the job holds at once: the channel work files with the
// 1-bit work files while the channels run, then the 1-bit work files with
// the output while it is written (the channel work files are gone by then).
uint64_t DiskNeeded(uint64_t channelValues, uint64_t outputSamples,
                    uint64_t outputBytes) {
  const uint64_t channels = 2 * 8 * channelValues;
  const uint64_t oneBit = 2 * ((outputSamples + 7) / 8);
  return std::max(channels + oneBit, oneBit + outputBytes);
}

Status CheckFreeSpace(const std::string& folder, uint64_t needed) {
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0) return OkStatus();  // nothing to tell
  const uint64_t free = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
  if (free >= needed) return OkStatus();
  return Failure(StatusCode::kNoSpace, folder,
                 std::string(text::kReasonNoSpace) + " (必要 " + Megabytes(needed) +
                     ", 空き " + Megabytes(free) + ")");
}

// A stage's exception as the failure it stands for: it must not leave the
// job (nor a parallel region).
template <typename Stage>
Status Guarded(const std::string& sourcePath, Stage&& stage) {
  try {
    return stage();
  } catch (const std::bad_alloc&) {
    return Failure(StatusCode::kOutOfMemory, sourcePath, text::kReasonOutOfMemory);
  } catch (...) {
    return Failure(StatusCode::kInternal, sourcePath);
  }
}

}  // namespace

std::string JobOutputPath(const JobSpec& spec) {
  return WorkFilePath(spec.outputFolder, spec.source.path,
                      OutputSuffix(DsdMultiple(spec.rate), spec.format));
}

// One Run of a job: its values, its files and its first failure, and the
// steps in the order they run.
class JobRun {
 public:
  JobRun(ConversionJob& job, JobContext& ctx, const JobSpec& spec)
      : job_(job), ctx_(ctx), spec_(spec), stages_(job.stages_),
        path_(spec.source.path), base_(BaseName(spec.source.path)) {}

  Status Run(JobReport* report);

 private:
  void ShowStart();
  Status Prepare();
  void StartPlanning();
  void Split();
  void JoinPlanning();
  void ConvertChannels();
  void ConvertChannel(int side, omp_lock_t* lock);
  bool OpenChannelFiles(int side, omp_lock_t* lock);
  ChannelTask TaskFor(int side, omp_lock_t* lock);
  void WriteOutputFile();
  void Commit();
  void AddReports(JobReport& report) const;

  ConversionJob& job_;
  JobContext& ctx_;
  const JobSpec& spec_;
  const StageOperations stages_;
  const std::string path_;
  const std::string base_;
  uint32_t ratio_ = 0;
  DsdiffLayout layout_;
  std::string folder_;
  std::string outputPath_;
  // Planning beside the split; the channels find its plans in FFTW's
  // wisdom. Joined (or cancelled) before the channels, and its plans
  // destroyed after them (it is declared before the files, so it outlives
  // every step).
  std::unique_ptr<PlanningAhead> planning_;
  // Every file of the job removes itself on every way out, the output
  // included until it is renamed into place.
  WorkFile channel_[2], oneBit_[2], output_;
  ChannelReport reports_[2];
  JobOutcome outcome_;
};

void ConversionJob::Record(const WorkFile& file) {
  std::lock_guard lock(madeMutex_);
  if (file.made()) made_.push_back(file.path());
}

void JobRun::ShowStart() {
  ctx_.SetUpperLine(path_ + text::kConvertingSuffix);
  ctx_.SetProgressRange(100);
  ctx_.SetProgressPosition(0);
  ctx_.SetStageText(text::kStagePreparing);
}

// Everything that can fail before a file is made: the ratio, the
// coefficient files, the target folder, the disk; and the leftovers of
// killed runs are cleared from the folder.
Status JobRun::Prepare() {
  const SourceInfo& source = spec_.source;
  const bool readable = SampleBits(source.format) >= 8 && source.channels >= 1;
  ratio_ = readable ? UpsamplingRatio(spec_.rate, source.sampleRate) : 0;
  // A rate the stages cannot raise by a power of two (a rate the probe
  // would not admit) fails before any file is made.
  if (ratio_ == 0)
    return Failure(StatusCode::kInvalidSettings, path_,
                   std::to_string(source.sampleRate) +
                       " Hzは対応していないサンプリングレートです");
  layout_ = ComputeDsdiffLayout(source.sampleRate, source.frames, spec_.rate);
  outputPath_ = JobOutputPath(spec_);
  // A broken coefficient file is reported once, before any file is made.
  if (stages_.check) {
    if (Status s = stages_.check(spec_.coefficientFolder, spec_.rate, spec_.precision); !s)
      return s;
  }
  if (Status s = EnsureTargetFolder(spec_.outputFolder, path_); !s) return s;
  folder_ = TargetFolder(spec_.outputFolder, path_);
  RemoveStaleWorkFiles(folder_, base_, job_.batchStart_);
  const uint64_t needed = DiskNeeded(layout_.frames, layout_.samplesPerChannel,
                                     OutputBytes(spec_.format, layout_));
  return CheckFreeSpace(folder_, needed);
}

void JobRun::StartPlanning() {
  if (spec_.precision != Precision::kHigh || !stages_.planAhead) return;
  try {
    planning_ = stages_.planAhead(spec_.coefficientFolder, ratio_);
  } catch (...) {  // the channels plan for themselves
    planning_.reset();
  }
}

void JobRun::Split() {
  const char* suffix[2] = {kLeftChannelSuffix, kRightChannelSuffix};
  for (int side = 0; side < 2 && outcome_.ok(); ++side) {
    outcome_.Fail(InStep(channel_[side].Create(folder_, base_ + suffix[side]), Step::kSplit));
    job_.Record(channel_[side]);
  }
  if (outcome_.ok()) {
    Status split = Guarded(path_, [&] {
      return stages_.split(ctx_, spec_.source, channel_[0].stream(), channel_[1].stream());
    });
    if (split.code == StatusCode::kWriteFailed && split.path.empty())
      split.path = channel_[std::ferror(channel_[0].stream()) ? 0 : 1].path();
    outcome_.Fail(InStep(split, Step::kSplit));
  }
  // The samples still in the buffers reach the disk only here.
  for (WorkFile& f : channel_) outcome_.Fail(InStep(f.Close(), Step::kSplit));
}

// Both channels plan from the wisdom only once the planner is free.
void JobRun::JoinPlanning() {
  if (!planning_) return;
  if (!outcome_.ok()) planning_->Cancel();
  planning_->Join();
}

// Opens the task's channel work file and makes its 1-bit work file, under
// the job's lock. False when the task is not to run (a failed open of the
// other task also stops this one here).
bool JobRun::OpenChannelFiles(int side, omp_lock_t* lock) {
  const char* suffix[2] = {kLeftOneBitSuffix, kRightOneBitSuffix};
  omp_set_lock(lock);
  bool goOn = false;
  try {
    outcome_.Fail(InStep(channel_[side].OpenForReading(), Step::kChannel));
    if (outcome_.ok()) {
      outcome_.Fail(InStep(oneBit_[side].Create(folder_, base_ + suffix[side]), Step::kChannel));
      job_.Record(oneBit_[side]);
    }
    goOn = oneBit_[side].stream() != nullptr && outcome_.ok();
  } catch (...) {
    outcome_.Fail(Failure(StatusCode::kInternal, path_));
  }
  omp_unset_lock(lock);
  return goOn;
}

ChannelTask JobRun::TaskFor(int side, omp_lock_t* lock) {
  ChannelTask task;
  task.oneBitOut = oneBit_[side].stream();
  task.channelIn = channel_[side].stream();
  task.ratio = ratio_;
  task.jobLock = lock;
  task.jobGoesOn = &outcome_.goesOn();
  task.outputSamples = layout_.samplesPerChannel;
  task.sourceRate = spec_.source.sampleRate;
  task.report = &reports_[side];
  task.coefficientFolder = spec_.coefficientFolder;
  task.rate = spec_.rate;
  return task;
}

// One channel task. Entered even when the job has already failed: it then
// ends at its first look at the outcome.
void JobRun::ConvertChannel(int side, omp_lock_t* lock) {
  if (!outcome_.ok()) return;
  if (OpenChannelFiles(side, lock)) {
    const ChannelTask task = TaskFor(side, lock);
    Status converted = Guarded(path_, [&] {
      return spec_.precision == Precision::kHigh ? stages_.high(ctx_, task)
                                                 : stages_.low(ctx_, task);
    });
    // A channel stopped because the other failed reports nothing itself.
    if (!(converted.code == StatusCode::kAborted && !outcome_.ok())) {
      if (converted.code == StatusCode::kWriteFailed)
        converted = Naming(converted, oneBit_[side].path());
      if (converted.code == StatusCode::kReadFailed)
        converted = Naming(converted, channel_[side].path());
      outcome_.Fail(InStep(Naming(converted, path_), Step::kChannel));
    }
  }
  // A 1-bit file whose last block never reached the disk is no result.
  outcome_.Fail(InStep(oneBit_[side].Close(), Step::kChannel));
  (void)channel_[side].Close();
}

void JobRun::ConvertChannels() {
  omp_lock_t jobLock;
  omp_init_lock(&jobLock);
  // Two sections need no more threads (starting the others costs time).
#pragma omp parallel sections num_threads(std::min(2, omp_get_max_threads()))
  {
#pragma omp section
    ConvertChannel(0, &jobLock);
#pragma omp section
    ConvertChannel(1, &jobLock);
  }
  omp_destroy_lock(&jobLock);
  // The channel work files are done with: their disk is free for the output.
  for (WorkFile& f : channel_) f.Remove();
}

// The output, under a name of its own until it is complete.
void JobRun::WriteOutputFile() {
  if (outcome_.ok())
    outcome_.Fail(InStep(ConfirmReplace(ctx_, job_.kept_, outputPath_), Step::kWrite));
  for (int side = 0; side < 2 && outcome_.ok(); ++side)
    outcome_.Fail(InStep(oneBit_[side].OpenForReading(), Step::kWrite));
  if (outcome_.ok()) {
    const std::string suffix = OutputSuffix(DsdMultiple(spec_.rate), spec_.format);
    outcome_.Fail(InStep(output_.Create(folder_, base_ + suffix), Step::kWrite));
    job_.Record(output_);
  }
  if (!outcome_.ok()) return;
  Status written = Guarded(path_, [&] {
    const std::vector<uint8_t> tag = stages_.tag ? stages_.tag(path_) : std::vector<uint8_t>{};
    return stages_.write(spec_.format, layout_, oneBit_[0].stream(), oneBit_[1].stream(),
                         output_.stream(), tag);
  });
  if (written.code == StatusCode::kReadFailed) written = Naming(written, oneBit_[0].path());
  outcome_.Fail(InStep(Naming(written, outputPath_), Step::kWrite));
}

// The user knows the output by its final name, not by the temporary one.
void JobRun::Commit() {
  if (!outcome_.ok()) return;
  Status committed = output_.CommitAs(outputPath_);
  if (!committed) committed.path = outputPath_;
  outcome_.Fail(InStep(committed, Step::kWrite));
}

void JobRun::AddReports(JobReport& report) const {
  for (const ChannelReport& r : reports_) {
    report.limitedSamples += r.limitedSamples;
    report.peakInput = std::max(report.peakInput, r.peakInput);
    report.restarts += r.restarts;
  }
}

Status JobRun::Run(JobReport* report) {
  ShowStart();
  if (Status s = Prepare(); !s) return InStep(s, Step::kCheck);
  StartPlanning();
  Split();
  JoinPlanning();
  ConvertChannels();
  WriteOutputFile();
  Commit();
  if (report) AddReports(*report);
  return outcome_.first();
}

std::vector<uint8_t> RenderSourceTag(const std::string& sourcePath) {
  return RenderId3v2(ReadTags(sourcePath));
}

Status ConversionJob::Run(JobContext& ctx, const JobSpec& spec, JobReport* report) {
  {
    std::lock_guard lock(madeMutex_);
    made_.clear();
  }
  JobRun run(*this, ctx, spec);
  return run.Run(report);
}

std::vector<std::string> ConversionJob::WorkFilesMade() const {
  std::lock_guard lock(madeMutex_);
  return made_;
}

}  // namespace tolvane
