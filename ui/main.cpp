#include <csignal>
#include <cstdio>

#include "ui/application.h"

int main(int argc, char** argv) {
  // A file-size limit makes a write fail (EFBIG), which the job reports and
  // cleans up, instead of killing the program with its files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  if (AsksForUsage(argc, argv)) {
    std::fputs(StartupUsage(), stdout);
    return 0;
  }
  CTolvaneApp app(argc, argv);
  return app.InitInstance();
}
