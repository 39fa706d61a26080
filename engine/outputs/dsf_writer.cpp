// DSF writer: the published layout, every field little-endian.
//
//   "DSD "  chunk size 28, total file size, pointer to the metadata
//   "fmt "  chunk size 52, format version 1, format id 0 (raw DSD), channel
//           type 2 (stereo), channel count 2, sampling frequency, bits per
//           sample 1, sample count per channel, block size per channel
//           4096, 4 reserved zero bytes
//   "data"  chunk size 12 + payload, then the payload
//   ID3v2 tag, where the metadata pointer says
//
// DSF stores the earliest sample in the least significant bit, so every byte
// of a work file is bit-reversed on its way out.
#include "engine/outputs/dsf_writer.h"

#include "engine/common/texts.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tolvane {
namespace {

// Blocks moved per read: 512 KiB of each channel at a time.
constexpr uint64_t kBlocksPerPass = 128;

constexpr std::array<uint8_t, 256> MakeReversal() {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (v & (1u << bit)) r |= 0x80u >> bit;
    table[v] = uint8_t(r);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kReversed = MakeReversal();

void PutLE(uint8_t*& p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *p++ = uint8_t(v >> (8 * i));
}

void PutTag(uint8_t*& p, const char* tag) {
  std::memcpy(p, tag, 4);
  p += 4;
}

template <class... Args>
Status Fail(StatusCode code, const TextEntry& entry, const Args&... args) {
  return InStep(Failure(code, {}, Text(entry, args...)), Step::kWrite);
}

Status WriteFailed() {
  if (errno == 0) return Fail(StatusCode::kWriteFailed, text::kReasonDsfWriteFailed);
  return Fail(StatusCode::kWriteFailed, text::kReasonDsfWriteFailedWith, std::strerror(errno));
}

Status ReadFailed() { return Fail(StatusCode::kReadFailed, text::kReasonBitWorkFileUnread); }

// Checks that f holds exactly bytes bytes and rewinds it.
Status CheckWorkFile(std::FILE* f, uint64_t bytes) {
  if (fseeko(f, 0, SEEK_END) != 0) return ReadFailed();
  const off_t end = ftello(f);
  if (end < 0) return ReadFailed();
  if (uint64_t(end) != bytes)
    return Fail(StatusCode::kReadFailed, text::kReasonBitWorkFileLength, bytes, end);
  if (fseeko(f, 0, SEEK_SET) != 0) return ReadFailed();
  return {};
}

bool WriteAll(std::FILE* out, const uint8_t* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, out) == size;
}

}  // namespace

DsfLayout ComputeDsfLayout(uint64_t samplesPerChannel, std::size_t id3v2Bytes) {
  DsfLayout l;
  l.bytesPerChannel = samplesPerChannel / 8 + (samplesPerChannel % 8 != 0);
  l.blocks = l.bytesPerChannel / kDsfBlockBytes + (l.bytesPerChannel % kDsfBlockBytes != 0);
  l.dataChunkBytes = 12 + 2 * uint64_t(kDsfBlockBytes) * l.blocks;
  const uint64_t end = kDsfHeaderBytes - 12 + l.dataChunkBytes;
  l.metadataOffset = id3v2Bytes ? end : 0;
  l.fileBytes = end + id3v2Bytes;
  return l;
}

namespace {

// The 'DSD ', 'fmt ' and 'data' chunk headers of a stereo file of n samples
// per channel.
bool WriteDsfHeader(std::FILE* out, const DsfLayout& layout, uint64_t n, uint32_t sampleRate) {
  uint8_t header[kDsfHeaderBytes];
  uint8_t* p = header;
  PutTag(p, "DSD ");
  PutLE(p, 28, 8);
  PutLE(p, layout.fileBytes, 8);
  PutLE(p, layout.metadataOffset, 8);
  PutTag(p, "fmt ");
  PutLE(p, 52, 8);
  PutLE(p, 1, 4);  // format version
  PutLE(p, 0, 4);  // format id: raw DSD
  PutLE(p, 2, 4);  // channel type: stereo
  PutLE(p, 2, 4);  // channel count
  PutLE(p, sampleRate, 4);
  PutLE(p, 1, 4);  // bits per sample
  PutLE(p, n, 8);
  PutLE(p, kDsfBlockBytes, 4);
  PutLE(p, 0, 4);  // reserved
  PutTag(p, "data");
  PutLE(p, layout.dataChunkBytes, 8);
  return WriteAll(out, header, sizeof header);
}

// The sound data: blocks of the left and the right channel in turn, bits
// reversed to least significant first, the last block padded with zeros.
Status WriteDsfBlocks(std::FILE* left, std::FILE* right, const DsfLayout& layout, uint64_t n,
                      std::FILE* out) {
  // Bits past the n-th sample of the last used byte are zero in the output
  // whatever the work file holds there.
  const unsigned tailBits = unsigned(n % 8);
  const uint8_t lastByteMask = tailBits ? uint8_t(0xFFu << (8 - tailBits)) : 0xFF;

  std::vector<uint8_t> bufL(kBlocksPerPass * kDsfBlockBytes);
  std::vector<uint8_t> bufR(kBlocksPerPass * kDsfBlockBytes);
  uint64_t consumed = 0;  // bytes of each work file read so far
  for (uint64_t block = 0; block < layout.blocks; block += kBlocksPerPass) {
    const uint64_t count = std::min(kBlocksPerPass, layout.blocks - block);
    const std::size_t span = std::size_t(count * kDsfBlockBytes);
    const std::size_t have =
        std::size_t(std::min<uint64_t>(span, layout.bytesPerChannel - consumed));
    for (auto [f, buf] : {std::pair{left, &bufL}, std::pair{right, &bufR}}) {
      uint8_t* b = buf->data();
      if (std::fread(b, 1, have, f) != have) return ReadFailed();
      if (consumed + have == layout.bytesPerChannel && have > 0)
        b[have - 1] &= lastByteMask;
      for (std::size_t i = 0; i < have; ++i) b[i] = kReversed[b[i]];
      std::memset(b + have, 0, span - have);
    }
    consumed += have;
    for (uint64_t k = 0; k < count; ++k) {
      const std::size_t at = std::size_t(k * kDsfBlockBytes);
      if (!WriteAll(out, bufL.data() + at, kDsfBlockBytes) ||
          !WriteAll(out, bufR.data() + at, kDsfBlockBytes))
        return WriteFailed();
    }
  }
  return {};
}

}  // namespace

Status WriteDsf(std::FILE* left, std::FILE* right, uint64_t samplesPerChannel,
                   uint32_t sampleRate, const std::vector<uint8_t>& id3v2,
                   std::FILE* out) {
  if (sampleRate == 0) return Fail(StatusCode::kInvalidSettings, text::kReasonZeroRate);
  const uint64_t n = samplesPerChannel;
  const DsfLayout layout = ComputeDsfLayout(n, id3v2.size());
  for (std::FILE* f : {left, right}) {
    Status st = CheckWorkFile(f, layout.bytesPerChannel);
    if (!st.ok()) return st;
  }
  errno = 0;
  if (!WriteDsfHeader(out, layout, n, sampleRate)) return WriteFailed();
  if (Status st = WriteDsfBlocks(left, right, layout, n, out); !st.ok()) return st;
  if (!WriteAll(out, id3v2.data(), id3v2.size())) return WriteFailed();
  if (std::fflush(out) != 0 || std::ferror(out)) return WriteFailed();
  return {};
}

}  // namespace tolvane
