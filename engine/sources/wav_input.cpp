// The WAV probe and the channel split.
//
// Both walk the chunks the same way (WalkChunks) and judge the fmt chunk
// the same way (FormatRefusal), so a file the probe admitted is read the
// same way by the split. The extensible format (tag 0xFFFE) is understood
// when its fmt chunk carries the whole 22-byte extension: the first two
// bytes of the sub-format GUID then stand in for the format tag.
//
// The data size: a header may claim more than the file holds (a cut copy,
// an interrupted download). The row then covers the whole frames that are
// there, and the probe reports the claim for the driver to warn about; the
// split reads exactly the row's frames and fails when they are not all
// there, so missing audio never becomes silence.
#include "engine/sources/wav_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/job/channel_writer.h"
#include "engine/dsp/coefficient_files.h"
#include "engine/job/job_context.h"
#include "engine/common/texts.h"
#include "engine/sources/source_checks.h"

namespace tolvane {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The fmt chunk's base fields; with the extension (cbSize, valid bits,
// channel mask, sub-format GUID) it is complete from 16 + 2 + 22 bytes.
constexpr uint32_t kFmtBaseSize = 16;
constexpr uint32_t kExtensibleFmtSize = 40;
constexpr uint16_t kExtensionSize = 22;
// Data size written by programs that did not know the length in advance.
constexpr uint32_t kUnknownDataSize = 0xFFFFFFFFu;
constexpr size_t kSourceBufferBytes = 0x80000;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr int kNotRegular = kNotRegularFile;

// The source opened read-only when it is a regular file (source_checks.h);
// 0, an errno value or kNotRegular.
int OpenRegularFile(const std::string& path, File& file) {
  int fd = -1;
  if (const int error = OpenRegularSource(path, fd); error != 0) return error;
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  file.reset(f);
  return 0;
}

uint32_t LoadLE32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t LoadLE16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// The fields both operations take from the fmt chunk.
struct FmtFields {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  // The tag, or for a complete extensible chunk its sub-format code;
  // 0 for an extensible chunk without (the whole of) its extension.
  uint16_t code = 0;
};

// Where the chunks that matter are. Chunks are taken in file order; the
// first fmt and the first data chunk count.
struct ChunkMap {
  bool haveFmt = false;
  FmtFields fmt;
  bool haveData = false;
  uint64_t dataOffset = 0;  // of the first sample byte
  uint32_t declaredSize = 0;
  uint64_t fileSize = 0;
  // An odd-sized chunk written without its pad byte, found where the walk
  // then lost the chunk after it ("fmt " or "data"): its id, else empty.
  std::string padMissingAfter;
};

bool IsChunkId(const unsigned char* id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return true;
}

// Reads up to n bytes at offset, past the stream's buffer (the walk reads a
// few bytes here and there; the stream's 512 KiB buffer is for the samples).
bool ReadAt(std::FILE* f, uint64_t offset, unsigned char* out, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = pread(fileno(f), out + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += size_t(r);
  }
  return true;
}

// The fmt chunk of size bytes at body: the fields the reader needs, the
// sample code of an extensible format taken from its GUID.
Text ReadFmtChunk(std::FILE* f, uint64_t body, uint32_t size, ChunkMap& map, int& errorNumber) {
  if (size < kFmtBaseSize) return Text(text::kReasonFmtTooShort);
  unsigned char b[kExtensibleFmtSize];
  const size_t want = std::min<size_t>(size, sizeof b);
  size_t got = 0;
  if (!ReadAt(f, body, b, want, got)) {
    errorNumber = errno;
    return ErrnoReason(errorNumber);
  }
  if (got != want) return Text(text::kReasonFmtCut);
  FmtFields& fmt = map.fmt;
  fmt.formatTag = LoadLE16(b);
  fmt.channels = LoadLE16(b + 2);
  fmt.rate = LoadLE32(b + 4);
  fmt.bits = LoadLE16(b + 14);  // after byte rate and block align
  fmt.code = fmt.formatTag;
  if (fmt.formatTag == kTagExtensible)
    fmt.code = size >= kExtensibleFmtSize && LoadLE16(b + 16) >= kExtensionSize
                   ? LoadLE16(b + 24)  // the first two GUID bytes
                   : 0;
  map.haveFmt = true;
  return {};
}

// A writer that forgot the pad byte after the odd-sized chunk at body: the
// next chunk starts one byte early. Noted only to say so should the walk
// then miss a chunk.
void NoteMissingPad(std::FILE* f, const unsigned char* chunk, uint64_t body, uint32_t size,
                    ChunkMap& map) {
  unsigned char unpadded[4], padded[4];
  size_t gotUnpadded = 0, gotPadded = 0;
  if (ReadAt(f, body + size, unpadded, 4, gotUnpadded) && gotUnpadded == 4 &&
      (std::memcmp(unpadded, "data", 4) == 0 || std::memcmp(unpadded, "fmt ", 4) == 0) &&
      ReadAt(f, body + size + 1, padded, 4, gotPadded) &&
      (gotPadded != 4 || !IsChunkId(padded)))
    map.padMissingAfter.assign(reinterpret_cast<const char*>(chunk), 4);
}

// Walks "RIFF" size "WAVE" and the chunks after it, each an id, a 32-bit
// size and the body, with one pad byte after a body of odd size. The RIFF
// size is not relied on (streaming writers leave it 0 or 0xFFFFFFFF); the
// walk ends at the end of the file, or at the data chunk once the fmt
// chunk is known (a data chunk of unknown size cannot be stepped over).
// Empty when the walk ran (the chunks may still be missing), else the
// reason; errorNumber is set for a read error.
Text WalkChunks(std::FILE* f, ChunkMap& map, int& errorNumber) {
  errorNumber = 0;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    errorNumber = errno;
    return ErrnoReason(errorNumber);
  }
  map.fileSize = uint64_t(st.st_size);
  auto readFailed = [&] {
    errorNumber = errno;
    return ErrnoReason(errorNumber);
  };
  unsigned char head[12];
  size_t got = 0;
  if (!ReadAt(f, 0, head, sizeof head, got)) return readFailed();
  if (got != sizeof head || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0)
    return Text(text::kReasonNotRiffWave);

  for (uint64_t pos = sizeof head; pos + 8 <= map.fileSize;) {
    unsigned char chunk[8];
    if (!ReadAt(f, pos, chunk, sizeof chunk, got)) return readFailed();
    if (got != sizeof chunk) break;
    const uint32_t size = LoadLE32(chunk + 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !map.haveFmt) {
      if (Text reason = ReadFmtChunk(f, body, size, map, errorNumber); !reason.empty())
        return reason;
    } else if (std::memcmp(chunk, "data", 4) == 0 && !map.haveData) {
      map.haveData = true;
      map.dataOffset = body;
      map.declaredSize = size;
      if (map.haveFmt || size == kUnknownDataSize) break;
    }
    if ((size & 1u) != 0 && map.padMissingAfter.empty() && IsChunkId(chunk))
      NoteMissingPad(f, chunk, body, size, map);
    pos = body + size + (size & 1u);
  }
  return {};
}

// "'LIST' チャンク (奇数サイズ) の後に埋め草バイトがありません".
Text PadMissingReason(const ChunkMap& map) {
  return Text(text::kReasonChunkPadMissing, map.padMissingAfter);
}

bool IsAdmittedWidth(uint16_t bits) {
  return bits == 16 || bits == 24 || bits == 32 || bits == 64;
}

// The float widths the split decodes.
bool IsDecodableFloatWidth(uint16_t bits) { return bits == 32 || bits == 64; }

// Why a fmt chunk is no source this program converts; empty when it is.
Text FormatRefusal(const FmtFields& fmt) {
  if (fmt.code != kTagFloat && fmt.code != kTagPcm)
    return Text(text::kReasonFormatTag, fmt.formatTag);
  if (fmt.channels != 1 && fmt.channels != 2) return Text(text::kReasonWavChannels, fmt.channels);
  if (!IsAdmittedSampleRate(fmt.rate)) return Text(text::kReasonRate, fmt.rate);
  const bool isFloat = fmt.code == kTagFloat;
  // 16- and 24-bit float cannot be decoded by the split: refuse them here
  // rather than list a file that is bound to fail.
  if (!IsAdmittedWidth(fmt.bits) || (isFloat && !IsDecodableFloatWidth(fmt.bits)))
    return Text(isFloat ? text::kReasonFloatWidth : text::kReasonIntegerWidth, fmt.bits);
  return {};
}

// The sample bytes a row covers: the declared size when the file holds it,
// else the whole frames the file holds after the size field (for the
// unknown size kept within 32 bits, like any declared one). claimed is the
// declared size when the file holds less, otherwise 0.
struct DataExtent {
  uint64_t bytes = 0;
  uint64_t claimed = 0;
};

DataExtent ExtentOf(const ChunkMap& map, uint32_t frameBytes) {
  const uint64_t present = map.fileSize > map.dataOffset ? map.fileSize - map.dataOffset : 0;
  const auto wholeFrames = [&](uint64_t bytes) { return bytes - bytes % frameBytes; };
  if (map.declaredSize == kUnknownDataSize)
    return {wholeFrames(std::min<uint64_t>(present, kUnknownDataSize)), 0};
  if (map.declaredSize <= present) return {map.declaredSize, 0};
  return {wholeFrames(present), map.declaredSize};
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

Status ProbeWav(const std::string& path, SourceInfo& info) {
  info = SourceInfo();
  info.path = path;
  info.kind = SourceKind::kWav;
  size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = fileName.rfind('.');
  info.name = fileName.substr(0, dot);
  auto refuse = [&](const auto& reason) {
    return Failure(StatusCode::kSourceRefused, path, reason);
  };
  std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
  if (extension != ".wav" && extension != ".WAV") return refuse(text::kReasonExtension);

  File f;
  if (const int error = OpenRegularFile(path, f); error != 0) {
    if (error == kNotRegular) return refuse(text::kReasonNotRegular);
    return refuse(error == ENOENT ? Text(text::kReasonNotFound) : ErrnoReason(error));
  }
  ChunkMap map;
  int readError = 0;
  if (Text reason = WalkChunks(f.get(), map, readError); !reason.empty())
    return refuse(std::move(reason));
  if ((!map.haveFmt || !map.haveData) && !map.padMissingAfter.empty())
    return refuse(PadMissingReason(map));
  if (!map.haveFmt) return refuse(text::kReasonNoFmt);
  const FmtFields& fmt = map.fmt;
  if (Text reason = FormatRefusal(fmt); !reason.empty()) return refuse(std::move(reason));
  if (!map.haveData) return refuse(text::kReasonNoData);

  const bool isFloat = fmt.code == kTagFloat;
  switch (fmt.bits) {
    case 16: info.format = SampleFormat::kInt16; break;
    case 24: info.format = SampleFormat::kInt24; break;
    case 32: info.format = isFloat ? SampleFormat::kFloat32 : SampleFormat::kInt32; break;
    default: info.format = isFloat ? SampleFormat::kFloat64 : SampleFormat::kInt64; break;
  }
  info.sampleRate = fmt.rate;
  info.channels = fmt.channels;
  const uint32_t frameBytes = uint32_t(fmt.channels) * (fmt.bits / 8u);
  const DataExtent extent = ExtentOf(map, frameBytes);
  info.presentDataBytes = extent.bytes;
  info.claimedDataBytes = extent.claimed != 0 ? extent.claimed : extent.bytes;
  info.frames = extent.bytes / frameBytes;
  info.fileBytes = map.fileSize;
  return OkStatus();
}

namespace {

// Opens a listed source again for its split and walks its chunks. The file
// was listed, so it was a WAV file then; if it is gone or has changed
// since, the user must hear why the row did not convert.
Status ReopenListedWav(const std::string& sourcePath, File& f, ChunkMap& map) {
  auto refuse = [&](const auto& reason) {
    return Failure(StatusCode::kSourceRefused, sourcePath, reason);
  };
  auto unreadable = [&](const auto& reason) {
    return Failure(StatusCode::kSourceUnreadable, sourcePath, reason);
  };
  if (const int error = OpenRegularFile(sourcePath, f); error != 0)
    return error == kNotRegular ? refuse(text::kReasonNotRegular)
                                : unreadable(ErrnoReason(error));
  std::setvbuf(f.get(), nullptr, _IOFBF, kSourceBufferBytes);
  int readError = 0;
  if (Text reason = WalkChunks(f.get(), map, readError); !reason.empty())
    return readError != 0 ? unreadable(std::move(reason)) : refuse(std::move(reason));
  if ((!map.haveFmt || !map.haveData) && !map.padMissingAfter.empty())
    return refuse(PadMissingReason(map));
  if (!map.haveFmt) return refuse(text::kReasonNoFmt);
  // The probe admitted the file, but it may have changed since: never
  // divide by a zero width or decode a width there is no decoding for.
  if (Text reason = FormatRefusal(map.fmt); !reason.empty()) return refuse(std::move(reason));
  if (!map.haveData) return refuse(text::kReasonNoData);
  return OkStatus();
}

// How the frames of a data chunk are laid out and decoded.
struct FrameLayout {
  int channels;
  uint32_t sampleBytes, frameBytes;
  bool isFloat;
  uint32_t rate;
  bool checkEveryFrame;  // honour a stop request before every frame
};

// Decodes count frames of a block read from the data chunk, frame `done`
// first, into the two work files (a mono frame into both); stopped is set
// when a stop request ends the split before the block's end.
Status SplitBlock(JobContext& ctx, const std::string& sourcePath, const unsigned char* block,
                  uint32_t count, uint64_t done, const FrameLayout& fl, const SampleDecoder& decode,
                  ChannelWriter& outL, ChannelWriter& outR, bool& stopped) {
  auto writeFailed = [&] {
    return Failure(StatusCode::kWriteFailed, std::string(), ErrnoReason(errno));
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (fl.checkEveryFrame && !ctx.MayContinue()) {
      stopped = true;
      return OkStatus();
    }
    const unsigned char* p = block + size_t(i) * fl.frameBytes;
    const double l = decode(p);
    const double r = fl.channels == 2 ? decode(p + fl.sampleBytes) : l;
    if (fl.isFloat && !(std::isfinite(l) && std::isfinite(r))) {
      const bool leftBad = !std::isfinite(l);
      return Failure(StatusCode::kSourceUnreadable, sourcePath,
                     NotFiniteReason(done + i, fl.rate, leftBad ? 0 : 1, fl.channels,
                                     leftBad ? l : r));
    }
    if (!outL.Put(l)) return writeFailed();
    if (!outR.Put(r)) return writeFailed();
  }
  return OkStatus();
}

}  // namespace

Status SplitChannels(JobContext& ctx, const std::string& sourcePath,
                     std::FILE* left, std::FILE* right, uint32_t /*ratio*/,
                     uint64_t expectedFrames) {
  auto unreadable = [&](const auto& reason) {
    return Failure(StatusCode::kSourceUnreadable, sourcePath, reason);
  };
  File f;
  ChunkMap map;
  if (Status s = ReopenListedWav(sourcePath, f, map); !s) return s;
  const FmtFields& fmt = map.fmt;

  const int channels = fmt.channels;
  const uint32_t sampleBytes = fmt.bits / 8u;
  const uint32_t frameBytes = uint32_t(channels) * sampleBytes;
  const uint64_t frames = ExtentOf(map, frameBytes).bytes / frameBytes;
  // The file must still be what the list shows.
  if (frames != expectedFrames) return unreadable(text::kReasonChanged);
  if (fseeko(f.get(), off_t(map.dataOffset), SEEK_SET) != 0)
    return unreadable(ErrnoReason(errno));
  ChannelWriter outL(left), outR(right);
  auto writeFailed = [&] {
    return Failure(StatusCode::kWriteFailed, std::string(), ErrnoReason(errno));
  };

  // Integer and 64-bit float sources honour a stop request before every
  // frame; 32-bit float sources only before the first.
  const bool isFloat = fmt.code == kTagFloat;
  const SampleDecoder decode(isFloat, fmt.bits);
  const bool checkEveryFrame = !(isFloat && fmt.bits == 32);
  const FrameLayout layout{channels, sampleBytes, frameBytes, isFloat, fmt.rate, checkEveryFrame};
  constexpr uint32_t kBlockFrames = 8192;
  std::vector<unsigned char> block(size_t(kBlockFrames) * frameBytes);
  bool stopped = false;
  if (!checkEveryFrame && frames > 0 && !ctx.MayContinue()) stopped = true;
  for (uint64_t done = 0; done < frames && !stopped;) {
    const uint32_t count = uint32_t(std::min<uint64_t>(kBlockFrames, frames - done));
    const size_t want = size_t(count) * frameBytes;
    const size_t got = std::fread(block.data(), 1, want, f.get());
    if (got < want) {
      // The file lost frames after the split began (cut or replaced):
      // converting silence in their place would pass it off as a result.
      if (std::ferror(f.get())) return unreadable(ErrnoReason(errno));
      return unreadable(ShortStreamReason(frames, done + got / frameBytes));
    }
    if (Status st = SplitBlock(ctx, sourcePath, block.data(), count, done, layout, decode, outL, outR,
                               stopped);
        !st)
      return st;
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
