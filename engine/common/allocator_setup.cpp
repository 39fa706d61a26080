#include "engine/common/allocator_setup.h"

#include <mutex>

#include "engine/common/resource_limits.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane {

void InitAllocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  // Setting the bound also stops glibc from moving it.
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, int(kOwnMappingBytes)); });
#endif
  FitAllocatorToLimits();
}

}  // namespace tolvane
