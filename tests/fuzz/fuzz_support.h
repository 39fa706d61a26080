// Helpers shared by the fuzz targets: one scratch folder per process (in
// /dev/shm when there is one, so writing each input to a file stays cheap)
// and a write-only stream that only counts what it is given.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tolvane::fuzz {

inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler that removes the folder runs after
  // the destructors of statics made before it was registered.
  static const std::string* dir = [] {
    namespace fs = std::filesystem;
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string pattern = base + "/tolvane-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    auto* made = new std::string(pattern);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return made;
  }();
  return *dir;
}

// Writes the input bytes to a file in the scratch folder and returns its path.
inline std::string WriteInputFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = ScratchDir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return path;
}

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// A "wb" stream that keeps nothing and counts the bytes written to it.
struct CountingSink {
  uint64_t bytes = 0;
  std::FILE* stream = nullptr;

  CountingSink() {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
      static_cast<CountingSink*>(cookie)->bytes += n;
      return ssize_t(n);
    };
    stream = fopencookie(this, "wb", io);
    if (stream == nullptr) std::abort();
  }
  ~CountingSink() {
    if (stream) std::fclose(stream);
  }
  // Flushes and returns the count.
  uint64_t Flushed() {
    std::fflush(stream);
    return bytes;
  }
  CountingSink(const CountingSink&) = delete;
  CountingSink& operator=(const CountingSink&) = delete;
};

// Stops the fuzzer with a message when an invariant of the code under test
// does not hold (libFuzzer records the input as a crash).
#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                          \
    }                                                                        \
  } while (0)

}  // namespace tolvane::fuzz
