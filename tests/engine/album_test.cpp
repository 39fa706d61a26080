// Which sources form an album: consecutive files of one folder that share
// rate and channels; a change of either starts a new run, said once per
// folder; the stream's starts follow the members' lengths.
#include "engine/batch/album.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

SourceInfo Source(const std::string& path, uint32_t rate, uint32_t channels, uint64_t frames) {
  SourceInfo s;
  s.path = path;
  s.sampleRate = rate;
  s.channels = channels;
  s.frames = frames;
  return s;
}

std::vector<std::vector<std::size_t>> Members(const AlbumGrouping& g) {
  std::vector<std::vector<std::size_t>> m;
  for (const AlbumRun& r : g.runs) m.push_back(r.members);
  return m;
}

TEST(Albums, ConsecutiveFilesOfAFolderWithOneRateAndChannelCountFormARun) {
  const std::vector<SourceInfo> sources = {
      Source("/m/A/01.flac", 44100, 2, 100), Source("/m/A/02.flac", 44100, 2, 200),
      Source("/m/A/03.flac", 96000, 2, 300),  // a rate change: a new run
      Source("/m/A/04.flac", 96000, 2, 50),
      Source("/m/A/05.flac", 96000, 1, 70),   // mono: a new run
      Source("/m/B/01.flac", 96000, 1, 10),   // another folder
      Source("/m/B/02.wav", 96000, 1, 20),
      Source("/m/C/x.wav", 44100, 2, 5),
  };
  const AlbumGrouping g = GroupAlbums(sources);
  EXPECT_EQ(Members(g), (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}, {4}, {5, 6}, {7}}));
  EXPECT_EQ(g.splitFolders, std::vector<std::string>{"/m/A"});
  EXPECT_EQ(g.runs[3].folder, "/m/B");
  EXPECT_EQ(StreamStarts(sources, g.runs[0]), (std::vector<uint64_t>{0, 100, 300}));
  EXPECT_EQ(StreamStarts(sources, g.runs[3]), (std::vector<uint64_t>{0, 10, 30}));
  EXPECT_TRUE(GroupAlbums({}).runs.empty());
}

}  // namespace
}  // namespace tolvane
