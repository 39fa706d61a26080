// PLACEHOLDER: replaced by the real coefficient readers.
#include "engine/coefficient_files.h"
namespace tolvane {
LoadStatus LoadFirTaps(const std::string&, FirTaps&) { return LoadStatus::NotOpened; }
LoadStatus LoadIirSections(const std::string&, std::vector<IirSection>&) { return LoadStatus::NotOpened; }
LoadStatus LoadNoiseShapingCoeffs(const std::string&, NoiseShapingCoeffs&) { return LoadStatus::NotOpened; }
}  // namespace tolvane
