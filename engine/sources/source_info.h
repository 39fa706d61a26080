// What the probe learnt about one source, once, as values: the list, the
// job and the writers all take their figures from here, and the list's texts
// are formatted from it (ListRowTexts), never read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// The container the samples come in, from the content (a FLAC named .ogg is
// kFlac). kOther is a kind a reader knows but the list has no name for.
// kMp4 (ALAC, AAC), kWavPack, kApe, kTta and kAsf (WMA) are read through
// FFmpeg; kDsf and kDsdiff are DSD, decimated to PCM.
enum class SourceKind {
  kWav, kFlac, kAiff, kAifc, kW64, kCaf, kRf64, kOgg, kMp3, kOther,
  kMp4, kWavPack, kApe, kTta, kAsf, kDsf, kDsdiff
};

// The samples as the conversion reads them (lossy streams decode as 32-bit
// float).
enum class SampleFormat { kInt16, kInt24, kInt32, kInt64, kFloat32, kFloat64 };

// Bits of one sample: 16, 24, 32 or 64.
uint32_t SampleBits(SampleFormat format);
bool IsFloat(SampleFormat format);

struct SourceInfo {
  std::string path;  // full path as given
  std::string name;  // file name without folder and extension
  SourceKind kind = SourceKind::kWav;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;  // 1 or 2; a mono source converts to both channels
  SampleFormat format = SampleFormat::kInt16;
  // Frames the conversion reads: every frame the source declares, or, when
  // it declares more than it holds, the whole frames it does hold.
  uint64_t frames = 0;
  // Bytes of sample data: the header's own figure (a WAV data chunk's size
  // field) and what of it the file holds (for a WAV shorter than its header
  // says, the whole frames there). They differ only for such a short
  // source; a last partial frame counts in both but is not converted. For a
  // compressed kind both are the decoded PCM bytes, frames x channels x
  // sample bytes.
  uint64_t claimedDataBytes = 0;
  uint64_t presentDataBytes = 0;
  bool tagsPresent = false;  // the source carries tags the output will keep
  // Tag fields whose text is not valid UTF-8, left out of the output
  // (TrackTags::unreadableFields), for a warning.
  std::vector<std::string> unreadableTagFields;
  uint64_t fileBytes = 0;    // the file's size on disk
  bool lossy = false;        // a lossy coding (AAC, MP3, Vorbis, Opus, WMA)
  // A DSD source: its 1-bit rate in Hz (2822400 for DSD64); the PCM above
  // is what the decimation gives. 0 for a PCM source.
  uint32_t dsdRate = 0;

  bool Truncated() const { return presentDataBytes < claimedDataBytes; }
};

// The five texts of one list row, in column order.
struct WavInfo {
  std::string name;  // file name without folder and extension
  std::string rate;  // sample rate in decimal, e.g. "44100"
  std::string bits;  // e.g. "16bitInt", "32bitFloat"
  std::string path;  // full path as given
  // WAV: the bytes of the data chunk the conversion reads. Other kinds: the
  // bytes of the equivalent two-channel PCM data, frames x 2 x bits/8.
  std::string size;
};

inline constexpr int kColumnName = 0;
inline constexpr int kColumnRate = 1;
inline constexpr int kColumnBits = 2;
inline constexpr int kColumnPath = 3;
inline constexpr int kColumnSize = 4;

WavInfo ListRowTexts(const SourceInfo& source);

}  // namespace tolvane
