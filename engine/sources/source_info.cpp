#include "engine/sources/source_info.h"

namespace tolvane {

uint32_t SampleBits(SampleFormat format) {
  switch (format) {
    case SampleFormat::kInt16: return 16;
    case SampleFormat::kInt24: return 24;
    case SampleFormat::kInt32:
    case SampleFormat::kFloat32: return 32;
    case SampleFormat::kInt64:
    case SampleFormat::kFloat64: return 64;
  }
  return 0;
}

bool IsFloat(SampleFormat format) {
  return format == SampleFormat::kFloat32 || format == SampleFormat::kFloat64;
}

WavInfo ListRowTexts(const SourceInfo& source) {
  WavInfo row;
  row.name = source.name;
  row.rate = std::to_string(source.sampleRate);
  row.bits = std::to_string(SampleBits(source.format)) +
             (IsFloat(source.format) ? "bitFloat" : "bitInt");
  row.path = source.path;
  // A WAV row shows its data chunk's bytes; the other kinds have no such
  // chunk and show what the same frames take as two-channel PCM.
  const uint64_t bytes = source.kind == SourceKind::kWav
                             ? source.presentDataBytes
                             : source.frames * 2u * (SampleBits(source.format) / 8u);
  row.size = std::to_string(bytes);
  return row;
}

}  // namespace tolvane
