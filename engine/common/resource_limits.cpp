/*
 * Answers questions about the soft address-space limit and about starting threads, and tunes
 * glibc's allocator when such a limit is set. Each query asks the system afresh; only the
 * allocator setting is made once.
 */
#include "engine/common/resource_limits.h"

#include <pthread.h>
#include <sys/resource.h>

#include <fstream>
#include <mutex>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane {
namespace {

void* Nothing(void*) { return nullptr; }

uint64_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Each pass reads a line's first word; for other keys getline discards the rest, reusing key as
  // scratch.
  while (status >> key) {
    if (key == "VmSize:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    std::getline(status, key);
  }
  // Without a VmSize line AddressSpaceLeft sees nothing as used, so the whole limit counts as
  // left.
  return 0;
}

}  // namespace

uint64_t AddressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const uint64_t cap = uint64_t(limit.rlim_cur);
  const uint64_t used = MappedBytes();
  // A limit already reached still says "1 byte": there is a limit.
  return used < cap ? cap - used : 1;
}

uint64_t ThreadStackBytes() {
  pthread_attr_t attr;
  // Stays at 8 MiB if the attributes cannot be initialised.
  size_t size = 8u << 20;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

void FitAllocatorToLimits() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      mallopt(M_ARENA_MAX, 2);
  });
#endif
}

bool ChannelThreadsSafe() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY;
}

bool CanStartThread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Nothing, nullptr) != 0) return false;
  // Joining frees the probe thread's resources before the caller goes on to start its own.
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tolvane
