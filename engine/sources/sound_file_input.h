// Sources other than WAV: the probe that admits such a file to the list and
// the decode of its samples into frames of two doubles.
//
// FLAC, AIFF/AIFC, W64, CAF, RF64 and Ogg (Vorbis, Opus) are read through
// libsndfile; MP3 through libmpg123, because libsndfile takes an MP3's length
// from an estimate and silently stops decoding there (see the .cpp).
// WAV stays with the engine's own reader (wav_input.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/sources/wav_input.h"

namespace tolvane {

// The readers report in the engine's one vocabulary (Status): a file the
// probe refuses is kSourceRefused, one that fails while it is decoded
// kSourceUnreadable, a stop kAborted; the reason's entry tells the causes
// apart (text::kReasonSoundChannels, kReasonRate, kReasonEightBit,
// kReasonEncoding, kReasonUnknownLength, kReasonUnsupportedKind,
// kReasonLibraryUnreadable with the library's own message, kReasonChanged,
// kReasonDamaged, kReasonShort).

// True when the name ends (in any case) in .flac .aif .aiff .aifc .w64 .caf
// .rf64 .ogg .oga .opus or .mp3. Never for .wav in any case.
bool IsSoundFileName(const std::string& path);

// Reads the header only (for MP3: the frame headers, no audio) and, when the
// file is admitted, describes it as ProbeWav does. The format is the decoded
// one (lossy streams decode as 32-bit float; lossless integer codings at the
// smallest admitted width that holds them). name and path are filled even
// when the file is refused. A file that is not a regular file is refused
// unopened. When the header of uncompressed data declares more frames than
// the file holds, the source covers what is there and claimedDataBytes says
// what the header claims, as ProbeWav reports a cut WAV; a FLAC whose last
// declared frame is missing is refused (kReasonHeaderLengthMissing). 32-bit
// float W64 data the library takes for integers is read as the floats it
// is.
Status ProbeSoundFile(const std::string& path, SourceInfo& info);

// Receives decoded frames in blocks of at most 8192. For a mono source both
// arrays hold the same values. Returning false stops the decode.
using FrameBlockSink = std::function<bool(const double* left,
                                          const double* right,
                                          std::size_t frames)>;

// Decodes the whole file, which must still have sampleRate and frames as its
// probe found them (kReasonChanged otherwise). Integer samples become value /
// 2^(bits-1), float samples stay as they are: the WAV reader's scale.
// mayContinue is asked before every block; a stop by it or by the sink is
// kAborted. Ok only when every one of the frames was delivered; a stream
// that ends early is kReasonShort, a decoder error kReasonDamaged, never a
// short success or silence.
Status DecodeSoundFile(const std::string& path, uint32_t sampleRate, uint64_t frames,
                       const FrameBlockSink& sink, const std::function<bool()>& mayContinue);

}  // namespace tolvane
