// The checks every reader of a source makes, whatever the kind, so that no
// kind is more trusting than another:
//  - a source is opened only when it is a regular file (a FIFO would block
//    the open or the first read for ever; a device may act on being opened),
//    read-only, never as the process's controlling terminal;
//  - a header that declares more audio than the file holds is reported (the
//    row converts what is there and the driver warns), and a stream that
//    ends before the frames its row shows fails with both counts;
//  - a NaN or infinite float sample fails the split with its time and
//    channel (the modulators would turn the rest of the channel into noise
//    and restarts);
//  - extensions of audio kinds this program knows but does not decode are
//    named, so a folder's such files are reported instead of passed over.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/catalogue.h"

namespace tolvane {

// OpenRegularSource's answer for anything but a regular file.
inline constexpr int kNotRegularFile = -1;

// Opens path read-only (O_CLOEXEC, O_NOCTTY) when it is a regular file and
// sets fd; returns 0, an errno value or kNotRegularFile. The type is
// checked by stat before the open and by fstat after it (for a FIFO put
// in the file's place between the two); the open itself never blocks.
int OpenRegularSource(const std::string& path, int& fd);

// The reason for OpenRegularSource's answer (kNotRegularFile, ENOENT or
// any errno value).
Text OpenRefusalReason(int error);

// "1.234567 秒の位置 (左チャンネル) に数でない値があります": where the
// first sample the modulators cannot take is. channel 0 is the left one;
// channels 1 leaves the channel out.
Text NotFiniteReason(uint64_t frame, uint32_t rate, int channel, int channels, double value);

// Checks the frames of a split as they pass, in order; the reason of the
// first frame with a NaN or an infinity, empty while all are finite.
class FiniteSampleCheck {
 public:
  FiniteSampleCheck(uint32_t rate, int channels) : rate_(rate), channels_(channels) {}
  // Empty when both are finite; the frame index counts from the first call.
  Text Check(double left, double right);

 private:
  uint32_t rate_;
  int channels_;
  uint64_t frame_ = 0;
};

// "音声データが途中で終わっています (Nフレーム中Mフレーム)".
Text ShortStreamReason(uint64_t expected, uint64_t got);

// Whether a name ends in the extension (any letter case) of an audio kind
// a music library holds that this program does not decode; reason then
// receives why ("この種類の音声ファイル (.tak) は変換できません"). The
// kinds are listed in one table (source_checks.cpp).
bool IsKnownUndecodedAudioName(const std::string& name, Text* reason = nullptr);

}  // namespace tolvane
