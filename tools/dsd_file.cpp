/*
 * Puts one interface over the DSF and DSDIFF readers. Parsing picks the container from the first
 * four bytes and copies rate, channels and length into common fields; the decoding and
 * byte-reading calls then branch on that stored container, so they need an info that parsed
 * successfully.
 */
#include "tools/dsd_file.h"

#include <cstring>

#include "tools/analyze_texts.h"

namespace tolvane::analysis {

std::string DsdFileInfo::FormatText() const {
  if (container == DsdContainer::kDsf) return "DSF " + std::to_string(dsf.formatVersion);
  // The major version sits in the top byte and the minor in the next: 0x01050000 gives "1.5". The
  // lower 16 bits are not shown.
  return "DSDIFF " + std::to_string(dsdiff.formatVersion >> 24) + "." +
         std::to_string((dsdiff.formatVersion >> 16) & 0xff);
}

bool ParseDsdFile(ByteSource& src, DsdFileInfo& info, Text& error) {
  info = DsdFileInfo{};
  // Stays zero when the source holds under four bytes, so the comparison below fails and the
  // DSDIFF parser reports the error.
  uint8_t magic[4] = {0, 0, 0, 0};
  if (src.Size() >= 4 && !src.Read(0, magic, 4)) {
    error = Text(analyze::text::kAnalyzeFirstBytes);
    return false;
  }
  if (std::memcmp(magic, "DSD ", 4) == 0) {
    info.container = DsdContainer::kDsf;
    if (!ParseDsf(src, info.dsf, error)) return false;
    // The common fields are filled only after the parser succeeds; on failure they keep their
    // defaults, though container is already set.
    info.sampleRate = info.dsf.sampleRate;
    info.channelCount = info.dsf.channelCount;
    info.channelIds = info.dsf.channelIds;
    info.samplesPerChannel = info.dsf.sampleCount;
    return true;
  }
  // Everything else is judged as DSDIFF, whose reader names what is wrong.
  info.container = DsdContainer::kDsdiff;
  if (!ParseDsdiff(src, info.dsdiff, error)) return false;
  info.sampleRate = info.dsdiff.sampleRate;
  info.channelCount = info.dsdiff.channelCount;
  info.channelIds = info.dsdiff.channelIds;
  info.samplesPerChannel = info.dsdiff.SamplesPerChannel();
  return true;
}

bool DecodeDsdChannel(ByteSource& src, const DsdFileInfo& info, unsigned channel,
                      uint64_t first, uint64_t count, std::vector<double>& out,
                      Text& error) {
  if (info.container == DsdContainer::kDsf) {
    return DecodeDsfChannel(src, info.dsf, channel, first, count, out, error);
  }
  return DecodeChannel(src, info.dsdiff, channel, first, count, out, error);
}

bool ReadDsdChannelBytes(ByteSource& src, const DsdFileInfo& info, unsigned channel,
                         uint64_t firstByte, uint64_t count, std::vector<uint8_t>& out,
                         Text& error) {
  if (info.container == DsdContainer::kDsf) {
    return ReadDsfChannelBytes(src, info.dsf, channel, firstByte, count, out, error);
  }
  return ReadDsdiffChannelBytes(src, info.dsdiff, channel, firstByte, count, out, error);
}

}  // namespace tolvane::analysis
