#include "tools/dsdiff_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/dsd_channel_read.h"

namespace tolvane::analysis {
namespace {

class FileSource : public ByteSource {
 public:
  FileSource(std::FILE* file, uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override { std::fclose(file_); }
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* dst, size_t n) override {
    if (offset > size_ || n > size_ - offset) return false;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(dst, 1, n, file_) == n;
  }

 private:
  std::FILE* file_;
  uint64_t size_;
};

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
                     const char* container, ChunkHeader& ch, std::string& error) {
  char where[96];
  std::snprintf(where, sizeof where, " at offset %llu in %s",
                static_cast<unsigned long long>(pos), container);
  if (end - pos < 12) {
    error = std::string("truncated chunk header") + where;
    return false;
  }
  uint8_t h[12];
  if (!src.Read(pos, h, sizeof h)) {
    error = std::string("cannot read chunk header") + where;
    return false;
  }
  std::memcpy(ch.id, h, 4);
  ch.size = Be64(h + 4);
  ch.body = pos + 12;
  const uint64_t room = end - ch.body;
  const uint64_t pad = ch.size & 1;
  if (ch.size > room || pad > room - ch.size) {
    error = "chunk " + IdText(ch.id) + where + ": size " +
            std::to_string(ch.size) + " runs past the end (" +
            std::to_string(room) + " bytes left)";
    return false;
  }
  ch.next = ch.body + ch.size + pad;
  return true;
}

// The FS chunk: the sample rate, not 0.
bool ReadFsChunk(ByteSource& src, const ChunkHeader& ch, DsdiffInfo& info, std::string& error) {
  uint8_t buf[4];
  if (ch.size != 4) { error = "FS chunk size " + std::to_string(ch.size) + ", expected 4"; return false; }
  if (!src.Read(ch.body, buf, 4)) { error = "cannot read FS chunk"; return false; }
  info.sampleRate = Be32(buf);
  if (info.sampleRate == 0) { error = "FS chunk gives a sample rate of 0"; return false; }
  return true;
}

// The CHNL chunk: the channel count and one id per channel.
bool ReadChnlChunk(ByteSource& src, const ChunkHeader& ch, DsdiffInfo& info, std::string& error) {
  uint8_t buf[2];
  if (ch.size < 2) { error = "CHNL chunk too small"; return false; }
  if (!src.Read(ch.body, buf, 2)) { error = "cannot read CHNL chunk"; return false; }
  const uint16_t n = Be16(buf);
  if (n == 0) { error = "CHNL chunk declares 0 channels"; return false; }
  if (ch.size != 2 + 4 * uint64_t{n}) {
    error = "CHNL chunk size " + std::to_string(ch.size) + " does not match " +
            std::to_string(n) + " channel ids";
    return false;
  }
  std::vector<uint8_t> ids(4 * size_t{n});
  if (!src.Read(ch.body + 2, ids.data(), ids.size())) { error = "cannot read CHNL chunk"; return false; }
  info.channelCount = n;
  info.channelIds.clear();
  for (size_t i = 0; i < n; ++i) info.channelIds.emplace_back(reinterpret_cast<char*>(&ids[4 * i]), 4);
  return true;
}

// The CMPR chunk: only uncompressed 'DSD ', with its name kept.
bool ReadCmprChunk(ByteSource& src, const ChunkHeader& ch, DsdiffInfo& info, std::string& error) {
  uint8_t buf[5];
  if (ch.size < 5) { error = "CMPR chunk too small"; return false; }
  if (!src.Read(ch.body, buf, 5)) { error = "cannot read CMPR chunk"; return false; }
  if (!IsId(buf, "DSD ")) {
    error = "compression type " + IdText(buf) + " is not supported (only uncompressed 'DSD ')";
    return false;
  }
  const uint8_t nameLength = buf[4];
  if (5 + uint64_t{nameLength} > ch.size) { error = "CMPR chunk name runs past the chunk"; return false; }
  std::string name(nameLength, '\0');
  if (nameLength != 0 && !src.Read(ch.body + 5, name.data(), nameLength)) {
    error = "cannot read CMPR chunk";
    return false;
  }
  info.compressionName = name;
  return true;
}

bool ParseProperties(ByteSource& src, const ChunkHeader& prop, DsdiffInfo& info,
                     std::string& error) {
  if (prop.size < 4) {
    error = "PROP chunk too small for its property type";
    return false;
  }
  uint8_t type[4];
  if (!src.Read(prop.body, type, 4)) {
    error = "cannot read PROP chunk";
    return false;
  }
  if (!IsId(type, "SND ")) {
    error = "PROP chunk has property type " + IdText(type) + ", expected 'SND '";
    return false;
  }
  bool haveFs = false, haveChnl = false, haveCmpr = false;
  const uint64_t end = prop.body + prop.size;
  uint64_t pos = prop.body + 4;
  while (pos < end) {
    ChunkHeader ch;
    if (!ReadChunkHeader(src, pos, end, "PROP", ch, error)) return false;
    if (IsId(ch.id, "FS  ")) {
      if (haveFs) { error = "repeated FS chunk in PROP"; return false; }
      if (!ReadFsChunk(src, ch, info, error)) return false;
      haveFs = true;
    } else if (IsId(ch.id, "CHNL")) {
      if (haveChnl) { error = "repeated CHNL chunk in PROP"; return false; }
      if (!ReadChnlChunk(src, ch, info, error)) return false;
      haveChnl = true;
    } else if (IsId(ch.id, "CMPR")) {
      if (haveCmpr) { error = "repeated CMPR chunk in PROP"; return false; }
      if (!ReadCmprChunk(src, ch, info, error)) return false;
      haveCmpr = true;
    } else if (IsId(ch.id, "LSCO") && ch.size != 2) {
      error = "LSCO chunk size " + std::to_string(ch.size) + ", expected 2";
      return false;
    } else if (IsId(ch.id, "ABSS") && ch.size != 8) {
      error = "ABSS chunk size " + std::to_string(ch.size) + ", expected 8";
      return false;
    }
    // Other property chunks carry nothing the measurement needs.
    pos = ch.next;
  }
  if (!haveFs) { error = "PROP chunk has no FS (sample rate) chunk"; return false; }
  if (!haveChnl) { error = "PROP chunk has no CHNL (channels) chunk"; return false; }
  if (!haveCmpr) { error = "PROP chunk has no CMPR (compression) chunk"; return false; }
  return true;
}

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    error = "cannot seek in " + path;
    std::fclose(f);
    return nullptr;
  }
  const off_t size = ftello(f);
  if (size < 0) {
    error = "cannot size " + path;
    std::fclose(f);
    return nullptr;
  }
  return std::make_unique<FileSource>(f, static_cast<uint64_t>(size));
}

std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size) {
  return std::make_unique<BufferSource>(data, size);
}

namespace {

// The FRM8 form header: its size must match the file, its type 'DSD '.
bool CheckForm(const uint8_t* h, uint64_t fileSize, std::string& error) {
  if (!IsId(h, "FRM8")) {
    error = "not a DSDIFF file: starts with " + IdText(h) + ", expected 'FRM8'";
    return false;
  }
  const uint64_t formSize = Be64(h + 4);
  if (formSize != fileSize - 12) {
    error = "FRM8 form size " + std::to_string(formSize) + " disagrees with the file size " +
            std::to_string(fileSize) + " (expected " + std::to_string(fileSize - 12) + ")";
    return false;
  }
  if (!IsId(h + 12, "DSD ")) {
    error = "FRM8 form type is " + IdText(h + 12) + ", expected 'DSD '";
    return false;
  }
  return true;
}

// The FVER chunk: major version 1 only.
bool ReadFverChunk(ByteSource& src, const ChunkHeader& ch, DsdiffInfo& info, std::string& error) {
  if (ch.size != 4) { error = "FVER chunk size " + std::to_string(ch.size) + ", expected 4"; return false; }
  uint8_t v[4];
  if (!src.Read(ch.body, v, 4)) { error = "cannot read FVER chunk"; return false; }
  info.formatVersion = Be32(v);
  if (v[0] != 1) {
    error = "unsupported DSDIFF version " + std::to_string(v[0]) + "." + std::to_string(v[1]);
    return false;
  }
  return true;
}

// The 'DSD ' sound data chunk: whole byte frames of every channel.
bool ReadSoundChunk(const ChunkHeader& ch, DsdiffInfo& info, std::string& error) {
  if (ch.size % info.channelCount != 0) {
    error = "sound data size " + std::to_string(ch.size) + " is not a multiple of the " +
            std::to_string(info.channelCount) + " channels";
    return false;
  }
  info.soundDataOffset = ch.body;
  info.soundDataBytes = ch.size;
  return true;
}

}  // namespace

bool ParseDsdiff(ByteSource& src, DsdiffInfo& info, std::string& error) {
  info = DsdiffInfo{};
  const uint64_t fileSize = src.Size();
  uint8_t h[16];
  if (fileSize < 16 || !src.Read(0, h, sizeof h)) {
    error = "file too short for a DSDIFF header (" + std::to_string(fileSize) + " bytes)";
    return false;
  }
  if (!CheckForm(h, fileSize, error)) return false;
  bool haveVersion = false, haveProp = false, haveSound = false;
  uint64_t pos = 16;
  while (pos < fileSize) {
    ChunkHeader ch;
    if (!ReadChunkHeader(src, pos, fileSize, "FRM8", ch, error)) return false;
    if (!haveVersion && !IsId(ch.id, "FVER")) {
      error = "first chunk is " + IdText(ch.id) + ", expected 'FVER'";
      return false;
    }
    if (IsId(ch.id, "FVER")) {
      if (haveVersion) { error = "repeated FVER chunk"; return false; }
      if (!ReadFverChunk(src, ch, info, error)) return false;
      haveVersion = true;
    } else if (IsId(ch.id, "PROP")) {
      if (haveProp) { error = "repeated PROP chunk"; return false; }
      if (!ParseProperties(src, ch, info, error)) return false;
      haveProp = true;
    } else if (IsId(ch.id, "DSD ")) {
      if (!haveProp) { error = "sound data chunk 'DSD ' comes before the PROP chunk"; return false; }
      if (haveSound) { error = "repeated sound data chunk"; return false; }
      if (!ReadSoundChunk(ch, info, error)) return false;
      haveSound = true;
    } else if (IsId(ch.id, "DST ")) {
      error = "compressed sound data (DST) is not supported";
      return false;
    }
    pos = ch.next;
  }
  if (!haveVersion) { error = "no FVER chunk"; return false; }
  if (!haveProp) { error = "no PROP chunk"; return false; }
  if (!haveSound) { error = "no sound data chunk 'DSD '"; return false; }
  return true;
}

bool ReadDsdiffChannelBytes(ByteSource& src, const DsdiffInfo& info, unsigned channel,
                            uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                            std::string& error) {
  const uint64_t nch = info.channelCount;
  if (!dsd::StartChannelRead(channel, nch, nch ? info.soundDataBytes / nch : 0, firstByte, count,
                             out, error))
    return false;
  out.resize(count);
  constexpr uint64_t kFramesPerRead = 1 << 16;  // byte frames (one byte per channel)
  std::vector<uint8_t> frames;
  for (uint64_t done = 0; done < count; done += kFramesPerRead) {
    const uint64_t n = std::min(kFramesPerRead, count - done);
    frames.resize(n * nch);
    if (!src.Read(info.soundDataOffset + (firstByte + done) * nch, frames.data(), frames.size())) {
      error = "cannot read sound data";
      out.clear();
      return false;
    }
    for (uint64_t i = 0; i < n; ++i) out[done + i] = frames[i * nch + channel];
  }
  return true;
}

bool DecodeChannel(ByteSource& src, const DsdiffInfo& info, unsigned channel,
                   uint64_t first, uint64_t count, std::vector<double>& out,
                   std::string& error) {
  if (!dsd::StartChannelRead(channel, info.channelCount, info.SamplesPerChannel(), first, count,
                             out, error))
    return false;
  return dsd::DecodePackedSamples(
      first, count,
      [&](uint64_t firstByte, uint64_t n, std::vector<uint8_t>& bytes) {
        return ReadDsdiffChannelBytes(src, info, channel, firstByte, n, bytes, error);
      },
      out);
}

}  // namespace tolvane::analysis
