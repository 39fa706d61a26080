#include "tools/dsf_reader.h"

#include <algorithm>
#include <cstring>

#include "tools/dsd_channel_read.h"

namespace tolvane::analysis {
namespace {

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

using dsd::IdText;
using dsd::IsId;

uint8_t Reversed(uint8_t v) {
  v = uint8_t((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = uint8_t((v & 0xCC) >> 2 | (v & 0x33) << 2);
  v = uint8_t((v & 0xAA) >> 1 | (v & 0x55) << 1);
  return v;
}

// Channel count and DSDIFF-style ids of each channel type.
bool ChannelLayout(uint32_t type, std::vector<std::string>& ids) {
  switch (type) {
    case 1: ids = {"C   "}; return true;
    case 2: ids = {"SLFT", "SRGT"}; return true;
    case 3: ids = {"SLFT", "SRGT", "C   "}; return true;
    case 4: ids = {"MLFT", "MRGT", "LS  ", "RS  "}; return true;
    case 5: ids = {"SLFT", "SRGT", "C   ", "LFE "}; return true;
    case 6: ids = {"SLFT", "SRGT", "C   ", "LS  ", "RS  "}; return true;
    case 7: ids = {"SLFT", "SRGT", "C   ", "LFE ", "LS  ", "RS  "}; return true;
    default: return false;
  }
}

std::string Num(uint64_t v) { return std::to_string(v); }

// The 'DSD ' chunk: its size, the file size it declares, the metadata pointer.
bool ParseDsdChunk(const uint8_t* h, uint64_t fileSize, DsfInfo& info, std::string& error) {
  if (!IsId(h, "DSD ")) {
    error = "not a DSF file: starts with " + IdText(h) + ", expected 'DSD '";
    return false;
  }
  if (Le64(h + 4) != 28) {
    error = "'DSD ' chunk size " + Num(Le64(h + 4)) + ", expected 28";
    return false;
  }
  const uint64_t declaredSize = Le64(h + 12);
  if (declaredSize != fileSize) {
    error = "'DSD ' chunk gives a file size of " + Num(declaredSize) +
            ", which disagrees with the file size " + Num(fileSize);
    return false;
  }
  info.metadataOffset = Le64(h + 20);
  return true;
}

// The 'fmt ' chunk: only raw 1-bit DSD in 4096-byte blocks of a known layout.
bool ParseFmtChunk(const uint8_t* f, DsfInfo& info, std::string& error) {
  if (!IsId(f, "fmt ")) {
    error = "second chunk is " + IdText(f) + ", expected 'fmt '";
    return false;
  }
  if (Le64(f + 4) != 52) {
    error = "'fmt ' chunk size " + Num(Le64(f + 4)) + ", expected 52";
    return false;
  }
  info.formatVersion = Le32(f + 12);
  if (info.formatVersion != 1) {
    error = "unsupported DSF format version " + Num(info.formatVersion);
    return false;
  }
  const uint32_t formatId = Le32(f + 16);
  if (formatId != 0) {
    error = "format id " + Num(formatId) + " is not supported (only 0, raw DSD)";
    return false;
  }
  info.channelType = Le32(f + 20);
  if (!ChannelLayout(info.channelType, info.channelIds)) {
    error = "unknown channel type " + Num(info.channelType);
    return false;
  }
  info.channelCount = Le32(f + 24);
  if (info.channelCount != info.channelIds.size()) {
    error = "channel count " + Num(info.channelCount) + " does not match channel type " +
            Num(info.channelType) + " (" + Num(info.channelIds.size()) + " channels)";
    return false;
  }
  info.sampleRate = Le32(f + 28);
  if (info.sampleRate == 0) {
    error = "'fmt ' chunk gives a sample rate of 0";
    return false;
  }
  const uint32_t bits = Le32(f + 32);
  if (bits != 1) {
    error = "bits per sample " + Num(bits) + " is not supported (only 1, least significant bit first)";
    return false;
  }
  info.sampleCount = Le64(f + 36);
  const uint32_t blockSize = Le32(f + 44);
  if (blockSize != kDsfBlockBytes) {
    error = "block size per channel " + Num(blockSize) + ", expected 4096";
    return false;
  }
  if (Le32(f + 48) != 0) {
    error = "reserved field of the 'fmt ' chunk is not zero";
    return false;
  }
  return true;
}

// The 'data' chunk header at `d`; its size must be exactly the whole blocks
// the sample count needs. Gives the chunk size for finding what follows.
bool ParseDataChunk(const uint8_t* d, uint64_t fileSize, DsfInfo& info, uint64_t& dataChunk,
                    std::string& error) {
  if (!IsId(d, "data")) {
    error = "third chunk is " + IdText(d) + ", expected 'data'";
    return false;
  }
  dataChunk = Le64(d + 4);
  const uint64_t room = fileSize - 80;
  if (dataChunk < 12 || dataChunk > room) {
    error = "'data' chunk size " + Num(dataChunk) + " runs past the end (" + Num(room) +
            " bytes left) or is below its 12-byte header";
    return false;
  }
  info.dataOffset = kDsfHeaderBytes;
  info.dataBytes = dataChunk - 12;
  // Blocks per channel the sample count needs (8 samples per byte).
  const uint64_t blockSamples = uint64_t{kDsfBlockBytes} * 8;
  const uint64_t blocks = info.sampleCount / blockSamples + (info.sampleCount % blockSamples != 0);
  const uint64_t perBlockRow = uint64_t{kDsfBlockBytes} * info.channelCount;
  const bool tooMany = blocks > UINT64_MAX / perBlockRow;
  const uint64_t expected = tooMany ? 0 : blocks * perBlockRow;
  if (tooMany || info.dataBytes != expected) {
    error = "'data' chunk holds " + Num(info.dataBytes) + " bytes of samples, but " +
            Num(info.sampleCount) + " samples per channel in 4096-byte blocks take " +
            (tooMany ? std::string("more than 2^64") : Num(expected));
    return false;
  }
  return true;
}

// What follows the 'data' chunk ending at `dataEnd`: nothing without a
// metadata pointer, else exactly one ID3v2 tag starting there.
bool CheckMetadata(ByteSource& src, uint64_t fileSize, uint64_t dataEnd, const DsfInfo& info,
                   std::string& error) {
  if (info.metadataOffset == 0) {
    if (dataEnd == fileSize) return true;
    error = Num(fileSize - dataEnd) + " bytes after the 'data' chunk, but no metadata pointer";
    return false;
  }
  if (info.metadataOffset != dataEnd) {
    error = "metadata pointer " + Num(info.metadataOffset) +
            " is not the end of the 'data' chunk (" + Num(dataEnd) + ")";
    return false;
  }
  uint8_t tag[10];
  if (fileSize - dataEnd < sizeof tag || !src.Read(dataEnd, tag, sizeof tag)) {
    error = "metadata pointer " + Num(dataEnd) + " leaves no room for an ID3v2 tag header";
    return false;
  }
  if (std::memcmp(tag, "ID3", 3) != 0 || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) {
    error = "no ID3v2 tag at the metadata pointer " + Num(dataEnd);
    return false;
  }
  // Synch-safe size of the frames, plus the header and an optional footer.
  const uint64_t tagBytes = 10 + ((uint64_t{tag[6]} << 21) | (uint64_t{tag[7]} << 14) |
                                  (uint64_t{tag[8]} << 7) | tag[9]) +
                            ((tag[5] & 0x10) ? 10 : 0);
  if (tagBytes != fileSize - dataEnd) {
    error = "ID3v2 tag of " + Num(tagBytes) + " bytes, but " + Num(fileSize - dataEnd) +
            " bytes follow the 'data' chunk";
    return false;
  }
  return true;
}

}  // namespace

bool ParseDsf(ByteSource& src, DsfInfo& info, std::string& error) {
  info = DsfInfo{};
  const uint64_t fileSize = src.Size();
  uint8_t h[kDsfHeaderBytes];
  if (fileSize < kDsfHeaderBytes || !src.Read(0, h, sizeof h)) {
    error = "file too short for a DSF header (" + Num(fileSize) + " bytes, need " +
            Num(kDsfHeaderBytes) + ")";
    return false;
  }
  // The three chunks sit at fixed places in the header.
  uint64_t dataChunk = 0;
  if (!ParseDsdChunk(h, fileSize, info, error) || !ParseFmtChunk(h + 28, info, error) ||
      !ParseDataChunk(h + 80, fileSize, info, dataChunk, error))
    return false;
  return CheckMetadata(src, fileSize, 80 + dataChunk, info, error);
}

bool ReadDsfChannelBytes(ByteSource& src, const DsfInfo& info, unsigned channel,
                         uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                         std::string& error) {
  const uint64_t totalBytes = info.sampleCount / 8 + (info.sampleCount % 8 != 0);
  if (!dsd::StartChannelRead(channel, info.channelCount, totalBytes, firstByte, count, out, error))
    return false;
  if (count == 0) return true;
  out.resize(count);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t i = firstByte + done;
    const uint64_t block = i / kDsfBlockBytes, within = i % kDsfBlockBytes;
    const uint64_t n = std::min<uint64_t>(kDsfBlockBytes - within, count - done);
    const uint64_t offset =
        info.dataOffset + (block * info.channelCount + channel) * kDsfBlockBytes + within;
    if (!src.Read(offset, out.data() + done, n)) {
      error = "cannot read sound data";
      out.clear();
      return false;
    }
    done += n;
  }
  for (uint8_t& b : out) b = Reversed(b);
  // Bits past the last sample are padding: cleared, whatever the file holds.
  const unsigned used = unsigned(info.sampleCount % 8);
  if (used != 0 && firstByte + count == totalBytes) out.back() &= uint8_t(0xFF00 >> used);
  return true;
}

bool DecodeDsfChannel(ByteSource& src, const DsfInfo& info, unsigned channel,
                      uint64_t first, uint64_t count, std::vector<double>& out,
                      std::string& error) {
  if (!dsd::StartChannelRead(channel, info.channelCount, info.sampleCount, first, count, out, error))
    return false;
  return dsd::DecodePackedSamples(
      first, count,
      [&](uint64_t firstByte, uint64_t n, std::vector<uint8_t>& bytes) {
        return ReadDsfChannelBytes(src, info, channel, firstByte, n, bytes, error);
      },
      out);
}

}  // namespace tolvane::analysis
