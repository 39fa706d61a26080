/*
 * Plans which sources are converted together as one continuous stream, and where that stream is
 * cut. GroupAlbums joins neighbouring sources of one folder into runs, and StreamStarts gives the
 * frame offsets of a run's members. For CUE sheets, PiecesOfCueSheet parses the sheet, probes its
 * files and makes one JobSpec per track, all over the same stream. ReadCollectedSheets does this
 * for a whole file list and records which images the accepted sheets take, which TakerOf then
 * looks up.
 */
#include "engine/batch/album.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/common/texts.h"
#include "engine/sources/cue_sheet.h"
#include "engine/sources/source_input.h"
#include "engine/sources/tags.h"

namespace tolvane {

namespace {

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().lexically_normal().string();
}

}  // namespace

// Only the latest run can grow, so the order of the sources matters. Three files of folder A at
// 44100, 44100 and 96000 Hz with equal channels, then one of folder B, give the runs {0,1}, {2}
// and {3}, with A in splitFolders. If A's files came back after B, they would start another run.
AlbumGrouping GroupAlbums(const std::vector<SourceInfo>& sources) {
  AlbumGrouping grouping;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SourceInfo& s = sources[i];
    const std::string folder = FolderOf(s.path);
    AlbumRun* last = grouping.runs.empty() ? nullptr : &grouping.runs.back();
    if (last && last->folder == folder) {
      const SourceInfo& previous = sources[last->members.back()];
      if (previous.sampleRate == s.sampleRate && previous.channels == s.channels) {
        last->members.push_back(i);
        continue;
      }
      if (grouping.splitFolders.empty() || grouping.splitFolders.back() != folder)
        grouping.splitFolders.push_back(folder);
    }
    grouping.runs.push_back({{i}, folder});
  }
  return grouping;
}

// Members of 100 and 50 frames give {0, 100, 150}: member i covers starts[i] up to but not
// including starts[i + 1]. A run without members gives {0}.
std::vector<uint64_t> StreamStarts(const std::vector<SourceInfo>& sources, const AlbumRun& run) {
  std::vector<uint64_t> starts{0};
  for (std::size_t member : run.members) starts.push_back(starts.back() + sources[member].frames);
  return starts;
}

namespace {

// What is wrong with a sheet, for the second line of its refusal.
Text CueReason(CueError error, int line) {
  switch (error) {
    case CueError::kNotText: return Text(text::kReasonCueNotText, line);
    case CueError::kBadCommand: return Text(text::kReasonCueBadCommand, line);
    case CueError::kBadTimestamp: return Text(text::kReasonCueBadTimestamp, line);
    case CueError::kTrackOutsideFile: return Text(text::kReasonCueTrackOutsideFile, line);
    case CueError::kIndexOutsideTrack: return Text(text::kReasonCueIndexOutsideTrack, line);
    case CueError::kBadTrackNumber: return Text(text::kReasonCueBadTrackNumber, line);
    case CueError::kNoIndex01: return Text(text::kReasonCueNoIndex01, line);
    case CueError::kOverlap: return Text(text::kReasonCueOverlap, line);
    case CueError::kNoTracks: return Text(text::kReasonCueNoTracks, line);
    case CueError::kNone: break;
  }
  // Reached for kNone, or for a value without a case above; the switch has no default, so a
  // compiler that checks enum switches can point out a missing one.
  return Text(text::kReasonCueBadCommand, line);
}

}  // namespace

bool IsCueSheetName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".cue";
}

CuePieces PiecesOfCueSheet(const std::string& cuePath, const JobSpec& settings) {
  CuePieces result;
  // Captures result by reference and returns a copy of it, so every refusal below leaves with the
  // status set and both lists empty, however many files were already probed.
  auto refuse = [&](const Text& reason) {
    result.status = Failure(StatusCode::kSourceRefused, cuePath, reason);
    // A refused sheet takes nothing: its images stay sources of their own.
    result.pieces.clear();
    result.images.clear();
    return result;
  };
  std::ifstream in(cuePath, std::ios::binary);
  if (!in) return refuse(Text(text::kReasonNotFound));
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A sheet is text of a few kilobytes; a large file is not one.
  if (bytes.size() > (1u << 20)) return refuse(CueReason(CueError::kNotText, 1));
  const CueParseResult parsed = ParseCueSheet(bytes);
  if (!parsed) return refuse(CueReason(parsed.error, parsed.line));
  const CueSheet& sheet = parsed.sheet;

  const std::filesystem::path folder = std::filesystem::path(cuePath).parent_path();
  std::vector<SourceInfo> stream;
  std::vector<uint64_t> frames;
  for (const CueFile& file : sheet.files) {
    const std::string path = (folder / file.name).lexically_normal().string();
    SourceInfo info;
    if (Status probed = ProbeSource(path, info); !probed)
      return refuse(std::filesystem::exists(path) ? Text(text::kReasonCueFile, file.line, path)
                                                  : Text(text::kReasonCueMissingFile, file.line, path));
    // The track ranges are worked out with one sample rate for the whole stream, so each later
    // file must match the first.
    if (!stream.empty() && (info.sampleRate != stream.front().sampleRate))
      return refuse(Text(text::kReasonCueRateChange, file.line));
    stream.push_back(info);
    frames.push_back(info.frames);
    result.images.push_back(path);
  }
  std::size_t badTrack = 0;
  // An empty result means that some track's index does not fit the files; badTrack then selects
  // the sheet line named in the refusal.
  const std::vector<CueTrackRange> ranges =
      CueTrackRanges(sheet, frames, stream.front().sampleRate, &badTrack);
  if (ranges.empty())
    return refuse(Text(text::kReasonCueIndexBeyondFile, sheet.tracks[badTrack].line));

  // The images' own tags fill what the sheet leaves out.
  const TrackTags imageTags = ReadTags(stream.front().path);
  // Room for "_DSD2048.dff" and a work file's tail within a name's limit.
  constexpr std::size_t kNameRoom = 255 - 16 - 9 - 7;
  for (std::size_t t = 0; t < sheet.tracks.size(); ++t) {
    JobSpec piece = settings;
    const CueTrack& track = sheet.tracks[t];
    piece.source = stream[track.file];
    // Each piece carries the full list of files, not just its own, because streamBegin and
    // streamEnd select its part of the whole stream.
    piece.stream = stream;
    piece.streamBegin = ranges[t].begin;
    piece.streamEnd = ranges[t].end;
    piece.outputName = CueTrackFileName(track, kNameRoom);
    piece.tags = CueTrackTags(sheet, t, imageTags);
    result.pieces.push_back(piece);
  }
  return result;
}

namespace {

// Works on the text alone: "a/./b.wav" and "a/b.wav" become equal, but links are not resolved and
// a relative path does not match its absolute form.
std::string NormalPath(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

// The pointer refers to the string inside takenBy, so it must not outlive this object or the map
// entry.
const std::string* CollectedSheets::TakerOf(const std::string& path) const {
  const auto it = takenBy.find(NormalPath(path));
  return it == takenBy.end() ? nullptr : &it->second;
}

CollectedSheets ReadCollectedSheets(const std::vector<std::string>& files,
                                    const std::function<bool(const std::string&)>& skip) {
  CollectedSheets sheets;
  // Sized up front so that read[i] belongs to files[i]; files that are no sheet and skipped sheets
  // keep a default entry.
  sheets.read.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    if (!IsCueSheetName(std::filesystem::path(path).filename().string())) continue;
    if (skip && skip(path)) continue;
    sheets.read[i] = PiecesOfCueSheet(path, JobSpec{});
    if (!sheets.read[i].status) continue;
    // emplace keeps an existing entry, so when two sheets name the same image, the earlier one in
    // the list stays its taker.
    for (const std::string& image : sheets.read[i].images)
      sheets.takenBy.emplace(NormalPath(image), path);
  }
  return sheets;
}

}  // namespace tolvane
