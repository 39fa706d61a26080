// Scaffolding for the fault-injection tests: temporary folders that an
// unprivileged user can enter, a process-wide file-size limit, running as
// an unprivileged user, a tiny tmpfs, and listings of what a job left.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/job_files.h"

namespace tolvane::hardening {

namespace fs = std::filesystem;

// The unprivileged account used when the tests run as root (root ignores
// permission bits, so a read-only folder is only read-only to others).
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// A fresh folder under $TMPDIR (or /tmp), mode 0755 so that the
// unprivileged user can reach the files the test hands it. Removed with
// everything below it, read-only parts included.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolvane-harden-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names of all files below dir (relative), sorted; empty when dir is missing.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return names;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A job's work files and its output under a temporary name.
inline std::vector<std::string> WorkFilesBelow(const std::string& dir) {
  return testing::JobFilesBelow(dir);
}

inline std::vector<std::string> DsdiffFilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : FilesBelow(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dff") == 0) out.push_back(n);
  return out;
}

// While alive, no file of this process may grow beyond `bytes`; a write
// past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
  bool ok_ = false;
};

// While alive, the whole process (every thread: glibc applies set*id to
// all of them) acts as the unprivileged user. Only possible as root; a
// process that is not root is unprivileged already.
class ActAsNobody {
 public:
  ActAsNobody() {
    if (geteuid() != 0) return;
    switched_ = setegid(kNobodyGid) == 0 && seteuid(kNobodyUid) == 0;
    if (!switched_) setegid(0);
  }
  ~ActAsNobody() {
    if (!switched_) return;
    if (seteuid(0) != 0 || setegid(0) != 0) std::abort();
  }
  // True when permission bits now apply to this process.
  bool effective() const { return switched_ || geteuid() != 0; }

 private:
  bool switched_ = false;
};

// A tmpfs of `bytes` (and at most `inodes` files and folders, when given)
// mounted on dir (created), unmounted when done. Needs CAP_SYS_ADMIN;
// error() says why when it could not be mounted.
class TinyTmpfs {
 public:
  TinyTmpfs(const std::string& dir, uint64_t bytes, uint64_t inodes = 0) : dir_(dir) {
    fs::create_directories(dir_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (inodes > 0) options += ",nr_inodes=" + std::to_string(inodes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TinyTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system that holds dir until at most `leave` bytes are
// free, with a file named `name`. Returns false when it could not.
inline bool FillFileSystem(const std::string& dir, const std::string& name, uint64_t leave) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<char> chunk(4096, 0);
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
  }
  std::clearerr(f);
  const int fd = fileno(f);
  struct stat st {};
  fstat(fd, &st);
  const off_t keep = st.st_size > off_t(leave) ? st.st_size - off_t(leave) : 0;
  const bool ok = ftruncate(fd, keep) == 0;
  std::fclose(f);
  return ok;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  long maxRssKiB = 0;
  std::string out, err;
};

// A child process: argv run with stdin from /dev/null, stdout and stderr
// in files of its own below logDir; inChild runs in the child just before
// exec (a file-size limit, a signal disposition). Killed if still running
// when destroyed.
class Process {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& logDir,
             const std::vector<std::string>& extraEnv = {},
             const std::function<void()>& inChild = {}, const std::string& cwd = {}) {
    static std::atomic<int> serial{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    outPath_ = logDir + "/stdout-" + tag + ".txt";
    errPath_ = logDir + "/stderr-" + tag + ".txt";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      if (!std::freopen("/dev/null", "rb", stdin) ||
          !std::freopen(outPath_.c_str(), "wb", stdout) ||
          !std::freopen(errPath_.c_str(), "wb", stderr))
        _exit(126);
      // The specified (Japanese) texts, whatever the suite's locale.
      setenv("TOLVANE_LANG", "ja", 1);
      for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
      if (inChild) inChild();
      execv(args[0], args.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    rusage usage{};
    int status = 0;
    if (wait4(pid_, &status, WNOHANG, &usage) != pid_) return true;
    Ended(status, usage);
    return false;
  }
  // Waits at most `seconds`; a child still running then is killed (the
  // result says so: signal SIGKILL and a note on err).
  ProcessResult Wait(int seconds = 300) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool late = false;
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        late = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    result_.out = ReadFile(outPath_);
    result_.err = ReadFile(errPath_) + (late ? "\n[killed after the deadline]" : "");
    return result_;
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  void Ended(int status, const rusage& usage) {
    pid_ = -1;
    if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.maxRssKiB = usage.ru_maxrss;
  }

  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  ProcessResult result_;
};

inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& logDir,
                                const std::vector<std::string>& extraEnv = {},
                                const std::function<void()>& inChild = {}) {
  Process p;
  if (!p.Start(argv, logDir, extraEnv, inChild)) return {};
  return p.Wait();
}

}  // namespace tolvane::hardening
