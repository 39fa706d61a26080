// The engine under limits it cannot change: rows that run out of memory
// side by side run again with fewer at once (and fail only alone), the
// default job count fits an address-space limit, and a source is never
// opened for writing by the tag reader.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/batch/batch.h"
#include "engine/common/resource_limits.h"
#include "engine/sources/tags.h"
#include "hardening/hardening_support.h"
#include "support/fake_context.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using hardening::TempDir;

// Splits in flight, the most seen at once, and the limit past which a
// split "runs out of memory".
std::atomic<int> inFlight{0};
std::atomic<int> mostAtOnce{0};
std::atomic<int> memoryFor{2};
std::atomic<int> refusals{0};

Status CrowdedSplit(JobContext&, const SourceInfo&, std::FILE* l, std::FILE* r) {
  const int now = ++inFlight;
  int seen = mostAtOnce.load();
  while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
  }
  // Long enough for the others to start beside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const bool fits = now <= memoryFor.load();
  --inFlight;
  if (!fits) {
    ++refusals;
    return Failure(StatusCode::kOutOfMemory, {}, "split double");
  }
  const double v[2] = {0.5, -0.5};
  std::fwrite(v, sizeof v, 1, l);
  std::fwrite(v, sizeof v, 1, r);
  return OkStatus();
}
Status Channel(JobContext&, const ChannelTask& task) {
  for (double v; std::fread(&v, sizeof v, 1, task.channelIn) == 1;)
    std::fputc(v >= 0 ? 1 : 0, task.oneBitOut);
  return OkStatus();
}
Status Write(OutputFormat, const DsdiffLayout&, std::FILE* l, std::FILE*, std::FILE* out,
             const std::vector<uint8_t>&) {
  std::fseek(l, 0, SEEK_SET);
  for (int a; (a = std::fgetc(l)) != EOF;) std::fputc(a, out);
  return OkStatus();
}

// Each row a source of its own name in one folder; the results by row.
class Rows : public RowJobs {
 public:
  explicit Rows(const std::string& out) : out_(out) {}
  bool MayStart() override { return true; }
  std::unique_ptr<JobContext> Begin(int row, JobSpec& spec, Status&) override {
    spec.outputFolder = out_;
    spec.rate = DsdRate::kDsd64;
    spec.source.name = std::string("s").append(std::to_string(row));
    spec.source.path = std::string("/Music/").append(spec.source.name).append(".wav");
    spec.source.sampleRate = 44100;
    spec.source.channels = 2;
    spec.source.frames = 2;
    return std::make_unique<testing::FakeContext>();
  }
  void End(int row, JobContext*, const RowResult& result) override {
    std::lock_guard lock(mutex_);
    results_[row] = result.status;
  }
  std::map<int, Status> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::string out_;
  std::mutex mutex_;
  std::map<int, Status> results_;
};

StageOperations Crowded() {
  StageOperations stages;
  stages.split = &CrowdedSplit;
  stages.high = &Channel;
  stages.low = &Channel;
  stages.write = &Write;
  stages.tag = nullptr;
  stages.check = nullptr;
  stages.planAhead = nullptr;
  return stages;
}

// Memory for two at once, four asked for: every row converts, the later
// ones fewer at once. Memory for none: every row fails with the reason,
// once each, and the run ends.
TEST(RowsUnderMemory, RowsThatDoNotFitSideBySideRunAgainFewerAtOnce) {
  struct Case {
    const char* what;
    int memoryFor;
    bool allConvert;
  };
  for (const Case& c : {Case{"two fit", 2, true}, Case{"one fits", 1, true},
                        Case{"none fits", 0, false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    memoryFor = c.memoryFor;
    mostAtOnce = 0;
    refusals = 0;
    const std::vector<int> rows = {0, 1, 2, 3, 4, 5, 6, 7};
    Rows driver(dir.path());
    Batch batch(Crowded());
    batch.ConvertRows(rows, 4, driver);
    const std::map<int, Status> results = driver.results();
    ASSERT_EQ(results.size(), rows.size());
    for (const auto& [row, status] : results) {
      if (c.allConvert) {
        EXPECT_TRUE(status.ok()) << row << ": " << status.reason;
      } else {
        EXPECT_EQ(status.code, StatusCode::kOutOfMemory) << row;
      }
    }
    EXPECT_GE(mostAtOnce.load(), 2) << "the rows never ran side by side";
    if (c.allConvert) {
      EXPECT_GT(refusals.load(), 0) << "no row met the limit";
      EXPECT_EQ(hardening::FilesBelow(dir.path()).size(), rows.size());
    }
    EXPECT_EQ(hardening::WorkFilesBelow(dir.path()), std::vector<std::string>{});
  }
}

// Under an address-space limit the default job count fits three quarters
// of what is left of it at a job's memory and three thread stacks each.
TEST(DefaultJobs, AnAddressSpaceLimitIsRespectedAsMemAvailableIs) {
#if TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const uint64_t plenty = uint64_t(1) << 40;  // MemAvailable out of the way
  const int unlimited = DefaultParallelJobs(DsdRate::kDsd64, Precision::kHigh, plenty);
  EXPECT_EQ(unlimited, std::max(1, (UsableProcessors() + 1) / 2));
  const uint64_t perJob = PerFileMemoryBytes(DsdRate::kDsd64, Precision::kHigh) + 3 * ThreadStackBytes();
  for (uint64_t room : {uint64_t(0), perJob, 2 * perJob, 4 * perJob}) {
    SCOPED_TRACE(room);
    // What is mapped now, and room more.
    ASSERT_EQ(AddressSpaceLeft(), 0u) << "a limit is set already";
    rlimit tight = saved;
    std::ifstream status("/proc/self/status");
    uint64_t vmKib = 0;
    for (std::string key; status >> key;)
      if (key == "VmSize:") {
        status >> vmKib;
        break;
      }
    tight.rlim_cur = rlim_t(vmKib * 1024 + room + (8u << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const uint64_t left = AddressSpaceLeft();
    const int jobs = DefaultParallelJobs(DsdRate::kDsd64, Precision::kHigh, plenty);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_GT(left, 0u);
    const int fit = int(std::max<uint64_t>(1, left / 4 * 3 / perJob));
    EXPECT_EQ(jobs, std::min(unlimited, fit));
  }
}

// The tag reader opens a source for reading only: the file is never
// closed after a write-mode open.
TEST(TagReader, OpensTheSourceReadOnly) {
  TempDir dir;
  const std::string source = dir / "song.wav";
  testing::WavSpec spec;
  testing::WriteSineWav(source, spec, 997.0, 0.5, 4410);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, source.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
  (void)ReadTags(source);
  bool closedAfterWriting = false, closedAfterReading = false;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      closedAfterWriting = closedAfterWriting || (e->mask & IN_CLOSE_WRITE);
      closedAfterReading = closedAfterReading || (e->mask & IN_CLOSE_NOWRITE);
      p += sizeof(inotify_event) + e->len;
    }
  close(watch);
  EXPECT_TRUE(closedAfterReading) << "the tag reader never opened the source";
  EXPECT_FALSE(closedAfterWriting) << "the tag reader opened the source for writing";
}

}  // namespace
}  // namespace tolvane
