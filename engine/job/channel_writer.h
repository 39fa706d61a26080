// Writing a channel work file: headerless little-endian doubles of one
// channel at the source rate. Every kind of source is split through this.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace tolvane {

// One channel's work file, written in blocks of little-endian doubles.
class ChannelWriter {
 public:
  explicit ChannelWriter(std::FILE* f) : file_(f), buffer_(kBlockValues * 8) {}

  bool Put(double v) {
    const uint64_t u = std::bit_cast<uint64_t>(v);
    unsigned char* out = &buffer_[used_ * 8];
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
    if (++used_ == kBlockValues) return Flush();
    return true;
  }
  bool PutZeros(uint64_t count) {
    for (; count > 0; --count)
      if (!Put(0.0)) return false;
    return true;
  }
  // Writes out what is buffered; false when the file took less than that.
  bool Flush() {
    const std::size_t n = used_ * 8;
    used_ = 0;
    return n == 0 || std::fwrite(buffer_.data(), 1, n, file_) == n;
  }
  // Also pushes the stream's own buffer, so a full disk shows here and not
  // only when the job closes the file.
  bool Finish() { return Flush() && std::fflush(file_) == 0 && !std::ferror(file_); }

 private:
  static constexpr std::size_t kBlockValues = 8192;
  std::FILE* file_;
  std::vector<unsigned char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace tolvane
