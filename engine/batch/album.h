// Albums: the sources of one folder that play one after another without a
// gap, converted as one stream so that nothing happens at a join.
//
// A track converted on its own starts its filters on silence and its
// modulator from rest, and ends them on silence: played back to back, two
// such tracks give a transient at every join (about -26 dB re the signal).
// Converted as one stream and cut at the exact boundaries, the outputs are
// the album's stream itself: output DSD sample k of track n is stream sample
// (start of n) x ratio + k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/status.h"
#include "engine/job/job_spec.h"
#include "engine/sources/source_info.h"

namespace tolvane {

// One run of sources converted as one stream: positions into the list the
// grouping was given, in stream order.
struct AlbumRun {
  std::vector<std::size_t> members;
  std::string folder;  // the folder the members are in
};

struct AlbumGrouping {
  std::vector<AlbumRun> runs;
  // Folders whose sources differ in rate or channels, so they form more
  // than one run: said once per folder.
  std::vector<std::string> splitFolders;
};

// Groups sources, given in the walk's order, into albums: consecutive
// sources of one folder with the same sample rate and channel count form a
// run; a change of rate or channels starts a new run in the same folder.
AlbumGrouping GroupAlbums(const std::vector<SourceInfo>& sources);

// Where each member of a run starts in the run's stream, in source frames,
// with the stream's length last (members + 1 values).
std::vector<uint64_t> StreamStarts(const std::vector<SourceInfo>& sources, const AlbumRun& run);

// A CUE sheet's tracks as the pieces of one stream: one spec per track,
// from `settings` (the run's rate, precision, format, folders), its stream
// the sheet's files probed in order, its range by the sheet's indexes, its
// name "<NN> <title>" and its tags from the sheet (the image's where the
// sheet has none). images: the sheet's files, which are then not converted
// whole. A sheet that cannot be read, names a file that is missing or not a
// source, or has indexes that do not fit its files is refused
// (kSourceRefused naming the sheet, the line in the reason).
struct CuePieces {
  Status status;
  std::vector<JobSpec> pieces;
  std::vector<std::string> images;
};
CuePieces PiecesOfCueSheet(const std::string& cuePath, const JobSpec& settings);

// Whether a name found in a folder is a CUE sheet (".cue", any case).
bool IsCueSheetName(const std::string& name);

// The CUE sheets among collected files, each read once, and the images the
// accepted ones take (converted as their tracks, not whole); a refused
// sheet takes nothing, so its files stay sources of their own.
struct CollectedSheets {
  std::vector<CuePieces> read;  // by position in the files; empty for others
  std::map<std::string, std::string> takenBy;  // image (normal form) -> its sheet
  // The sheet that takes a file, or nullptr.
  const std::string* TakerOf(const std::string& path) const;
};
// skip: sheets not to read again (a window's sheets already listed).
CollectedSheets ReadCollectedSheets(
    const std::vector<std::string>& files,
    const std::function<bool(const std::string&)>& skip = nullptr);

}  // namespace tolvane
