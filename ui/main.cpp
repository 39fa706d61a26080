#include <csignal>
#include <cstdio>

#include "engine/common/descriptor_setup.h"
#include "engine/job/work_files.h"
#include "ui/application.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed stderr must not become a work file.
  if (!tolvane::OpenStandardDescriptors()) return 1;
  tolvane::ReadFileCreationMask();
  // A file-size limit makes a write fail (EFBIG), which the job reports and
  // cleans up, instead of killing the program with its files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  if (AsksForUsage(argc, argv)) {
    std::fputs(StartupUsage(tolvane::LanguageFromEnvironment()).c_str(), stdout);
    return 0;
  }
  CTolvaneApp app(argc, argv);
  return app.InitInstance();
}
