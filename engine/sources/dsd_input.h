// DSD sources: DSF and plain DSDIFF files at DSD64 to DSD512 (both rate
// families), read as 1-bit streams and turned into PCM at 8 x 44.1 kHz
// (352800 Hz) or 8 x 48 kHz (384000 Hz) by the program's own decimation: a
// linear-phase low-pass per DSD rate (coefficients/DsdDecimator_DSD<n>.dat).
// The PCM then converts as any source does, to any DSD rate, the source's
// own included (a re-modulation).
//
// Level: 50 % modulation is full scale, as the PCM-to-DSD path maps full
// scale 1.0 onto a modulation of 0.5; so a stream's bits count as +-2 and a
// file made here from a PCM source decodes back to that source's level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/sources/sound_file_input.h"
#include "engine/sources/source_info.h"
#include "engine/sources/wav_input.h"

namespace tolvane {

// True when the name ends in .dsf or .dff, in any case.
bool IsDsdFileName(const std::string& path);

// The file name of the decimation filter for a DSD rate multiple (64, 128,
// 256, 512).
std::string DsdDecimatorFileName(uint32_t dsdMultiple);

// Reads the header only. Fills info as ProbeSoundFile does, with the PCM
// the decimation gives: 352800 or 384000 Hz, 64-bit float, one frame per
// D bits of a channel; info.dsdRate holds the 1-bit rate. A DST-compressed
// DSDIFF is refused with its reason.
Status ProbeDsdFile(const std::string& path, SourceInfo& info);

// Decimates the whole file with the filter taps (h[0] first, odd count,
// symmetric), which must suit the file's rate. Ok only when exactly frames
// frames were delivered.
Status DecodeDsdFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                              const std::vector<double>& taps, const FrameBlockSink& sink,
                              const std::function<bool()>& mayContinue);

// What a DSD file carries as tags: the bytes of its ID3v2 tag (DSF
// metadata, a DSDIFF "ID3 " chunk) and a DSDIFF's DIIN title and artist.
struct DsdTagData {
  std::vector<uint8_t> id3;
  std::string title;
  std::string artist;
};
DsdTagData ReadDsdTagData(const std::string& path);

}  // namespace tolvane
