/*
 * Opens a source only if it is a regular file, and words the reasons for which a source is refused
 * or fails. OpenRegularSource returns 0, an errno value or kNotRegularFile, and OpenRefusalReason
 * turns a nonzero result into text. FiniteSampleCheck counts frames from call to call, so it needs
 * each frame once and in order for the time it reports to be right.
 */
#include "engine/sources/source_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "engine/common/status.h"
#include "engine/common/texts.h"

namespace tolvane {
namespace {

// Audio kinds a library holds that no reader here decodes yet. A kind
// leaves this table when a reader for it lands.
const char* const kUndecodedExtensions[] = {
    ".m4b", ".aac", ".tak", ".mpc", ".ac3", ".dts", ".mka",
};

std::string LowerExtension(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

}  // namespace

int OpenRegularSource(const std::string& path, int& fd) {
  fd = -1;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  // If a FIFO replaces the file after the stat, O_NONBLOCK keeps this open from waiting for a
  // writer.
  const int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return errno;
  int error = 0;
  // Checks the opened descriptor itself, since the path may have changed between stat and open.
  if (fstat(opened, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = kNotRegularFile;
  } else {
    // O_NONBLOCK served only the open; the caller gets a descriptor without it.
    const int flags = fcntl(opened, F_GETFL);
    if (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    // The error is already saved, as close may overwrite errno.
    close(opened);
    return error;
  }
  fd = opened;
  return 0;
}

Text OpenRefusalReason(int error) {
  if (error == kNotRegularFile) return Text(text::kReasonNotRegular);
  if (error == ENOENT) return Text(text::kReasonNotFound);
  return ErrnoReason(error);
}

Text NotFiniteReason(uint64_t frame, uint32_t rate, int channel, int channels, double value) {
  char seconds[32];
  // Frame 66150 at 44100 Hz gives "1.500000".
  std::snprintf(seconds, sizeof seconds, "%.6f", double(frame) / double(rate));
  const bool nan = std::isnan(value);
  if (channels != 2) return Text(nan ? text::kReasonNanAt : text::kReasonInfiniteAt, seconds);
  if (channel == 0)
    return Text(nan ? text::kReasonNanLeftAt : text::kReasonInfiniteLeftAt, seconds);
  return Text(nan ? text::kReasonNanRightAt : text::kReasonInfiniteRightAt, seconds);
}

Text FiniteSampleCheck::Check(double left, double right) {
  const uint64_t frame = frame_++;
  if (std::isfinite(left) && std::isfinite(right)) return {};
  const bool leftBad = !std::isfinite(left);
  // When both samples are bad, the left one is reported.
  return NotFiniteReason(frame, rate_, leftBad ? 0 : 1, channels_, leftBad ? left : right);
}

Text ShortStreamReason(uint64_t expected, uint64_t got) {
  return Text(text::kReasonShort, expected, got);
}

bool IsKnownUndecodedAudioName(const std::string& name, Text* reason) {
  const std::string ext = LowerExtension(name);
  if (ext.empty() || std::find(std::begin(kUndecodedExtensions), std::end(kUndecodedExtensions),
                               ext) == std::end(kUndecodedExtensions))
    return false;
  // The reason is optional and stays untouched when nothing matches.
  if (reason) *reason = Text(text::kReasonUndecodedKind, ext);
  return true;
}

}  // namespace tolvane
