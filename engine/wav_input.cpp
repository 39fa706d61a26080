// The WAV probe and the channel split.
//
// Both find "fmt " and "data" with the same byte-by-byte tag scan and read
// fixed fields after each tag, so a file the probe admitted is read the same
// way by the split. The extensible format (tag 0xFFFE) is understood when
// its fmt chunk carries the whole 22-byte extension: the first two bytes of
// the sub-format GUID then stand in for the format tag.
#include "engine/wav_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/channel_writer.h"
#include "engine/coefficient_files.h"
#include "engine/job_context.h"
#include "engine/texts.h"

namespace tolvane {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// fmt chunk size from which the extension (cbSize, valid bits, channel mask,
// sub-format GUID) is complete: 16 base bytes + 2 + 22.
constexpr uint32_t kExtensibleFmtSize = 40;
constexpr uint16_t kExtensionSize = 22;
// Data size written by programs that did not know the length in advance.
constexpr uint32_t kUnknownDataSize = 0xFFFFFFFFu;
constexpr size_t kSourceBufferBytes = 0x80000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Scans from the current position for a four-character tag. After a first
// character that matches, the next three bytes are consumed whether or not
// they match and are not looked at again as a first character.
bool ScanForTag(std::FILE* f, const char* tag) {
  const int c1 = static_cast<unsigned char>(tag[0]);
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF) return false;
    if (c != c1) continue;
    bool match = true;
    for (int i = 1; i < 4; ++i) {
      int b = getc_unlocked(f);
      if (b != static_cast<unsigned char>(tag[i])) match = false;
    }
    if (match) return true;
  }
}

bool ReadLE(std::FILE* f, int bytes, uint32_t& value) {
  unsigned char b[4];
  if (std::fread(b, 1, size_t(bytes), f) != size_t(bytes)) return false;
  value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | b[i];
  return true;
}

bool Skip(std::FILE* f, long bytes) { return std::fseek(f, bytes, SEEK_CUR) == 0; }

// The fields both operations take from the fmt chunk. The file position is
// left just after bits per sample, where the scan for "data" starts.
struct FmtFields {
  uint32_t chunkSize = 0;
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  // The tag, or for a complete extensible chunk its sub-format code;
  // 0 for an extensible chunk without (the whole of) its extension.
  uint16_t code = 0;
};

bool ReadFmt(std::FILE* f, FmtFields& fmt) {
  uint32_t v = 0;
  if (!ReadLE(f, 4, fmt.chunkSize)) return false;
  if (!ReadLE(f, 2, v)) return false;
  fmt.formatTag = uint16_t(v);
  if (!ReadLE(f, 2, v)) return false;
  fmt.channels = uint16_t(v);
  if (!ReadLE(f, 4, fmt.rate)) return false;
  if (!Skip(f, 6)) return false;  // byte rate, block align
  if (!ReadLE(f, 2, v)) return false;
  fmt.bits = uint16_t(v);
  fmt.code = fmt.formatTag;
  if (fmt.formatTag != kTagExtensible) return true;

  fmt.code = 0;
  if (fmt.chunkSize < kExtensibleFmtSize) return true;
  // Look at the extension and come back: the scan for "data" starts right
  // after bits per sample whatever follows.
  off_t start = ftello(f);
  if (start < 0) return false;
  unsigned char ext[10];
  bool complete = std::fread(ext, 1, sizeof ext, f) == sizeof ext;
  if (fseeko(f, start, SEEK_SET) != 0) return false;
  if (!complete) return true;
  uint16_t cbSize = uint16_t(ext[0] | (ext[1] << 8));
  if (cbSize < kExtensionSize) return true;
  fmt.code = uint16_t(ext[8] | (ext[9] << 8));  // first two GUID bytes
  return true;
}

bool IsAdmittedWidth(uint16_t bits) {
  return bits == 16 || bits == 24 || bits == 32 || bits == 64;
}

// The float widths the split decodes.
bool IsDecodableFloatWidth(uint16_t bits) { return bits == 32 || bits == 64; }

// Bytes from the current position to the end of the file.
uint64_t BytesLeft(std::FILE* f) {
  struct stat st;
  off_t pos = ftello(f);
  if (pos < 0 || fstat(fileno(f), &st) != 0 || st.st_size < pos) return 0;
  return uint64_t(st.st_size - pos);
}

// The data size as this program uses it: the declared size, or for an
// unknown size the whole frames the file holds after the size field (kept
// within 32 bits, as the size travels on in a 32-bit field).
uint32_t EffectiveDataSize(std::FILE* f, uint32_t declared, uint32_t frameBytes) {
  if (declared != kUnknownDataSize) return declared;
  uint64_t present = std::min<uint64_t>(BytesLeft(f), kUnknownDataSize);
  return uint32_t(present - present % frameBytes);
}

uint64_t LoadLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Turns one stored sample into the double the work file holds.
class SampleDecoder {
 public:
  SampleDecoder(bool isFloat, int bits)
      : isFloat_(isFloat), bits_(bits), bytes_(bits / 8),
        scale_(std::ldexp(1.0, bits - 1)) {}

  double operator()(const unsigned char* p) const {
    if (isFloat_) {
      if (bits_ == 32) return double(std::bit_cast<float>(uint32_t(LoadLE(p, 4))));
      return std::bit_cast<double>(LoadLE(p, 8));
    }
    // Two's complement, sign taken from the sample's top bit.
    const int shift = 64 - bits_;
    int64_t value = int64_t(LoadLE(p, bytes_) << shift) >> shift;
    return double(value) / scale_;
  }

 private:
  bool isFloat_;
  int bits_;
  int bytes_;
  double scale_;
};

}  // namespace

Status ProbeWav(const std::string& path, WavInfo& info) {
  info.path = path;
  size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = fileName.rfind('.');
  info.name = fileName.substr(0, dot);
  auto refuse = [&](std::string reason) {
    return Failure(StatusCode::kSourceRefused, path, std::move(reason));
  };
  std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
  if (extension != ".wav" && extension != ".WAV") return refuse(text::kReasonExtension);

  // Only a regular file is opened: a FIFO or a device would block the probe
  // (and the window with it) or never end.
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return refuse(errno == ENOENT ? text::kReasonNotFound : ReasonFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return refuse(text::kReasonNotRegular);

  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return refuse(ReasonFromErrno(errno));
  if (!ScanForTag(f.get(), "fmt ")) return refuse(text::kReasonNotRiffWave);
  FmtFields fmt;
  if (!ReadFmt(f.get(), fmt)) return refuse(text::kReasonNotRiffWave);
  const char* typeText;
  if (fmt.code == kTagFloat) {
    typeText = "bitFloat";
  } else if (fmt.code == kTagPcm) {
    typeText = "bitInt";
  } else {
    return refuse("フォーマットタグ " + std::to_string(fmt.formatTag) +
                  " は対応していません (整数か浮動小数点のPCMが必要です)");
  }
  if (fmt.channels != 2)
    return refuse(std::to_string(fmt.channels) +
                  "チャンネルです (2チャンネルが必要です)");
  info.rate = std::to_string(fmt.rate);
  if (!IsAdmittedSampleRate(fmt.rate))
    return refuse(std::to_string(fmt.rate) +
                  " Hzは対応していないサンプリングレートです");
  info.bits = std::to_string(fmt.bits) + typeText;
  const bool isFloat = fmt.code == kTagFloat;
  // 16- and 24-bit float cannot be decoded by the split: refuse them here
  // rather than list a file that is bound to fail.
  if (!IsAdmittedWidth(fmt.bits) || (isFloat && !IsDecodableFloatWidth(fmt.bits)))
    return refuse(std::to_string(fmt.bits) +
                  (isFloat ? "ビット浮動小数点は対応していません"
                           : "ビット整数は対応していません"));
  if (!ScanForTag(f.get(), "data")) return refuse(text::kReasonNoData);
  uint32_t size = 0;
  if (!ReadLE(f.get(), 4, size)) return refuse(text::kReasonNoData);
  info.size = std::to_string(EffectiveDataSize(f.get(), size, 2u * (fmt.bits / 8u)));
  return OkStatus();
}

Status SplitChannels(JobContext& ctx, const std::string& sourcePath,
                     std::FILE* left, std::FILE* right, uint32_t ratio,
                     uint64_t expectedFrames) {
  // The file was listed, so it was a WAV file then; if it is gone or has
  // changed since, the user must hear why the row did not convert.
  File f(std::fopen(sourcePath.c_str(), "rb"));
  if (!f)
    return Failure(StatusCode::kSourceUnreadable, sourcePath,
                   ReasonFromErrno(errno));
  auto notWav = [&] {
    return Failure(StatusCode::kSourceRefused, sourcePath,
                   text::kReasonNotRiffWave);
  };
  std::setvbuf(f.get(), nullptr, _IOFBF, kSourceBufferBytes);
  if (!ScanForTag(f.get(), "fmt ")) return notWav();
  FmtFields fmt;
  if (!ReadFmt(f.get(), fmt)) return notWav();
  const bool isFloat = fmt.code == kTagFloat;
  // The probe admitted the file, but it may have changed since: never
  // divide by a zero width or decode a width there is no decoding for.
  if (!IsAdmittedWidth(fmt.bits)) return notWav();
  if (isFloat && !IsDecodableFloatWidth(fmt.bits)) return notWav();
  if (!ScanForTag(f.get(), "data")) return notWav();
  uint32_t declared = 0;
  if (!ReadLE(f.get(), 4, declared)) return notWav();

  FirTaps taps;
  const std::string firPath = CoefficientPath(ctx, kFirFileName);
  if (Status s = CoefficientStatus(LoadFirTaps(firPath, taps), firPath); !s)
    return s;

  const uint32_t sampleBytes = fmt.bits / 8u;
  const uint32_t frameBytes = 2u * sampleBytes;
  const uint32_t frames = EffectiveDataSize(f.get(), declared, frameBytes) / frameBytes;
  const int64_t blockLength = (int64_t(taps.count) + 1) * int64_t(ratio);
  if (blockLength <= 0 || blockLength > INT32_MAX)
    return Failure(StatusCode::kCoefficientMalformed, firPath);
  // The file must still be what the list shows.
  if (frames != expectedFrames)
    return Failure(StatusCode::kSourceUnreadable, sourcePath, text::kReasonChanged);
  const uint64_t silence = LeadingSilence(frames, taps.count, ratio);

  ChannelWriter outL(left), outR(right);
  auto writeFailed = [&] {
    return Failure(StatusCode::kWriteFailed, std::string(), ReasonFromErrno(errno));
  };
  if (!outL.PutZeros(silence) || !outR.PutZeros(silence)) return writeFailed();

  // Integer and 64-bit float sources honour a stop request before every
  // frame; 32-bit float sources only before the first.
  const SampleDecoder decode(isFloat, fmt.bits);
  const bool checkEveryFrame = !(isFloat && fmt.bits == 32);
  constexpr uint32_t kBlockFrames = 8192;
  std::vector<unsigned char> block(size_t(kBlockFrames) * frameBytes);
  bool stopped = false;
  if (!checkEveryFrame && frames > 0 && !ctx.MayContinue()) stopped = true;
  for (uint32_t done = 0; done < frames && !stopped;) {
    uint32_t count = std::min(kBlockFrames, frames - done);
    size_t want = size_t(count) * frameBytes;
    size_t got = std::fread(block.data(), 1, want, f.get());
    // A read error is no short file: converting silence would pass it off
    // as a result.
    if (got < want && std::ferror(f.get()))
      return Failure(StatusCode::kSourceUnreadable, sourcePath,
                     ReasonFromErrno(errno));
    // Samples the file does not hold (it is shorter than its data size)
    // become silence; a sample cut in the middle counts as missing.
    size_t whole = got - got % sampleBytes;
    std::memset(block.data() + whole, 0, want - whole);
    for (uint32_t i = 0; i < count; ++i) {
      if (checkEveryFrame && !ctx.MayContinue()) {
        stopped = true;
        break;
      }
      const unsigned char* p = block.data() + size_t(i) * frameBytes;
      if (!outL.Put(decode(p))) return writeFailed();
      if (!outR.Put(decode(p + sampleBytes))) return writeFailed();
    }
    done += count;
  }
  // What was written before a stop stays in the work files, as it would
  // have with unbuffered writes; the job deletes them.
  // Both streams are finished, whatever the first one gives.
  const bool leftWritten = outL.Finish();
  const bool rightWritten = outR.Finish();
  if (!leftWritten || !rightWritten) return writeFailed();
  if (stopped) return Failure(StatusCode::kAborted);
  return OkStatus();
}

}  // namespace tolvane
