// tolvane-cli as a user runs it, under stress: a batch of 80 short files in
// one process (every file converts, memory stays flat, no leak), and a
// full disk for the whole process (a file-size limit set in the child
// before exec, SIGXFSZ left at its default: the program itself must keep
// it from killing the run).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "hardening/hardening_support.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::DsdiffFilesBelow;
using hardening::FilesBelow;
using hardening::ProcessResult;
using hardening::ReadFile;
using hardening::RunProcess;
using hardening::TempDir;
using hardening::WorkFilesBelow;
namespace fs = std::filesystem;

class CliBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(coeffs);
    for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
      fs::copy_file(std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs/" + name, coeffs + "/" + name);
  }

  // count stereo 16-bit 44.1 kHz files of `frames` frames in dir/name.
  std::string MakeSources(const std::string& name, int count, uint64_t frames) {
    const std::string folder = dir / name;
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
      testing::WavSpec spec;
      char file[32];
      std::snprintf(file, sizeof file, "/tone%02d.wav", i);
      testing::WriteSineWav(folder + file, spec, 200.0 + 50 * i, 0.5, frames);
    }
    return folder;
  }

  std::vector<std::string> CliArgs(const std::string& out, const std::string& sources) {
    return {TOLVANE_CLI_PATH, "-r", "DSD64", "-p", "high", "-c", coeffs, "-o", out, "-y", sources};
  }

  TempDir dir;
  std::string coeffs = dir / "coeffs";
};

// Peak memory of the program itself: glibc gives every new thread (the
// job's OpenMP team, FFTW's workers) an arena of its own, which looks like
// growth over the first files; AddressSanitizer keeps freed blocks in its
// quarantine. One arena and a small quarantine leave only what is held
// (and the program keeps large blocks off the heap: InitAllocator).
const std::vector<std::string> kChildEnv = {
    "MALLOC_ARENA_MAX=1", "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1:halt_on_error=1"};

TEST_F(CliBatch, EightyFilesInOneProcessAllConvertWithFlatMemory) {
  // The first jobs warm up the allocator (thread caches, FFTW's thread
  // pool); from 20 files on, what is held no longer grows.
  const std::string some = MakeSources("some", 20, 2205);
  const std::string many = MakeSources("many", 80, 2205);

  // One file after another: files side by side would hold their memory at
  // once.
  auto oneAtATime = [](std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-j", "1"});
    return args;
  };
  // A peak is the highest of every job's own, and a job's depends on how
  // its threads happened to run (a busy machine moves it by some MiB), so
  // 80 jobs reach higher than 20 by chance alone. The 20 files' peak is the
  // highest of three runs, which gives it nearly as many chances.
  long peakOfSome = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const std::string out = dir / ("out-some" + std::to_string(run));
    const ProcessResult r = RunProcess(oneAtATime(CliArgs(out, some)), dir.path(), kChildEnv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    peakOfSome = std::max(peakOfSome, r.maxRssKiB);
  }
  const std::string outMany = dir / "out-many";
  const ProcessResult rMany = RunProcess(oneAtATime(CliArgs(outMany, many)), dir.path(), kChildEnv);
  // In the sanitized build a leak found at exit fails the run here.
  ASSERT_EQ(rMany.exitCode, 0) << rMany.err;

  EXPECT_EQ(DsdiffFilesBelow(outMany).size(), 80u);
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_NE(rMany.err.find("\n80件の処理を実行しました\n"), std::string::npos) << rMany.err;
  // 60 more jobs may not cost 8 MiB more peak memory: a job's large buffers
  // here (512 KiB stream buffers, 1 MiB FFT buffers) come to over 14 MiB,
  // so keeping even a thirtieth of a job's memory per file shows (a leak of
  // half a MiB a file adds over 20 MiB here). A heap that grows by
  // fragmenting shows here on a busy machine; allocator_setup_test checks
  // the set-up that prevents it.
  EXPECT_LT(rMany.maxRssKiB, peakOfSome + 8 * 1024)
      << "peak RSS for 20 files " << peakOfSome << " KiB (highest of three runs), for 80 files "
      << rMany.maxRssKiB << " KiB";
}

// The same under valgrind, on fewer files (valgrind runs the threads one at
// a time, about 2 s per job): no definite leak, no invalid access.
TEST_F(CliBatch, TenFilesUnderValgrindLeakNothing) {
  if (TOLVANE_SANITIZED)
    GTEST_SKIP() << "sanitized build: LeakSanitizer checks every tolvane-cli run instead";
  const std::string valgrind = TOLVANE_VALGRIND_PATH;
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
  const std::string sources = MakeSources("src", 10, 441);
  const std::string out = dir / "out";
  std::vector<std::string> args = {valgrind, "--quiet", "--leak-check=full",
                                   "--errors-for-leak-kinds=definite", "--error-exitcode=99"};
  for (const std::string& a : CliArgs(out, sources)) args.push_back(a);
  // Two threads are all the job's two channel sections need.
  const ProcessResult r = RunProcess(args, dir.path(), {"OMP_NUM_THREADS=2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(DsdiffFilesBelow(out).size(), 10u);
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
}

// A file-size limit (ulimit -f) for the whole run: each write past it
// fails with EFBIG instead of the signal ending the process, each file's
// failure is reported with the file and the reason, the run exits with 1,
// nothing of the jobs is left, and an older output of one of the files
// survives. 2205 frames at DSD64: channel work files of 32 KiB, packed
// 1-bit files of 17640 bytes, outputs of 35444 bytes.
TEST_F(CliBatch, FileSizeLimitFailsEveryFileReportsAndLeavesNothing) {
  struct Case {
    const char* what;
    rlim_t limit;
    const char* named;  // what each failure names after the folder and the base name
  };
  const Case cases[] = {
      {"the split's files do not fit", 16 * 1024, "_tmpL0."},
      {"only the outputs do not fit", 34 * 1024, "_DSD64.dffに"},
  };
  const std::string sources = MakeSources("src", 3, 2205);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir / ("out" + std::to_string(n++));
    const std::string out = root + "/src";  // the named folder's tree below -o
    fs::create_directories(out);
    const std::string old = "an older output of tone01";
    std::ofstream(out + "/tone01_DSD64.dff", std::ios::binary) << old;
    const rlim_t limit = c.limit;
    const ProcessResult r = RunProcess(CliArgs(root, sources), dir.path(), kChildEnv, [limit] {
      signal(SIGXFSZ, SIG_DFL);
      rlimit l{};
      getrlimit(RLIMIT_FSIZE, &l);
      l.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &l);
    });
    EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{"tone01_DSD64.dff"});
    EXPECT_EQ(ReadFile(out + "/tone01_DSD64.dff"), old);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("\n0件の処理を実行しました（3件失敗）\n"), std::string::npos) << r.err;
    // Each file's failure names its file and the reason, and is listed
    // again at the end.
    for (const char* tone : {"tone00", "tone01", "tone02"}) {
      SCOPED_TRACE(tone);
      const std::string source = sources + "/" + tone + ".wav";
      const std::string prefix = "tolvane-cli: 失敗: " + source + ": " + out + "/" + tone;
      const std::size_t listed = r.err.find(prefix);
      ASSERT_NE(listed, std::string::npos) << r.err;
      const std::string line = r.err.substr(listed, r.err.find('\n', listed) - listed);
      EXPECT_NE(line.find(std::string(prefix) + c.named), std::string::npos) << line;
      EXPECT_NE(line.find("に書き込めませんでした — ファイルサイズの上限を超えました"),
                std::string::npos)
          << line;
    }
  }
}

}  // namespace
}  // namespace tolvane
