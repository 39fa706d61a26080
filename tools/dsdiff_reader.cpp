/*
 * Checks the big-endian chunk tree of a DSDIFF file, then pulls single channels out of its
 * interleaved sound data. ParseDsdiff walks the top-level chunks, hands PROP to ParseProperties,
 * and leaves the channel count and the place of the sound data in DsdiffInfo.
 * ReadDsdiffChannelBytes and DecodeChannel work from that DsdiffInfo, so a successful parse has to
 * come first. Bytes are fetched through ByteSource, which refuses a range running past its end.
 */
#include "tools/dsdiff_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/analyze_texts.h"
#include "tools/dsd_channel_read.h"

namespace tolvane::analysis {
namespace {

// Owns the open FILE and closes it on destruction. The size is fixed at opening, so if the file
// shrinks later the range check still passes and the short fread makes Read return false.
class FileSource : public ByteSource {
 public:
  FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override { std::fclose(file_); }
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* dst, size_t n) override {
    // Testing offset first keeps size_ - offset from wrapping, and subtracting avoids the sum
    // offset + n, which could overflow. With size_ 100 and offset 98, n = 2 passes and n = 4 is
    // refused.
    if (offset > size_ || n > size_ - offset) return false;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(dst, 1, n, file_) == n;
  }

 private:
  std::FILE* file_;
  uint64_t size_;
};

// Borrows the buffer without copying or freeing it, so the caller must keep the bytes alive for as
// long as the source is used.
class BufferSource : public ByteSource {
 public:
  BufferSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* dst, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    if (n != 0) std::memcpy(dst, data_ + offset, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

namespace text = analyze::text;
using dsd::IdText;
using dsd::IsId;

struct ChunkHeader {
  uint8_t id[4];
  uint64_t size;   // bytes after the size field, without the pad byte
  uint64_t body;   // offset of the first byte after the size field
  uint64_t next;   // offset of the following chunk (pad byte skipped)
};

// Reads the chunk header at pos inside a container ending at end and checks
// that the chunk with its pad byte fits.
bool ReadChunkHeader(ByteSource& src, uint64_t pos, uint64_t end,
                     const char* container, ChunkHeader& ch, Text& error) {
  // Needs pos <= end, or the subtraction wraps; both callers loop only while pos < end. Twelve
  // bytes are the 4-byte id plus the 8-byte size.
  if (end - pos < 12) {
    error = Text(text::kAnalyzeChunkHeaderTruncated, pos, container);
    return false;
  }
  uint8_t h[12];
  if (!src.Read(pos, h, sizeof h)) {
    error = Text(text::kAnalyzeChunkHeaderUnreadable, pos, container);
    return false;
  }
  std::memcpy(ch.id, h, 4);
  ch.size = Be64(h + 4);
  ch.body = pos + 12;
  const uint64_t room = end - ch.body;
  const uint64_t pad = ch.size & 1;
  // Compared by subtraction because ch.size comes straight from the file and may be near 2^64,
  // where body + size + pad would wrap to a small offset. The second test runs only once size <=
  // room holds, so room - size cannot wrap either.
  if (ch.size > room || pad > room - ch.size) {
    error = Text(text::kAnalyzeChunkPastEnd, IdText(ch.id), pos, container, ch.size, room);
    return false;
  }
  // A chunk at offset 100 with size 5 has its body at 112 and a pad byte at 117, so next is 118.
  // The checks above keep next <= end, and it lies at least 12 bytes past pos, so a walk along
  // next moves forward and finishes exactly at end.
  ch.next = ch.body + ch.size + pad;
  return true;
}

bool ParseProperties(ByteSource& src, const ChunkHeader& prop, DsdiffInfo& info,
                     Text& error) {
  if (prop.size < 4) {
    error = Text(text::kAnalyzePropTooSmall);
    return false;
  }
  uint8_t type[4];
  if (!src.Read(prop.body, type, 4)) {
    error = Text(text::kAnalyzeChunkUnreadable, "PROP");
    return false;
  }
  if (!IsId(type, "SND ")) {
    error = Text(text::kAnalyzePropType, IdText(type));
    return false;
  }
  // FS, CHNL and CMPR may come in any order; the flags catch a second copy as well as one that
  // never turned up.
  bool haveFs = false, haveChnl = false, haveCmpr = false;
  const uint64_t end = prop.body + prop.size;
  uint64_t pos = prop.body + 4;
  while (pos < end) {
    ChunkHeader ch;
    if (!ReadChunkHeader(src, pos, end, "PROP", ch, error)) return false;
    uint8_t buf[8];
    if (IsId(ch.id, "FS  ")) {
      if (haveFs) { error = Text(text::kAnalyzeChunkRepeatedIn, "FS", "PROP"); return false; }
      if (ch.size != 4) { error = Text(text::kAnalyzeChunkSize, "FS", ch.size, 4); return false; }
      if (!src.Read(ch.body, buf, 4)) { error = Text(text::kAnalyzeChunkUnreadable, "FS"); return false; }
      info.sampleRate = Be32(buf);
      if (info.sampleRate == 0) { error = Text(text::kAnalyzeRateZero); return false; }
      haveFs = true;
    } else if (IsId(ch.id, "CHNL")) {
      if (haveChnl) { error = Text(text::kAnalyzeChunkRepeatedIn, "CHNL", "PROP"); return false; }
      if (ch.size < 2) { error = Text(text::kAnalyzeChunkTooSmall, "CHNL"); return false; }
      if (!src.Read(ch.body, buf, 2)) { error = Text(text::kAnalyzeChunkUnreadable, "CHNL"); return false; }
      const uint16_t n = Be16(buf);
      if (n == 0) { error = Text(text::kAnalyzeNoChannels); return false; }
      // The ids must fill the chunk exactly: two channels need 2 + 4 * 2 = 10 bytes. Since n is 16
      // bits wide, the vector below stays under 256 KiB whatever the file claims.
      if (ch.size != 2 + 4 * uint64_t{n}) {
        error = Text(text::kAnalyzeChannelIdsSize, ch.size, n);
        return false;
      }
      std::vector<uint8_t> ids(4 * size_t{n});
      if (!src.Read(ch.body + 2, ids.data(), ids.size())) { error = Text(text::kAnalyzeChunkUnreadable, "CHNL"); return false; }
      info.channelCount = n;
      info.channelIds.clear();
      for (size_t i = 0; i < n; ++i) info.channelIds.emplace_back(reinterpret_cast<char*>(&ids[4 * i]), 4);
      haveChnl = true;
    } else if (IsId(ch.id, "CMPR")) {
      if (haveCmpr) { error = Text(text::kAnalyzeChunkRepeatedIn, "CMPR", "PROP"); return false; }
      if (ch.size < 5) { error = Text(text::kAnalyzeChunkTooSmall, "CMPR"); return false; }
      if (!src.Read(ch.body, buf, 5)) { error = Text(text::kAnalyzeChunkUnreadable, "CMPR"); return false; }
      if (!IsId(buf, "DSD ")) {
        error = Text(text::kAnalyzeCompressionType, IdText(buf));
        return false;
      }
      const uint8_t nameLength = buf[4];
      // A size larger than the name needs is accepted, so a 14-character name passes with a size
      // of 19, or with 20 when a pad byte is counted in.
      if (5 + uint64_t{nameLength} > ch.size) { error = Text(text::kAnalyzeCompressionName); return false; }
      std::string name(nameLength, '\0');
      if (nameLength != 0 && !src.Read(ch.body + 5, name.data(), nameLength)) {
        error = Text(text::kAnalyzeChunkUnreadable, "CMPR");
        return false;
      }
      info.compressionName = name;
      haveCmpr = true;
    } else if (IsId(ch.id, "LSCO") && ch.size != 2) {
      error = Text(text::kAnalyzeChunkSize, "LSCO", ch.size, 2);
      return false;
    } else if (IsId(ch.id, "ABSS") && ch.size != 8) {
      error = Text(text::kAnalyzeChunkSize, "ABSS", ch.size, 8);
      return false;
    }
    // Other property chunks carry nothing the measurement needs.
    pos = ch.next;
  }
  if (!haveFs) { error = Text(text::kAnalyzePropNoFs); return false; }
  if (!haveChnl) { error = Text(text::kAnalyzePropNoChnl); return false; }
  if (!haveCmpr) { error = Text(text::kAnalyzePropNoCmpr); return false; }
  return true;
}

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path, Text& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = Text(text::kAnalyzeCannotOpen, path, Verbatim(std::strerror(errno)));
    return nullptr;
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    error = Text(text::kAnalyzeCannotSeek, path);
    std::fclose(f);
    return nullptr;
  }
  const off_t size = ftello(f);
  if (size < 0) {
    error = Text(text::kAnalyzeCannotSize, path);
    std::fclose(f);
    return nullptr;
  }
  return std::make_unique<FileSource>(f, static_cast<uint64_t>(size));
}

std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size) {
  return std::make_unique<BufferSource>(data, size);
}

bool ParseDsdiff(ByteSource& src, DsdiffInfo& info, Text& error) {
  info = DsdiffInfo{};
  const uint64_t fileSize = src.Size();
  uint8_t h[16];
  if (fileSize < 16 || !src.Read(0, h, sizeof h)) {
    error = Text(text::kAnalyzeDsdiffTooShort, fileSize);
    return false;
  }
  if (!IsId(h, "FRM8")) {
    error = Text(text::kAnalyzeNotDsdiff, IdText(h));
    return false;
  }
  const uint64_t formSize = Be64(h + 4);
  // The form size leaves out its own 12-byte header, so a 1000-byte file must say 988. With the
  // two in agreement, the walk below can use fileSize as the end of the container.
  if (formSize != fileSize - 12) {
    error = Text(text::kAnalyzeFormSize, formSize, fileSize, fileSize - 12);
    return false;
  }
  if (!IsId(h + 12, "DSD ")) {
    error = Text(text::kAnalyzeFormType, IdText(h + 12));
    return false;
  }
  bool haveVersion = false, haveProp = false, haveSound = false;
  uint64_t pos = 16;
  while (pos < fileSize) {
    ChunkHeader ch;
    if (!ReadChunkHeader(src, pos, fileSize, "FRM8", ch, error)) return false;
    // Until FVER has been accepted no other id is let through, so the version is known before any
    // other chunk is interpreted.
    if (!haveVersion && !IsId(ch.id, "FVER")) {
      error = Text(text::kAnalyzeFirstChunk, IdText(ch.id));
      return false;
    }
    if (IsId(ch.id, "FVER")) {
      if (haveVersion) { error = Text(text::kAnalyzeChunkRepeated, "FVER"); return false; }
      if (ch.size != 4) { error = Text(text::kAnalyzeChunkSize, "FVER", ch.size, 4); return false; }
      uint8_t v[4];
      if (!src.Read(ch.body, v, 4)) { error = Text(text::kAnalyzeChunkUnreadable, "FVER"); return false; }
      info.formatVersion = Be32(v);
      if (v[0] != 1) {
        error = Text(text::kAnalyzeDsdiffVersion, unsigned{v[0]}, unsigned{v[1]});
        return false;
      }
      haveVersion = true;
    } else if (IsId(ch.id, "PROP")) {
      if (haveProp) { error = Text(text::kAnalyzeChunkRepeated, "PROP"); return false; }
      if (!ParseProperties(src, ch, info, error)) return false;
      haveProp = true;
    } else if (IsId(ch.id, "DSD ")) {
      if (!haveProp) { error = Text(text::kAnalyzeSoundBeforeProp); return false; }
      if (haveSound) { error = Text(text::kAnalyzeSoundRepeated); return false; }
      // ParseProperties succeeds only with a nonzero channel count, so requiring PROP first also
      // keeps this modulo from dividing by zero. The data must be whole frames of one byte per
      // channel: 10 bytes fit two channels, 11 do not.
      if (ch.size % info.channelCount != 0) {
        error = Text(text::kAnalyzeSoundSize, ch.size, info.channelCount);
        return false;
      }
      info.soundDataOffset = ch.body;
      info.soundDataBytes = ch.size;
      haveSound = true;
    } else if (IsId(ch.id, "DST ")) {
      error = Text(text::kAnalyzeDst);
      return false;
    }
    pos = ch.next;
  }
  if (!haveVersion) { error = Text(text::kAnalyzeNoChunk, "FVER"); return false; }
  if (!haveProp) { error = Text(text::kAnalyzeNoChunk, "PROP"); return false; }
  if (!haveSound) { error = Text(text::kAnalyzeNoSound); return false; }
  return true;
}

bool ReadDsdiffChannelBytes(ByteSource& src, const DsdiffInfo& info, unsigned channel,
                            uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                            Text& error) {
  const uint64_t nch = info.channelCount;
  // The limit is in bytes of one channel. A default DsdiffInfo has no channels, so the division is
  // guarded and the limit becomes 0.
  if (!dsd::StartChannelRead(channel, nch, nch ? info.soundDataBytes / nch : 0, firstByte, count, out, error))
    return false;
  out.resize(count);
  constexpr uint64_t kFramesPerRead = 1 << 16;  // byte frames (one byte per channel)
  std::vector<uint8_t> frames;
  for (uint64_t done = 0; done < count; done += kFramesPerRead) {
    // Reading in pieces bounds the scratch buffer to 65536 * nch bytes however long the range is;
    // a count of 100000 takes one read of 65536 frames and one of 34464.
    const uint64_t n = std::min(kFramesPerRead, count - done);
    frames.resize(n * nch);
    if (!src.Read(info.soundDataOffset + (firstByte + done) * nch, frames.data(), frames.size())) {
      error = Text(text::kAnalyzeSoundUnreadable);
      out.clear();
      return false;
    }
    // A frame holds one byte of each channel, so channel 1 of a stereo file sits at frames[1],
    // frames[3], frames[5].
    for (uint64_t i = 0; i < n; ++i) out[done + i] = frames[i * nch + channel];
  }
  return true;
}

bool DecodeChannel(ByteSource& src, const DsdiffInfo& info, unsigned channel,
                   uint64_t first, uint64_t count, std::vector<double>& out,
                   Text& error) {
  // This limit counts samples, while the byte reader called from the lambda checks its own range
  // again in bytes. The lambda captures error by reference, so a failed read reports its text
  // straight to the caller.
  if (!dsd::StartChannelRead(channel, info.channelCount, info.SamplesPerChannel(), first, count, out, error))
    return false;
  return dsd::DecodePackedSamples(
      first, count,
      [&](uint64_t firstByte, uint64_t n, std::vector<uint8_t>& bytes) {
        return ReadDsdiffChannelBytes(src, info, channel, firstByte, n, bytes, error);
      },
      out);
}

}  // namespace tolvane::analysis
