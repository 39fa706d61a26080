/*
 * Checks a DSF file and reads single channels out of its block-interleaved sound data. ParseDsf
 * loads the 92-byte header in one read and passes each of three parsers its own part; they fill
 * DsfInfo, and CheckMetadata then accounts for the bytes after the data. The read functions depend
 * on a DsfInfo that passed all of this. ReadDsfChannelBytes gathers a channel from its blocks and
 * reverses the bits, and DecodeDsfChannel turns those bytes into samples.
 */
#include "tools/dsf_reader.h"

#include <algorithm>
#include <cstring>

#include "tools/analyze_texts.h"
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

namespace text = analyze::text;
using dsd::IdText;
using dsd::IsId;

// Swaps nibbles, then bit pairs, then neighbouring bits, which reverses the whole byte: 0x01
// becomes 0x10, then 0x40, then 0x80.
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

// The 'DSD ' chunk: its size, the file size it declares, the metadata pointer.
bool ParseDsdChunk(const uint8_t* h, uint64_t fileSize, DsfInfo& info, Text& error) {
  if (!IsId(h, "DSD ")) {
    error = Text(text::kAnalyzeNotDsf, IdText(h));
    return false;
  }
  if (Le64(h + 4) != 28) {
    error = Text(text::kAnalyzeChunkSize, "'DSD '", Le64(h + 4), 28);
    return false;
  }
  const uint64_t declaredSize = Le64(h + 12);
  if (declaredSize != fileSize) {
    error = Text(text::kAnalyzeDsfFileSize, declaredSize, fileSize);
    return false;
  }
  info.metadataOffset = Le64(h + 20);
  return true;
}

// The 'fmt ' chunk: only raw 1-bit DSD in 4096-byte blocks of a known layout.
bool ParseFmtChunk(const uint8_t* f, DsfInfo& info, Text& error) {
  if (!IsId(f, "fmt ")) {
    error = Text(text::kAnalyzeSecondChunk, IdText(f));
    return false;
  }
  if (Le64(f + 4) != 52) {
    error = Text(text::kAnalyzeChunkSize, "'fmt '", Le64(f + 4), 52);
    return false;
  }
  info.formatVersion = Le32(f + 12);
  if (info.formatVersion != 1) {
    error = Text(text::kAnalyzeDsfVersion, info.formatVersion);
    return false;
  }
  const uint32_t formatId = Le32(f + 16);
  if (formatId != 0) {
    error = Text(text::kAnalyzeFormatId, formatId);
    return false;
  }
  info.channelType = Le32(f + 20);
  if (!ChannelLayout(info.channelType, info.channelIds)) {
    error = Text(text::kAnalyzeChannelType, info.channelType);
    return false;
  }
  info.channelCount = Le32(f + 24);
  // The count must agree with the type, so type 2 with 6 channels is refused. This also holds
  // channelCount to 1 to 6, and ParseDataChunk divides by a product that needs it to be nonzero.
  if (info.channelCount != info.channelIds.size()) {
    error = Text(text::kAnalyzeChannelTypeCount, info.channelCount, info.channelType,
                 info.channelIds.size());
    return false;
  }
  info.sampleRate = Le32(f + 28);
  if (info.sampleRate == 0) {
    error = Text(text::kAnalyzeFmtRateZero);
    return false;
  }
  const uint32_t bits = Le32(f + 32);
  if (bits != 1) {
    error = Text(text::kAnalyzeBitsPerSample, bits);
    return false;
  }
  info.sampleCount = Le64(f + 36);
  const uint32_t blockSize = Le32(f + 44);
  if (blockSize != kDsfBlockBytes) {
    error = Text(text::kAnalyzeBlockSize, blockSize);
    return false;
  }
  if (Le32(f + 48) != 0) {
    error = Text(text::kAnalyzeFmtReserved);
    return false;
  }
  return true;
}

// The 'data' chunk header at `d`; its size must be exactly the whole blocks
// the sample count needs. Gives the chunk size for finding what follows.
bool ParseDataChunk(const uint8_t* d, uint64_t fileSize, DsfInfo& info, uint64_t& dataChunk,
                    Text& error) {
  if (!IsId(d, "data")) {
    error = Text(text::kAnalyzeThirdChunk, IdText(d));
    return false;
  }
  dataChunk = Le64(d + 4);
  // ParseDsf has made sure of at least 92 bytes, so this cannot wrap. The chunk size counts its
  // own 12-byte header, hence the lower bound of 12 below.
  const uint64_t room = fileSize - 80;
  if (dataChunk < 12 || dataChunk > room) {
    error = Text(text::kAnalyzeDataChunkSize, dataChunk, room);
    return false;
  }
  info.dataOffset = kDsfHeaderBytes;
  info.dataBytes = dataChunk - 12;
  // Blocks per channel the sample count needs (8 samples per byte).
  const uint64_t blockSamples = uint64_t{kDsfBlockBytes} * 8;
  // Rounds up by testing the remainder, since adding blockSamples - 1 could overflow for a huge
  // count. For 100000 samples per channel in stereo, 3 full blocks of 32768 samples and a rest of
  // 1696 give 4 blocks, so 4 * 8192 = 32768 data bytes and a chunk size of 32780.
  const uint64_t blocks = info.sampleCount / blockSamples + (info.sampleCount % blockSamples != 0);
  const uint64_t perBlockRow = uint64_t{kDsfBlockBytes} * info.channelCount;
  const bool tooMany = blocks > UINT64_MAX / perBlockRow;
  const uint64_t expected = tooMany ? 0 : blocks * perBlockRow;
  if (tooMany || info.dataBytes != expected) {
    error = tooMany ? Text(text::kAnalyzeDataBlocksOverflow, info.dataBytes, info.sampleCount)
                    : Text(text::kAnalyzeDataBlocks, info.dataBytes, info.sampleCount, expected);
    return false;
  }
  return true;
}

// What follows the 'data' chunk ending at `dataEnd`: nothing without a
// metadata pointer, else exactly one ID3v2 tag starting there.
bool CheckMetadata(ByteSource& src, uint64_t fileSize, uint64_t dataEnd, const DsfInfo& info,
                   Text& error) {
  if (info.metadataOffset == 0) {
    if (dataEnd == fileSize) return true;
    error = Text(text::kAnalyzeBytesAfterData, fileSize - dataEnd);
    return false;
  }
  if (info.metadataOffset != dataEnd) {
    error = Text(text::kAnalyzeMetadataPointer, info.metadataOffset, dataEnd);
    return false;
  }
  uint8_t tag[10];
  if (fileSize - dataEnd < sizeof tag || !src.Read(dataEnd, tag, sizeof tag)) {
    error = Text(text::kAnalyzeNoTagRoom, dataEnd);
    return false;
  }
  if (std::memcmp(tag, "ID3", 3) != 0 || ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) {
    error = Text(text::kAnalyzeNoTag, dataEnd);
    return false;
  }
  // Synch-safe size of the frames, plus the header and an optional footer.
  const uint64_t tagBytes = 10 + ((uint64_t{tag[6]} << 21) | (uint64_t{tag[7]} << 14) |
                                  (uint64_t{tag[8]} << 7) | tag[9]) +
                            ((tag[5] & 0x10) ? 10 : 0);
  // Size bytes 00 00 02 01 mean 2 * 128 + 1 = 257, so the tag takes 267 bytes, or 277 when the
  // footer flag 0x10 is set.
  if (tagBytes != fileSize - dataEnd) {
    error = Text(text::kAnalyzeTagSize, tagBytes, fileSize - dataEnd);
    return false;
  }
  return true;
}

}  // namespace

bool ParseDsf(ByteSource& src, DsfInfo& info, Text& error) {
  info = DsfInfo{};
  const uint64_t fileSize = src.Size();
  uint8_t h[kDsfHeaderBytes];
  if (fileSize < kDsfHeaderBytes || !src.Read(0, h, sizeof h)) {
    error = Text(text::kAnalyzeDsfTooShort, fileSize, kDsfHeaderBytes);
    return false;
  }
  // The three chunks sit at fixed places in the header.
  uint64_t dataChunk = 0;
  // The order matters: ParseDataChunk uses the sample and channel counts that ParseFmtChunk
  // stores, and || stops at the first failure so that its error is kept.
  if (!ParseDsdChunk(h, fileSize, info, error) || !ParseFmtChunk(h + 28, info, error) ||
      !ParseDataChunk(h + 80, fileSize, info, dataChunk, error))
    return false;
  return CheckMetadata(src, fileSize, 80 + dataChunk, info, error);
}

bool ReadDsfChannelBytes(ByteSource& src, const DsfInfo& info, unsigned channel,
                         uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                         Text& error) {
  // Counts only bytes that hold samples, so the padding that fills up the last block stays out of
  // reach: 100001 samples give 12501 bytes.
  const uint64_t totalBytes = info.sampleCount / 8 + (info.sampleCount % 8 != 0);
  if (!dsd::StartChannelRead(channel, info.channelCount, totalBytes, firstByte, count, out, error))
    return false;
  // An empty range must leave here, as out.back() below needs at least one byte.
  if (count == 0) return true;
  out.resize(count);
  uint64_t done = 0;
  while (done < count) {
    const uint64_t i = firstByte + done;
    const uint64_t block = i / kDsfBlockBytes, within = i % kDsfBlockBytes;
    // Each piece stops at a block boundary, because with several channels the next 4096 bytes
    // belong to another one. For channel 1 of a stereo file, firstByte 4000 and count 200 read 96
    // bytes at 92 + 4096 + 4000 = 8188, then 104 at 92 + 3 * 4096 = 12380.
    const uint64_t n = std::min<uint64_t>(kDsfBlockBytes - within, count - done);
    const uint64_t offset =
        info.dataOffset + (block * info.channelCount + channel) * kDsfBlockBytes + within;
    if (!src.Read(offset, out.data() + done, n)) {
      error = Text(text::kAnalyzeSoundUnreadable);
      out.clear();
      return false;
    }
    done += n;
  }
  for (uint8_t& b : out) b = Reversed(b);
  // Bits past the last sample are padding: cleared, whatever the file holds.
  const unsigned used = unsigned(info.sampleCount % 8);
  // Runs after the reversal, when the earliest samples are on top. With 3 samples in the last
  // byte, 0xFF00 >> 3 is 0x1FE0 and the mask 0xE0 keeps the top 3 bits. With used 0 the mask would
  // be 0 and wipe a full byte, hence the first test.
  if (used != 0 && firstByte + count == totalBytes) out.back() &= uint8_t(0xFF00 >> used);
  return true;
}

bool DecodeDsfChannel(ByteSource& src, const DsfInfo& info, unsigned channel,
                      uint64_t first, uint64_t count, std::vector<double>& out,
                      Text& error) {
  // The limit is the exact sample count, not the byte count times 8, so unused bits of the last
  // byte do not come out as -1.0 samples.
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
