// Helpers for the end-to-end tests: run tolvane-cli (and ffmpeg) as child
// processes in a temporary folder, and measure the tone in a .dff.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/job_files.h"
#include "support/test_files.h"

extern char** environ;

namespace tolvane::clitest {

namespace fs = std::filesystem;

// A temporary folder whose dir / name is a string, as an argument list wants.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("tolvane_cli") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

using testing::ReadBytes;
using testing::ReadText;

// The lines of a program's output, without their line breaks.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// How often what occurs in text, occurrences not overlapping.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Copies the named files of the small test coefficient set into folder,
// which is made first.
inline void CopyTestCoefficients(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  for (const std::string& name : names)
    fs::copy_file(fs::path(TOLVANE_TEST_COEFFS) / name, folder / name);
}

// The three files every run reads.
inline const std::vector<std::string> kCommonCoefficientFiles = {
    "FIRFilter.dat", "IIRFilter.dat", "NoiseShapingCoeff.dat"};

struct ProcessResult {
  int exitCode = -1;  // exit status, or 128 + signal number
  std::string out, err;
};

// The environment of a child: this process's, without any variable that
// chooses a language, plus `set` ("NAME=value" each). Children started
// without one get TOLVANE_LANG=ja: the texts the tests expect are the
// specified Japanese ones, whatever the locale the suite runs under.
inline std::vector<std::string> LanguageEnvironment(const std::vector<std::string>& set) {
  static const char* const kLanguageVariables[] = {"LANG=", "LANGUAGE=", "LC_ALL=",
                                                   "LC_MESSAGES=", "TOLVANE_LANG="};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool chooses = false;
    for (const char* name : kLanguageVariables) chooses = chooses || entry.rfind(name, 0) == 0;
    if (!chooses) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// A started child whose stdout and stderr go to files.
class Child {
 public:
  // stdinPath: a file to read stdin from ("/dev/null" when empty). env:
  // the child's whole environment (LanguageEnvironment), or none for
  // LanguageEnvironment({"TOLVANE_LANG=ja"}).
  bool Start(const std::vector<std::string>& argv, const fs::path& cwd,
             const std::string& stdinPath = "",
             const std::optional<std::vector<std::string>>& env = std::nullopt) {
    outPath_ = logs_ / "stdout";
    errPath_ = logs_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0,
                                     stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> environment =
        env ? *env : LanguageEnvironment({"TOLVANE_LANG=ja"});
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }

  // Whether the child has ended (without waiting).
  bool Ended() {
    if (pid_ <= 0) return true;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits at most timeoutSeconds; a child still running then is killed and
  // reported with exitCode -2, so a hang fails the test instead of leaving
  // a process behind.
  ProcessResult Wait(int timeoutSeconds = 120) {
    ProcessResult r;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        r.exitCode = -2;
        r.out = ReadText(outPath_);
        r.err = ReadText(errPath_) + "\n[killed after " +
                std::to_string(timeoutSeconds) + " s]";
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status_) {
      if (WIFEXITED(*status_)) r.exitCode = WEXITSTATUS(*status_);
      if (WIFSIGNALED(*status_)) r.exitCode = 128 + WTERMSIG(*status_);
    }
    r.out = ReadText(outPath_);
    r.err = ReadText(errPath_);
    return r;
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

 private:
  TempDir logs_;
  fs::path outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const fs::path& cwd,
                                const std::string& stdinPath = "",
                                const std::optional<std::vector<std::string>>& env = std::nullopt) {
  Child c;
  if (!c.Start(argv, cwd, stdinPath, env)) return {};
  return c.Wait();
}

inline ProcessResult RunCli(std::vector<std::string> args, const fs::path& cwd,
                            const std::string& stdinPath = "") {
  args.insert(args.begin(), TOLVANE_CLI_BINARY);
  return RunProcess(args, cwd, stdinPath);
}

// tolvane-cli with only these language variables set ("LANG=C", ...).
inline ProcessResult RunCliIn(const std::vector<std::string>& languageVariables,
                              std::vector<std::string> args, const fs::path& cwd) {
  args.insert(args.begin(), TOLVANE_CLI_BINARY);
  return RunProcess(args, cwd, "", LanguageEnvironment(languageVariables));
}

// Full path of a program on PATH, or empty.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return {};
}

// The files directly in a folder, by name.
inline std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below a folder that is a job's: a work file (its name holds a
// work-file suffix) or an output under its temporary name.
inline std::vector<std::string> WorkFilesBelow(const fs::path& dir) {
  std::vector<std::string> found;
  for (const std::string& name : testing::JobFilesBelow(dir)) found.push_back((dir / name).string());
  return found;
}

// A decoded two-channel DSDIFF file as this program writes it.
struct Dff {
  bool ok = false;
  std::string error;
  uint32_t sampleRate = 0;
  uint64_t bytesPerChannel = 0;
  std::vector<uint8_t> data;  // interleaved L, R bytes

  // Sample t of a channel as +1 / -1.
  int Sample(int channel, uint64_t t) const {
    uint8_t b = data[2 * (t / 8) + uint64_t(channel)];
    return (b >> (7 - t % 8)) & 1 ? 1 : -1;
  }
};

inline uint64_t BE(const std::vector<uint8_t>& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + std::size_t(i)];
  return v;
}

inline Dff ReadDff(const fs::path& p) {
  Dff d;
  std::vector<uint8_t> b = ReadBytes(p);
  auto tagAt = [&](std::size_t at, const char* tag) {
    return b.size() >= at + 4 && std::equal(tag, tag + 4, b.begin() + long(at));
  };
  if (b.size() < 164 || !tagAt(0, "FRM8") || !tagAt(12, "DSD ") ||
      !tagAt(48, "FS  ") || !tagAt(64, "CHNL") || !tagAt(152, "DSD ")) {
    d.error = "not a DSDIFF file of the expected layout";
    return d;
  }
  if (BE(b, 76, 2) != 2) {
    d.error = "channel count is not 2";
    return d;
  }
  d.sampleRate = uint32_t(BE(b, 60, 4));
  const uint64_t size = BE(b, 156, 8);
  if (BE(b, 4, 8) != size + 152 || b.size() != 164 + size || size % 2) {
    d.error = "sizes do not match the file length";
    return d;
  }
  d.bytesPerChannel = size / 2;
  d.data.assign(b.begin() + 164, b.end());
  d.ok = true;
  return d;
}

// Amplitude of a tone of freq Hz in one channel: projection of the +-1
// stream onto sine and cosine over exactly `periods` periods starting at
// skipSeconds (past the filters' start-up). With freq a divisor of the
// rate's 10th part the span is a whole number of samples.
inline double ToneAmplitude(const Dff& d, int channel, double freq,
                            double skipSeconds, int periods) {
  const uint64_t start = uint64_t(skipSeconds * d.sampleRate);
  const uint64_t length =
      uint64_t(std::llround(double(periods) * d.sampleRate / freq));
  if ((start + length) > 8 * d.bytesPerChannel) return -1.0;
  const double w = 2.0 * M_PI * freq / d.sampleRate;
  double s = 0, c = 0;
  for (uint64_t t = 0; t < length; ++t) {
    const double x = d.Sample(channel, start + t);
    const double ph = w * double(t);
    s += x * std::sin(ph);
    c += x * std::cos(ph);
  }
  return 2.0 * std::sqrt(s * s + c * c) / double(length);
}

}  // namespace tolvane::clitest
