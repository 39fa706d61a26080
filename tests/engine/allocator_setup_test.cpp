// After InitAllocator a large block keeps a mapping of its own even after
// blocks of its size were freed, so a batch's jobs cannot grow the heap by
// fragmenting it. Read from glibc's own counts (mallinfo2): a sanitizer
// brings its own allocator, which this set-up does not concern.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engine/common/allocator_setup.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_GLIBC_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_GLIBC_ALLOCATOR 0
#endif
#endif
#ifndef TOLVANE_GLIBC_ALLOCATOR
#define TOLVANE_GLIBC_ALLOCATOR 1
#endif

namespace tolvane {
namespace {

class AllocatorSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVANE_GLIBC_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator serves this build";
    InitAllocator();
    InitAllocator();  // a second call changes nothing
  }
};

// Left to itself, glibc maps the first such block and takes every later one
// of its size from the heap: the second round would see no mapping.
TEST_F(AllocatorSetup, LargeBlocksStayMappedAfterOthersOfTheirSizeWereFreed) {
  for (std::size_t bytes : {kOwnMappingBytes, std::size_t(512 * 1024), std::size_t(1024 * 1024),
                            std::size_t(3 * 1024 * 1024)}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::size_t mappedBefore = mallinfo2().hblkhd;
      void* p = std::malloc(bytes);
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, bytes);
      EXPECT_GE(mallinfo2().hblkhd, mappedBefore + bytes);
      std::free(p);
      EXPECT_EQ(mallinfo2().hblkhd, mappedBefore);
    }
  }
}

// A batch's pattern, as traced in tolvane-cli: each job's two channels take
// two 512 KiB stream buffers and six aligned 1 MiB FFT buffers each, in an
// order that depends on which thread runs first, while small blocks come
// and go between them and a few outlive the job. Left to glibc, the heap
// takes the large buffers and grows to twice a job's 13 MiB; set up, it
// holds only the small blocks.
TEST_F(AllocatorSetup, HeapHoldsNoneOfTheJobsLargeBuffers) {
  std::mt19937 pick(7);
  std::vector<void*> kept;
  const std::size_t heapBefore = mallinfo2().arena;
  for (int job = 0; job < 60; ++job) {
    std::vector<void*> large[2], small;
    const int first = int(pick() & 1);
    for (int channel : {first, 1 - first}) {
      for (int i = 0; i < 2; ++i) large[channel].push_back(std::malloc(512 * 1024));
      for (int i = 0; i < 6; ++i) {
        void* p = nullptr;
        ASSERT_EQ(posix_memalign(&p, 64, 1024 * 1024), 0);
        large[channel].push_back(p);
        small.push_back(std::malloc(32784));
        small.push_back(std::malloc(100 + pick() % 900));
      }
    }
    const int done = int(pick() & 1);
    for (int channel : {done, 1 - done}) {
      for (void* p : large[channel]) std::free(p);
      small.push_back(std::malloc(400 + pick() % 2000));
    }
    kept.push_back(small.back());
    small.pop_back();
    if (kept.size() > 3) {
      std::free(kept.front());
      kept.erase(kept.begin());
    }
    for (void* p : small) std::free(p);
  }
  EXPECT_LT(mallinfo2().arena, heapBefore + 1024 * 1024);
  for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace tolvane
