#include "engine/job/conversion_job.h"

#include <omp.h>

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
#include "engine/common/resource_limits.h"
#include "engine/job/job_context.h"
#include "engine/job/space_reservation.h"
#include "engine/outputs/bit_range.h"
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

// The most disk the job holds at once: the channel work files with the
// 1-bit work files while the channels run, then the 1-bit work files with
// the output while it is written (the channel work files are gone by then).
uint64_t DiskNeeded(uint64_t channelValues, uint64_t outputSamples,
                    uint64_t outputBytes) {
  const uint64_t channels = 2 * 8 * channelValues;
  const uint64_t oneBit = 2 * ((outputSamples + 7) / 8);
  return std::max(channels + oneBit, oneBit + outputBytes);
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
  const std::string suffix = OutputSuffix(DsdMultiple(spec.rate), spec.format);
  if (spec.outputName.empty()) return WorkFilePath(spec.outputFolder, spec.source.path, suffix);
  const std::string folder = TargetFolder(spec.outputFolder, spec.source.path);
  return folder.empty() ? std::string() : folder + "/" + spec.outputName + suffix;
}

bool SameStream(const JobSpec& a, const JobSpec& b) {
  if (a.stream.size() != b.stream.size()) return false;
  for (std::size_t i = 0; i < a.stream.size(); ++i)
    if (a.stream[i].path != b.stream[i].path) return false;
  return true;
}

// One Run of a job: its values, its files and its first failure, and the
// steps in the order they run. A job converts one stream (one source, or an
// album's sources one after another) and writes one output per piece of it.
class JobRun {
 public:
  JobRun(ConversionJob& job, JobContext& ctx, const std::vector<JobSpec>& pieces)
      : job_(job), ctx_(ctx), pieces_(pieces), spec_(pieces.front()), stages_(job.stages_),
        sources_(spec_.stream.empty() ? std::vector<SourceInfo>{spec_.source} : spec_.stream),
        path_(spec_.source.path), base_(BaseName(spec_.source.path)) {}

  // results: one status per piece.
  void Run(std::vector<Status>& results, JobReport* report);

 private:
  // Where one piece goes and what it holds, worked out in Prepare.
  struct Piece {
    uint64_t begin = 0, frames = 0;  // in source frames of the stream
    DsdiffLayout layout;
    std::string outputPath, base;
    bool wholeStream = false;  // the piece is the stream: no cut
  };

  void ShowStart();
  Status Prepare();
  Status PreparePieces();
  void StartPlanning();
  void Split();
  void JoinPlanning();
  void ConvertChannels();
  void ConvertChannel(int side, omp_lock_t* lock);
  bool OpenChannelFiles(int side, omp_lock_t* lock);
  ChannelTask TaskFor(int side, omp_lock_t* lock);
  Status WritePiece(std::size_t index);
  Status CutPiece(const Piece& piece, WorkFile bits[2]);
  std::vector<uint8_t> TagFor(std::size_t index) const;
  void AddReports(JobReport& report) const;

  ConversionJob& job_;
  JobContext& ctx_;
  const std::vector<JobSpec>& pieces_;
  const JobSpec& spec_;
  const StageOperations stages_;
  const std::vector<SourceInfo> sources_;
  const std::string path_;
  const std::string base_;
  uint32_t ratio_ = 0;
  DsdiffLayout layout_;  // of the whole stream
  std::vector<Piece> plan_;
  std::string folder_;
  // Planning beside the split; the channels find its plans in FFTW's
  // wisdom. Joined (or cancelled) before the channels, and its plans
  // destroyed after them (it is declared before the files, so it outlives
  // every step).
  std::unique_ptr<PlanningAhead> planning_;
  // Every file of the job removes itself on every way out, the outputs
  // included until they are renamed into place.
  WorkFile channel_[2], oneBit_[2];
  ChannelReport reports_[2];
  JobOutcome outcome_;
  SpaceReservation space_;
};

void ConversionJob::Record(const WorkFile& file) {
  std::lock_guard lock(madeMutex_);
  if (file.made()) made_.push_back(file.path());
}

void JobRun::ShowStart() {
  ctx_.SetUpperLine(Tr(ctx_.TextLanguage(), text::kConverting, path_));
  ctx_.SetProgressRange(100);
  ctx_.SetProgressPosition(0);
  ctx_.SetStageText(Pick(text::kStagePreparing, ctx_.TextLanguage()));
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
                   Text(text::kReasonRate, source.sampleRate));
  uint64_t frames = 0;
  for (const SourceInfo& s : sources_) {
    // One stream has one rate: its filters cannot change rate at a join.
    if (s.sampleRate != source.sampleRate)
      return Failure(StatusCode::kInvalidSettings, s.path, Text(text::kReasonRate, s.sampleRate));
    frames += s.frames;
  }
  layout_ = ComputeDsdiffLayout(source.sampleRate, frames, spec_.rate);
  if (Status s = PreparePieces(); !s) return s;
  // A broken coefficient file is reported once, before any file is made.
  if (stages_.check) {
    if (Status s = stages_.check(spec_.coefficientFolder, spec_.rate, spec_.precision); !s)
      return s;
  }
  if (Status s = EnsureTargetFolder(spec_.outputFolder, path_); !s) return s;
  folder_ = TargetFolder(spec_.outputFolder, path_);
  RemoveStaleWorkFiles(folder_, base_, job_.batchStart_);
  uint64_t lastStage = 0;
  for (const Piece& piece : plan_) {
    if (piece.base != base_) RemoveStaleWorkFiles(folder_, piece.base, job_.batchStart_);
    // A cut piece holds its own two 1-bit files beside its output.
    const uint64_t cut = piece.wholeStream ? 0 : 2 * ((piece.layout.samplesPerChannel + 7) / 8);
    lastStage = std::max(lastStage, cut + OutputBytes(spec_.format, piece.layout));
  }
  const uint64_t needed = DiskNeeded(layout_.frames, layout_.samplesPerChannel, lastStage);
  // Held until the job returns: jobs side by side share the disk's account.
  return space_.Reserve(ctx_, folder_, needed);
}

// Each piece's range, layout and names. A piece of no stream is the whole
// source.
Status JobRun::PreparePieces() {
  for (const JobSpec& p : pieces_) {
    Piece piece;
    if (p.stream.empty()) {
      piece.frames = layout_.frames;
      piece.wholeStream = true;
    } else {
      if (p.streamEnd <= p.streamBegin || p.streamEnd > layout_.frames || !SameStream(p, spec_))
        return Failure(StatusCode::kInvalidSettings, p.source.path);
      piece.begin = p.streamBegin;
      piece.frames = p.streamEnd - p.streamBegin;
      piece.wholeStream = pieces_.size() == 1 && piece.frames == layout_.frames;
    }
    piece.layout = ComputeDsdiffLayout(p.source.sampleRate, piece.frames, p.rate);
    piece.outputPath = JobOutputPath(p);
    piece.base = p.outputName.empty() ? BaseName(p.source.path) : p.outputName;
    plan_.push_back(piece);
  }
  return OkStatus();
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
  // An album's sources one after another in one pair of files: the
  // channels then run through the joins.
  for (const SourceInfo& source : sources_) {
    if (!outcome_.ok()) break;
    Status split = Guarded(source.path, [&] {
      return stages_.split(ctx_, source, channel_[0].stream(), channel_[1].stream());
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
  // A thread the run time cannot start ends the process: where one cannot
  // be started, or where an address-space limit could refuse it between a
  // check and the start (other jobs allocate meanwhile), the two channels
  // run one after the other, which gives the same bytes.
  const int team =
      std::min(2, omp_get_max_threads()) > 1 && ChannelThreadsSafe() && CanStartThread() ? 2 : 1;
#pragma omp parallel sections num_threads(team)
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

// A piece's share of the two 1-bit files, in files of its own packed from
// its first sample.
Status JobRun::CutPiece(const Piece& piece, WorkFile bits[2]) {
  const char* suffix[2] = {kLeftOneBitSuffix, kRightOneBitSuffix};
  for (int side = 0; side < 2; ++side) {
    if (Status s = bits[side].Create(folder_, piece.base + suffix[side]); !s) return s;
    job_.Record(bits[side]);
    Status cut = CopyBitRange(oneBit_[side].stream(), piece.begin * ratio_,
                              piece.layout.samplesPerChannel, bits[side].stream());
    if (cut.code == StatusCode::kReadFailed) cut = Naming(cut, oneBit_[side].path());
    if (cut.code == StatusCode::kWriteFailed) cut = Naming(cut, bits[side].path());
    if (!cut) return cut;
    if (Status s = bits[side].OpenForReading(); !s) return s;
  }
  return OkStatus();
}

std::vector<uint8_t> JobRun::TagFor(std::size_t index) const {
  const JobSpec& p = pieces_[index];
  if (!stages_.tag) return {};
  if (p.tags) return RenderId3v2(*p.tags);
  return stages_.tag(p.source.path);
}

// One piece's output, under a name of its own until it is complete; then
// renamed into place. The user knows it by its final name.
Status JobRun::WritePiece(std::size_t index) {
  const Piece& piece = plan_[index];
  const std::string& sourcePath = pieces_[index].source.path;
  if (Status s = ConfirmReplace(ctx_, job_.kept_, piece.outputPath); !s) return s;
  WorkFile bits[2], output;
  std::FILE* left = oneBit_[0].stream();
  std::FILE* right = oneBit_[1].stream();
  if (!piece.wholeStream) {
    if (Status s = CutPiece(piece, bits); !s) return s;
    left = bits[0].stream();
    right = bits[1].stream();
  } else {
    for (WorkFile& f : oneBit_)
      if (Status s = f.OpenForReading(); !s) return s;
    left = oneBit_[0].stream();
    right = oneBit_[1].stream();
  }
  const std::string suffix = OutputSuffix(DsdMultiple(spec_.rate), spec_.format);
  if (Status s = output.Create(folder_, piece.base + suffix); !s) return s;
  job_.Record(output);
  Status written = Guarded(sourcePath, [&] {
    return stages_.write(spec_.format, piece.layout, left, right, output.stream(),
                         TagFor(index));
  });
  if (written.code == StatusCode::kReadFailed)
    written = Naming(written, piece.wholeStream ? oneBit_[0].path() : bits[0].path());
  if (!written) return Naming(written, piece.outputPath);
  Status committed = output.CommitAs(piece.outputPath);
  if (!committed) committed.path = piece.outputPath;
  return committed;
}

void JobRun::AddReports(JobReport& report) const {
  for (const ChannelReport& r : reports_) {
    report.limitedSamples += r.limitedSamples;
    report.peakInput = std::max(report.peakInput, r.peakInput);
    report.restarts += r.restarts;
  }
}

void JobRun::Run(std::vector<Status>& results, JobReport* report) {
  results.assign(pieces_.size(), OkStatus());
  ShowStart();
  if (Status s = Prepare(); !s) {
    results.assign(pieces_.size(), InStep(s, Step::kCheck));
    return;
  }
  StartPlanning();
  Split();
  JoinPlanning();
  ConvertChannels();
  // The 1-bit files are read from their start for each piece that is not
  // the whole of them; a failure of one piece leaves the others to go on.
  for (int side = 0; side < 2 && outcome_.ok() && !plan_.front().wholeStream; ++side)
    outcome_.Fail(InStep(oneBit_[side].OpenForReading(), Step::kWrite));
  for (std::size_t i = 0; i < plan_.size(); ++i)
    results[i] = outcome_.ok() ? InStep(WritePiece(i), Step::kWrite) : outcome_.first();
  if (report) AddReports(*report);
}

std::vector<uint8_t> RenderSourceTag(const std::string& sourcePath) {
  return RenderId3v2(ReadTags(sourcePath));
}

Status ConversionJob::Run(JobContext& ctx, const JobSpec& spec, JobReport* report) {
  std::vector<Status> results;
  RunStream(ctx, {spec}, results, report);
  return results.front();
}

void ConversionJob::RunStream(JobContext& ctx, const std::vector<JobSpec>& pieces,
                              std::vector<Status>& results, JobReport* report) {
  {
    std::lock_guard lock(madeMutex_);
    made_.clear();
  }
  if (pieces.empty()) {
    results.clear();
    return;
  }
  JobRun run(*this, ctx, pieces);
  run.Run(results, report);
}

std::vector<std::string> ConversionJob::WorkFilesMade() const {
  std::lock_guard lock(madeMutex_);
  return made_;
}

}  // namespace tolvane
