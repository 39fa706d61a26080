// Every kind of source a music library holds, behind one door: WAV through
// the engine's own reader (wav_input), FLAC, AIFF/AIFC, W64, CAF, RF64, Ogg
// and MP3 through libsndfile and libmpg123 (sound_file_input), ALAC/AAC in
// MP4, WavPack, APE, TTA and WMA through FFmpeg (ffmpeg_input), DSF and
// DSDIFF decimated to PCM (dsd_input). Both give the
// same description (SourceInfo) and the same channel work files: a mono
// source gives the same samples in both channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/status.h"
#include "engine/common/catalogue.h"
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

// The notes a driver shows for a listed source at its verbose level (not
// warnings), in either language: a lossy coding, a DSD source
// re-modulated at its own rate.
std::vector<Text> SourceNotes(const SourceInfo& info, DsdRate rate);

}  // namespace tolvane
