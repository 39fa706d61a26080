// Every kind of source a music library holds, behind one door: WAV through
// the engine's own reader (wav_input), FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg
// and MP3 through libsndfile and libmpg123 (sound_file_input). Both give the
// same description (SourceInfo) and the same channel work files: a mono
// source gives the same samples in both channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/common/status.h"
#include "engine/sources/source_info.h"
#include "engine/sources/wav_input.h"

namespace tolvane {

class JobContext;

// Whether a name found in a folder is a source to take: ".wav" or ".WAV"
// exactly (the WAV rule), or one of the other kinds' extensions in any
// letter case.
bool IsSourceFileName(const std::string& name);

// The probe of any kind: the source's description (with whether it carries
// tags), or kSourceRefused with the reason. name and path are filled even
// for a refused file.
Status ProbeSource(const std::string& path, SourceInfo& info);

// The split of any kind into the two channel work files (open "wb",
// empty): the frames, nothing before them.
// A file that no longer has the probe's rate and frames, or that fails to
// decode on the way, fails the split.
Status SplitSource(JobContext& ctx, const SourceInfo& source, std::FILE* left,
                   std::FILE* right);

}  // namespace tolvane
