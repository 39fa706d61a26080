// What one job converts and how, as values: the source as the probe found
// it and the settings of the run. A driver fills it once per row; the job
// reads nothing back from the list or the controls.
#pragma once

#include <string>

#include "engine/common/settings.h"
#include "engine/sources/source_info.h"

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
};

// The output file the job writes (its final name); empty when the working
// directory cannot be read.
std::string JobOutputPath(const JobSpec& spec);

}  // namespace tolvane
