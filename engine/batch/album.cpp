#include "engine/batch/album.h"

#include <filesystem>

namespace tolvane {

namespace {

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().lexically_normal().string();
}

}  // namespace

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

std::vector<uint64_t> StreamStarts(const std::vector<SourceInfo>& sources, const AlbumRun& run) {
  std::vector<uint64_t> starts{0};
  for (std::size_t member : run.members) starts.push_back(starts.back() + sources[member].frames);
  return starts;
}

}  // namespace tolvane
