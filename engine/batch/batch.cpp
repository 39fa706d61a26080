#include "engine/batch/batch.h"

#include "engine/batch/album.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <new>
#include <thread>

#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/resource_limits.h"
#include "engine/common/texts.h"
#include "engine/sources/source_checks.h"
#include "engine/sources/source_input.h"
#include "engine/sources/wav_input.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

bool EntryExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The name a named folder gives its mirror: its last component, whatever
// trailing slashes it was written with ("" for "/").
std::string FolderName(const std::string& folder) {
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed == "/") return {};
  return fs::path(trimmed).filename().string();
}

}  // namespace

void SourceCollector::Add(const std::string& given) {
  std::string path = given;
  if (form_ == Paths::kAbsolute) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(given), ec);
    if (ec) p = fs::path(given);
    path = p.lexically_normal().string();
  }
  std::error_code ec;
  if (!path.empty() && fs::is_directory(path, ec)) {
    AddFolder(path, FolderName(path));
  } else {
    AddFile(path, std::nullopt);
  }
}

void SourceCollector::AddFile(const std::string& path, std::optional<std::string> mirror) {
  if (seenFiles_.insert(path).second) {
    files_.push_back(path);
    mirrors_.push_back(std::move(mirror));
  }
}

void SourceCollector::AddFolder(const std::string& folder, const std::string& mirror) {
  std::error_code ec;
  const std::string canonical = fs::canonical(folder, ec).string();
  if (ec || !seenFolders_.insert(canonical).second) return;

  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  for (; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A folder that cannot be read to its end adds what it gave.
  std::sort(names.begin(), names.end());

  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    std::error_code kindError;
    if (fs::is_directory(path, kindError)) {
      AddFolder(path, mirror.empty() ? name : mirror + "/" + name);
    } else if (IsSourceFileName(name) || IsCueSheetName(name)) {
      AddFile(path, mirror);
    } else if (Text reason; IsKnownUndecodedAudioName(name, &reason) &&
                                   seenFiles_.insert(path).second) {
      skipped_.push_back({path, std::move(reason)});
    }
  }
}

std::string MirrorFolder(const std::string& root, const std::string& mirror) {
  if (mirror.empty()) return root;
  return root.empty() || root.back() != '/' ? root + "/" + mirror : root + mirror;
}

Status MakeMirrorFolders(const std::string& root, const std::string& mirror) {
  std::error_code ec;
  // The root as the engine treats an output folder: its last level only.
  if (!EntryExists(root)) {
    fs::create_directory(root, ec);
    if (ec && !EntryExists(root))
      return Failure(StatusCode::kFolderNotCreated, root, ErrnoReason(ec.value()));
  }
  // The mirror's own levels, each made in turn, so that a failure names the
  // level it happened at.
  fs::path level(root);
  for (const fs::path& part : fs::path(mirror)) {
    if (part.empty() || part == ".") continue;
    level /= part;
    // A link planted at a mirror level would take the outputs elsewhere.
    if (fs::is_symlink(fs::symlink_status(level, ec)))
      return Failure(StatusCode::kFolderNotCreated, level.string(), text::kReasonMirrorLevelIsLink);
    if (EntryExists(level)) continue;
    fs::create_directory(level, ec);
    if (ec && !EntryExists(level))
      return Failure(StatusCode::kFolderNotCreated, level.string(), ErrnoReason(ec.value()));
  }
  return OkStatus();
}

Status CheckOutputRoot(const std::string& given) {
  const std::string root = given.empty() ? "." : given;
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directory(root, ec);
    if (ec && !fs::exists(root))
      return Failure(StatusCode::kFolderNotCreated, root,
                     ec.value() == ENOENT ? Text(text::kReasonParentMissing) : ErrnoReason(ec.value()));
  }
  if (!fs::is_directory(root, ec))
    return Failure(StatusCode::kFolderNotCreated, root, text::kReasonNotAFolder);
  if (access(root.c_str(), W_OK | X_OK) != 0)
    return Failure(StatusCode::kFolderNotCreated, root,
                   errno == EACCES ? Text(text::kReasonNotWritable) : ErrnoReason(errno));
  return OkStatus();
}

int RemoveRowLeftovers(const JobSpec& spec, fs::file_time_type batchStart) {
  const std::string& path = spec.source.path;
  const std::string folder = TargetFolder(spec.outputFolder, path);
  if (folder.empty()) return 0;
  const std::string name = path.substr(path.rfind('/') + 1);
  return RemoveStaleWorkFiles(folder, name.substr(0, name.rfind('.')), batchStart);
}

bool Batch::Reserve(const std::string& output) {
  std::lock_guard lock(outputsMutex_);
  return outputs_.insert(fs::path(output).lexically_normal().string()).second;
}

void Batch::Release(const std::string& output) {
  std::lock_guard lock(outputsMutex_);
  outputs_.erase(fs::path(output).lexically_normal().string());
}

// The job removes its files on every way out; one it could not remove gets
// a second try here.
void Batch::RemoveLeftOver(const ConversionJob& job, const std::vector<std::string>& outputs) {
  for (const std::string& made : job.WorkFilesMade()) {
    if (std::find(outputs.begin(), outputs.end(), made) != outputs.end()) continue;
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(made, ec))) fs::remove(made, ec);
  }
}

RowResult Batch::ConvertRow(JobContext& ctx, const JobSpec& spec) {
  RowResult result;
  const std::string output = JobOutputPath(spec);
  if (!Reserve(output)) {
    result.status =
        InStep(Failure(StatusCode::kOutputTaken, output, spec.source.path), Step::kCheck);
    return result;
  }
  ConversionJob job(kept_, stages_, started_);
  result.status = job.Run(ctx, spec, &result.report);
  RemoveLeftOver(job, {output});
  if (result.status)
    result.outputPath = output;
  else
    Release(output);
  return result;
}

std::vector<RowResult> Batch::ConvertStream(JobContext& ctx, const std::vector<JobSpec>& pieces) {
  std::vector<RowResult> results(pieces.size());
  std::vector<JobSpec> taken;
  std::vector<std::size_t> at;  // position in pieces of each taken one
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string output = JobOutputPath(pieces[i]);
    if (!Reserve(output)) {
      results[i].status =
          InStep(Failure(StatusCode::kOutputTaken, output, pieces[i].source.path), Step::kCheck);
      continue;
    }
    taken.push_back(pieces[i]);
    at.push_back(i);
    outputs.push_back(output);
  }
  if (taken.empty()) return results;
  ConversionJob job(kept_, stages_, started_);
  std::vector<Status> statuses;
  JobReport report;
  job.RunStream(ctx, taken, statuses, &report);
  RemoveLeftOver(job, outputs);
  for (std::size_t k = 0; k < taken.size(); ++k) {
    RowResult& r = results[at[k]];
    r.status = statuses[k];
    // The modulators ran once for the whole stream: the first piece tells.
    if (k == 0) r.report = report;
    if (r.status)
      r.outputPath = outputs[k];
    else
      Release(outputs[k]);
  }
  return results;
}

// What the jobs share: the kept-file set and the output reservations (both
// locked), the stream-buffer table and the random names of work files
// (locked in work_files.cpp), and FFTW. A job makes its plans under its own
// lock, on its planning thread and its channels; jobs side by side plan at
// the same time, which FFTW's planner allows once InitFftw has made it
// thread-safe (it then takes a lock of its own around every planner call and
// every fftw_destroy_plan). The planner's thread count is process-wide
// state, set before each plan; every plan of the engine uses one thread
// (ConversionFftThreads), so whichever job set it last, each plan is made
// with one, and a plan's bytes do not depend on what runs beside it.
namespace {

// What escapes a job anyway must not end the other jobs' thread.
template <typename Convert>
void Guard(const std::string& path, std::vector<RowResult>& results, Convert&& convert) {
  try {
    convert();
  } catch (const std::bad_alloc&) {
    for (RowResult& r : results)
      r.status = Failure(StatusCode::kOutOfMemory, path, text::kReasonOutOfMemory);
  } catch (...) {
    for (RowResult& r : results) r.status = Failure(StatusCode::kInternal, path);
  }
}

// A row of a group, begun by the driver: its context, or why it could not
// begin.
struct GroupMember {
  int row;
  JobSpec spec;
  std::unique_ptr<JobContext> ctx;
  Status failed;
};

std::vector<GroupMember> BeginMembers(const std::vector<int>& group, RowJobs& driver) {
  std::vector<GroupMember> members(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) {
    GroupMember& m = members[i];
    m.row = group[i];
    try {
      m.ctx = driver.Begin(m.row, m.spec, m.failed);
    } catch (const std::bad_alloc&) {
      m.ctx.reset();
      m.failed = Failure(StatusCode::kOutOfMemory, {}, text::kReasonOutOfMemory);
    } catch (...) {
      m.ctx.reset();
      m.failed = Failure(StatusCode::kInternal);
    }
  }
  return members;
}

}  // namespace

void Batch::ConvertRows(const std::vector<int>& rows, int jobs, RowJobs& driver) {
  std::vector<std::vector<int>> groups;
  for (int row : rows) groups.push_back({row});
  ConvertGroups(groups, jobs, driver);
}

void Batch::ConvertGroup(const std::vector<int>& group, RowJobs& driver,
                         const AttemptRunner& runAttempts, const std::function<void()>& ended) {
  std::vector<GroupMember> members = BeginMembers(group, driver);
  // The members that could begin are the pieces; the others end with why.
  std::vector<JobSpec> pieces;
  std::vector<GroupMember*> begun;
  for (GroupMember& m : members) {
    if (m.ctx) {
      pieces.push_back(m.spec);
      begun.push_back(&m);
    }
  }
  std::vector<RowResult> results(pieces.size());
  if (!pieces.empty()) {
    auto attempt = [&] {
      results.assign(pieces.size(), RowResult());
      Guard(pieces.front().source.path, results, [&] {
        if (pieces.size() == 1 && pieces.front().stream.empty())
          results.front() = ConvertRow(*begun.front()->ctx, pieces.front());
        else
          results = ConvertStream(*begun.front()->ctx, pieces);
      });
      for (const RowResult& r : results)
        if (r.status.code == StatusCode::kOutOfMemory) return true;
      return false;
    };
    const bool ran = runAttempts ? runAttempts(attempt) : (attempt(), true);
    if (!ran)
      for (RowResult& r : results) r.status = Failure(StatusCode::kAborted);
  }
  if (ended) ended();
  std::size_t next = 0;
  for (GroupMember& m : members) {
    if (m.ctx) {
      driver.End(m.row, m.ctx.get(), results[next++]);
    } else {
      RowResult failed;
      failed.status = m.failed.ok() ? Failure(StatusCode::kInternal) : m.failed;
      driver.End(m.row, nullptr, failed);
    }
  }
}

namespace {

// Groups running, and how many may: a group that ran out of memory beside
// others steps aside, waits for room and runs again, and from then on
// fewer run at once; one that fails so while it runs alone (no other may
// start) keeps its failure.
class GroupSlots {
 public:
  explicit GroupSlots(int allowed) : allowed_(allowed) {}

  // Takes a place for a new group; false when fewer run at once from now on.
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (running_ + waiting_ >= allowed_) return false;
    ++running_;
    return true;
  }

  void Leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    ended_.notify_all();
  }

  // Runs an attempt (true when it ran out of memory) until it does not, or
  // until it did alone or the run was stopped; false when it was stopped.
  bool RunAttempts(const std::function<bool()>& attempt, RowJobs& driver) {
    bool alone = false;
    {
      std::lock_guard lock(mutex_);
      alone = running_ == 1 && allowed_ == 1;
    }
    for (;;) {
      if (!attempt() || alone) return true;
      std::unique_lock lock(mutex_);
      --running_;
      ++waiting_;
      ended_.notify_all();
      allowed_ = std::max(1, std::min(allowed_, running_));
      bool stopped = false;
      while (running_ >= allowed_ && !stopped) {
        ended_.wait_for(lock, std::chrono::milliseconds(200));
        stopped = !driver.MayStart();
      }
      --waiting_;
      ++running_;
      if (stopped) return false;
      alone = running_ == 1 && allowed_ == 1;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;  // groups converting now
  int waiting_ = 0;  // groups stepped aside, before any new one
  int allowed_;
};

}  // namespace

void Batch::ConvertGroups(const std::vector<std::vector<int>>& groups, int jobs, RowJobs& driver) {
  std::atomic<std::size_t> next{0};
  const int count = std::max(1, std::min<int>(jobs, int(groups.size())));
  GroupSlots slots(count);
  const AttemptRunner runAttempts = [&](const std::function<bool()>& attempt) {
    return slots.RunAttempts(attempt, driver);
  };
  // Each worker takes the next group not yet started, so the groups start
  // in order whatever ends first.
  auto work = [&] {
    for (;;) {
      if (!slots.Enter()) return;
      auto leave = [&] { slots.Leave(); };
      if (!driver.MayStart()) return leave();
      const std::size_t index = next.fetch_add(1);
      if (index >= groups.size()) return leave();
      ConvertGroup(groups[index], driver, runAttempts, leave);
    }
  };

  std::vector<std::thread> helpers;
  for (int i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at once; the rows still all run
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

uint64_t PerFileMemoryBytes(DsdRate rate, Precision precision) {
  // The peak resident set of a one-file run of tolvane-cli (the process's
  // own 9 MiB included), about a tenth added and rounded up; measured with
  // the shipped set (383 FIR taps, 12 IIR sections, order 8) from a 44.1 kHz
  // 24-bit source, and the same for 2 s and 30 s sources: high precision
  // 32.4 / 33.2 / 37.6 / 43.2 / 62.2 / 86.1 / 161.8 / 306.8 MiB from DSD16
  // to DSD2048, low precision 11.9 / 11.8 / 12.3 / 13.7 / 16.6 / 21.8 /
  // 17.4 / 24.2 MiB. Files run side by side take less each (eight DSD64
  // high files at once peaked at 233 MiB in all).
  constexpr uint64_t MiB = uint64_t(1) << 20;
  static constexpr uint64_t kHigh[kDsdRateCount] = {
      36 * MiB, 37 * MiB, 42 * MiB, 48 * MiB, 69 * MiB, 95 * MiB, 178 * MiB, 338 * MiB};
  static constexpr uint64_t kLow[kDsdRateCount] = {
      14 * MiB, 14 * MiB, 14 * MiB, 16 * MiB, 19 * MiB, 24 * MiB, 24 * MiB, 27 * MiB};
  const int index = RateIndex(rate);
  return precision == Precision::kHigh ? kHigh[index] : kLow[index];
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? int(online) : 1;
}

namespace {

uint64_t MemAvailableBytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

}  // namespace

int DefaultParallelJobs(DsdRate rate, Precision precision, uint64_t availableBytes) {
  int jobs = std::max(1, (UsableProcessors() + 1) / 2);
  if (availableBytes == 0) availableBytes = MemAvailableBytes();
  if (availableBytes > 0) {
    const uint64_t fit = availableBytes / 2 / PerFileMemoryBytes(rate, precision);
    jobs = int(std::min<uint64_t>(uint64_t(jobs), std::max<uint64_t>(fit, 1)));
  }
  // Under an address-space limit, what is left of it, with a quarter kept
  // back, at a job's memory and its three threads' stacks (the job's own,
  // its second channel's and its planning thread's).
  if (const uint64_t left = AddressSpaceLeft(); left > 0) {
    const uint64_t perJob = PerFileMemoryBytes(rate, precision) + 3 * ThreadStackBytes();
    const uint64_t fit = left / 4 * 3 / perJob;
    jobs = int(std::min<uint64_t>(uint64_t(jobs), std::max<uint64_t>(fit, 1)));
  }
  return jobs;
}

std::string DoneCountText(int converted, Language language) {
  return Tr(language, text::kDone, converted);
}

std::string ShippedCoefficientFolder() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path bin = program.parent_path();
  // Installed: the set lies where the install put it relative to bin.
  const fs::path installed = (bin / TOLVANE_INSTALLED_COEFFICIENTS).lexically_normal();
  if (HoldsCoefficientFiles(installed.string())) return installed.string();
  // A program of the build tree reads the source tree's set.
  const std::string build = fs::path(TOLVANE_BUILD_TREE).lexically_normal().string();
  const std::string where = program.lexically_normal().string();
  if (where.compare(0, build.size() + 1, build + "/") == 0 &&
      HoldsCoefficientFiles(TOLVANE_SOURCE_COEFFICIENTS))
    return TOLVANE_SOURCE_COEFFICIENTS;
  return {};
}

bool HoldsCoefficientFiles(const std::string& folder) {
  std::error_code ec;
  const fs::path base = folder.empty() ? fs::path(".") : fs::path(folder);
  for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
    if (fs::is_regular_file(base / name, ec)) return true;
  for (int i = 0; i < kDsdRateCount; ++i)
    if (fs::is_regular_file(base / PerRateNoiseShapingFileName(16u << i), ec)) return true;
  return false;
}

}  // namespace tolvane
