// Sources that neither the engine's WAV reader nor libsndfile reads, decoded
// through FFmpeg's libraries: ALAC and AAC in MP4 (.m4a .mp4 .alac),
// WavPack (.wv), Monkey's Audio (.ape), TTA (.tta) and WMA (.wma, lossless or
// not). Same contract as sound_file_input.h: the same description, the
// same frames of two doubles (integers as value / 2^(bits-1), floats as they
// are, a mono source in both channels), the same refusals.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sources/sound_file_input.h"
#include "engine/sources/source_info.h"
#include "engine/sources/wav_input.h"

namespace tolvane {

// True when the name ends (in any case) in one of the extensions above.
bool IsFfmpegFileName(const std::string& path);

// Reads the container's header and the first packets, no more (a WMA file,
// whose header states its length in milliseconds, is decoded once to count
// its frames). Fills info as ProbeSoundFile does; info.lossy is set for a
// lossy codec (AAC, WMA).
// Lossless integer codings take the smallest admitted width that holds
// their values (20-bit ALAC as 24-bit).
Status ProbeFfmpegFile(const std::string& path, SourceInfo& info);

// Decodes the whole file, which must still have sampleRate and frames as its
// probe found them (Changed otherwise). Ok only when exactly those frames
// were delivered; a decoder error is Damaged with the decoder's own message,
// a stream that ends early Short.
Status DecodeFfmpegFile(const std::string& path, uint32_t sampleRate,
                                 uint64_t frames, const FrameBlockSink& sink,
                                 const std::function<bool()>& mayContinue);

}  // namespace tolvane
