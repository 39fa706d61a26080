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

enum class SoundFileError {
  None,
  NotSoundFile,   // the name has none of the extensions below
  Unreadable,     // the library could not open it
  Channels,       // not one or two channels
  SampleRate,     // not one of the ten admitted rates
  EightBit,       // 8-bit integer samples
  Encoding,       // an encoding with no exact decoding here
  UnknownLength,  // the stream does not say how many frames it holds
  Changed,        // rate or length differ from what the caller expects
  Damaged,        // the decoder reported an error
  Short,          // the stream ended before the frames its header declares
  Stopped,        // the block callback or the may-continue callback said stop
};

struct SoundFileStatus {
  SoundFileError error = SoundFileError::None;
  // A short Japanese text naming the reason, with the library's own message
  // in parentheses where it has one; empty when ok or stopped.
  std::string reason;
  bool ok() const { return error == SoundFileError::None; }
};

// True when the name ends (in any case) in .flac .aif .aiff .aifc .w64 .caf
// .rf64 .ogg .oga .opus or .mp3. Never for .wav in any case.
bool IsSoundFileName(const std::string& path);

// Reads the header only (for MP3: the frame headers, no audio) and, when the
// file is admitted, describes it as ProbeWav does. The format is the decoded
// one (lossy streams decode as 32-bit float; lossless integer codings at the
// smallest admitted width that holds them). name and path are filled even
// when the file is refused.
SoundFileStatus ProbeSoundFile(const std::string& path, SourceInfo& info);

// Receives decoded frames in blocks of at most 8192. For a mono source both
// arrays hold the same values. Returning false stops the decode.
using FrameBlockSink = std::function<bool(const double* left,
                                          const double* right,
                                          std::size_t frames)>;

// Decodes the whole file, which must still have sampleRate and frames as its
// probe found them (Changed otherwise). Integer samples become value /
// 2^(bits-1), float samples stay as they are: the WAV reader's scale.
// mayContinue is asked before every block. Ok only when every one of the
// frames was delivered; a stream that ends early is Short, a decoder error
// Damaged, never a short success or silence.
SoundFileStatus DecodeSoundFile(const std::string& path, uint32_t sampleRate,
                                uint64_t frames, const FrameBlockSink& sink,
                                const std::function<bool()>& mayContinue);

}  // namespace tolvane
