// Every kind of source a music library holds, behind one door: WAV through
// the engine's own reader (wav_input), FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg
// and MP3 through libsndfile and libmpg123 (sound_file_input). Both give the
// same list row and the same channel work files: a mono source gives the
// same samples in both channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/status.h"
#include "engine/sources/wav_input.h"

namespace tolvane {

class JobContext;

// Whether a name found in a folder is a source to take: ".wav" or ".WAV"
// exactly (the WAV rule), or one of the other kinds' extensions in any
// letter case.
bool IsSourceFileName(const std::string& name);

// The probe of any kind: the five list texts, or kSourceRefused with the
// reason.
Status ProbeSource(const std::string& path, WavInfo& info);

// The split of any kind into the two channel work files (open "wb",
// empty): the frames, nothing before them.
// expectedFrames: the frame count the list row shows; a file that no longer
// holds that many, or that fails to decode on the way, fails the split.
Status SplitSource(JobContext& ctx, const std::string& sourcePath, std::FILE* left,
                   std::FILE* right, uint32_t ratio, uint64_t expectedFrames);

// The notes a driver shows for a listed source at its verbose level (not
// warnings): a lossy coding, a DSD source re-modulated at its own rate.
std::vector<std::string> SourceNotes(const WavInfo& info, DsdRate rate);

}  // namespace tolvane
