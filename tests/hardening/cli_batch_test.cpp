// tolvane-cli as a user runs it, under stress: a batch of 50 short files in
// one process (every file converts, memory stays flat, no leak), and a
// full disk for the whole process (a file-size limit set in the child
// before exec, SIGXFSZ ignored).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/coefficient_files.h"
#include "hardening/hardening_support.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::DsdiffFilesBelow;
using hardening::TempDir;
using hardening::WorkFilesBelow;
namespace fs = std::filesystem;

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  long maxRssKiB = 0;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv with stdout and stderr in files below dir and stdin from
// /dev/null; inChild runs in the child just before exec.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& extraEnv = {},
                         const std::function<void()>& inChild = {}) {
  const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "rb", stdin);
    std::freopen(outPath.c_str(), "wb", stdout);
    std::freopen(errPath.c_str(), "wb", stderr);
    for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
    if (inChild) inChild();
    execv(args[0], args.data());
    _exit(127);
  }
  ProcessResult r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.maxRssKiB = usage.ru_maxrss;
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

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
// quarantine. One arena and a small quarantine leave only what is held.
const std::vector<std::string> kChildEnv = {
    "MALLOC_ARENA_MAX=1", "ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=1:halt_on_error=1"};

TEST_F(CliBatch, FiftyFilesInOneProcessAllConvertWithFlatMemory) {
  // The first jobs warm up the allocator (thread caches, FFTW's thread
  // pool); from 20 files on, the peak no longer moves.
  const std::string some = MakeSources("some", 20, 2205);
  const std::string many = MakeSources("many", 50, 2205);
  const std::string outSome = dir / "out-some", outMany = dir / "out-many";

  const ProcessResult r20 = RunProcess(CliArgs(outSome, some), dir.path(), kChildEnv);
  ASSERT_EQ(r20.exitCode, 0) << r20.err;
  const ProcessResult r50 = RunProcess(CliArgs(outMany, many), dir.path(), kChildEnv);
  // In the sanitized build a leak found at exit fails the run here.
  ASSERT_EQ(r50.exitCode, 0) << r50.err;

  EXPECT_EQ(DsdiffFilesBelow(outMany).size(), 50u);
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_NE(r50.out.find("50件の処理を実行しました"), std::string::npos) << r50.out;
  // 30 more jobs may not cost 8 MiB more peak memory: a job's five 512 KiB
  // stream buffers alone are 2.5 MiB, so keeping even a tenth of a job's
  // memory per file shows.
  EXPECT_LT(r50.maxRssKiB, r20.maxRssKiB + 8 * 1024)
      << "peak RSS for 20 files " << r20.maxRssKiB << " KiB, for 50 files " << r50.maxRssKiB
      << " KiB";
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

TEST_F(CliBatch, FullDiskFailsEveryFileReportsAndLeavesNothing) {
  const std::string sources = MakeSources("src", 3, 2205);
  const std::string out = dir / "out";
  // The channel work files fit (32 KiB each: 4096 doubles), the 1-bit work
  // files at DSD64 (256 KiB and more) do not.
  const ProcessResult r = RunProcess(CliArgs(out, sources), dir.path(), kChildEnv, [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(WorkFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(DsdiffFilesBelow(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(r.out, "0件の処理を実行しました（3件失敗）\n");
  // Each file's failure names a 1-bit work file (the channel that hit the
  // limit first) and the reason, and is listed again at the end.
  for (const char* tone : {"tone00", "tone01", "tone02"}) {
    SCOPED_TRACE(tone);
    const std::string source = sources + "/" + tone + ".wav";
    const std::string prefix = "tolvane-cli: 失敗: " + source + ": " + out + "/" + tone + "_tmp";
    const std::size_t listed = r.err.find(prefix);
    ASSERT_NE(listed, std::string::npos) << r.err;
    const std::string line = r.err.substr(listed, r.err.find('\n', listed) - listed);
    EXPECT_TRUE(line == prefix + "LDSDに書き込めませんでした — ファイルサイズの上限を超えました" ||
                line == prefix + "RDSDに書き込めませんでした — ファイルサイズの上限を超えました")
        << line;
  }
}

}  // namespace
}  // namespace tolvane
