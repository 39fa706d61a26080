// What one job converts and how, as values: the source as the probe found
// it and the settings of the run. A driver fills it once per row; the job
// reads nothing back from the list or the controls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/settings.h"
#include "engine/sources/source_info.h"
#include "engine/sources/tags.h"

namespace tolvane {

struct JobSpec {
  SourceInfo source;
  DsdRate rate = DsdRate::kDsd16;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  // The chosen output folder, unchanged; empty for the target-folder rule
  // of work_files.h.
  std::string outputFolder;
  // Where the coefficient files are read from ("." is the working
  // directory, as the window program reads them).
  std::string coefficientFolder = ".";

  // A piece of an album stream (gapless albums, CUE sheet tracks): the
  // job's output is frames [streamBegin, streamEnd) of the stream made of
  // these sources one after another, converted as one stream, instead of
  // `source` alone. Empty: the source alone, all of it. Every piece of one
  // stream names the same sources and the same settings.
  std::vector<SourceInfo> stream;
  uint64_t streamBegin = 0, streamEnd = 0;
  // The output's name without folder and suffix, when it is not the
  // source's (a CUE track's "01 Title"); empty: the source's.
  std::string outputName;
  // The output's tags, when they are not read from the source (a CUE
  // track's, from its sheet).
  std::optional<TrackTags> tags;
};

// The output file the job writes (its final name); empty when the working
// directory cannot be read.
std::string JobOutputPath(const JobSpec& spec);

// Whether two specs are pieces of one stream (the same sources in the same
// order).
bool SameStream(const JobSpec& a, const JobSpec& b);

}  // namespace tolvane
