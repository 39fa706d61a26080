#include "engine/common/descriptor_setup.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is fd itself since the
    // lower ones are already valid; anything else means a race we refuse.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace tolvane
