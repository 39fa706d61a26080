// The low-precision producer's memory is bounded by its piece size, not by
// the channel's length: its progress steps grow with the length, but each
// step is cut into pieces of at most 2^18 DSD samples. Measured by counting
// what this test program allocates through operator new while a channel run
// starts on a long channel (a sparse work file, stopped after its first
// blocks), an hour against ten minutes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/dsp/low_precision_upsampler.h"
#include "support/fake_context.h"
#include "support/signal_fixtures.h"

// A sanitizer's runtime brings its own operator new (clang links it
// statically, so a second one would not link): the plain build measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef TOLVANE_COUNTS_ALLOCATIONS
#define TOLVANE_COUNTS_ALLOCATIONS 1
#endif

namespace {

// Bytes held through operator new while counting, and their peak.
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

[[maybe_unused]] void* Allocated(void* p) {
  if (p != nullptr && gCounting.load(std::memory_order_relaxed)) {
    const int64_t live = gLive += int64_t(malloc_usable_size(p));
    for (int64_t peak = gPeak.load(); live > peak && !gPeak.compare_exchange_weak(peak, live);) {
    }
  }
  return p;
}

[[maybe_unused]] void Release(void* p) {
  if (p == nullptr) return;
  if (gCounting.load(std::memory_order_relaxed)) gLive -= int64_t(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

#if TOLVANE_COUNTS_ALLOCATIONS
void* operator new(std::size_t n) {
  if (void* p = Allocated(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocated(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocated(std::malloc(n ? n : 1));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocated(std::malloc(n ? n : 1));
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
#endif

namespace tolvane {
namespace {

using testing::FakeContext;
using testing::TempDir;

struct Measured {
  Status status;
  int64_t peakBytes = 0;     // allocated through operator new at once, at most
  std::size_t firstBlock = 0;  // DSD samples of the first block
};

// Starts a channel run on `seconds` of silence at 44.1 kHz (a sparse work
// file) at this ratio and stops it after its second block.
Measured StartLongChannel(uint32_t ratio, uint64_t seconds) {
  TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  const uint64_t values = seconds * 44100;
  {
    std::FILE* f = std::fopen(in.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(ftruncate(fileno(f), off_t(values * 8)), 0);
    std::fclose(f);
  }
  std::vector<IirSection> sections;
  EXPECT_TRUE(LoadIirSections(TOLVANE_TEST_DATA_DIR "/coeffs/IIRFilter.dat", sections).ok());
  NoiseShapingCoeffs shaping;
  shaping.order = 2;
  shaping.n = {2.0, -1.0};
  shaping.d = {0.0, 0.0};
  std::FILE* fin = std::fopen(in.c_str(), "rb");
  std::FILE* fout = std::fopen(out.c_str(), "wb");
  std::atomic<bool> jobGoesOn{true};
  ChannelTask task;
  task.oneBitOut = fout;
  task.channelIn = fin;
  task.ratio = ratio;
  task.jobGoesOn = &jobGoesOn;
  task.outputSamples = values * ratio;
  task.sourceRate = 44100;
  FakeContext ctx;
  Measured m;
  int blocks = 0;
  gLive = 0;
  gPeak = 0;
  gCounting = true;
  m.status = ConvertChannelLowPrecisionWith(
      ctx, task, sections, shaping, [&](const double*, std::size_t count, double) {
        if (blocks++ == 0) m.firstBlock = count;
        if (blocks == 2) jobGoesOn = false;
      });
  gCounting = false;
  m.peakBytes = gPeak.load();
  std::fclose(fin);
  std::fclose(fout);
  return m;
}

TEST(LowPrecisionMemory, BoundedByThePieceNotByTheLength) {
  if (!TOLVANE_COUNTS_ALLOCATIONS)
    GTEST_SKIP() << "the sanitizer's own operator new is in place; the plain build counts";
  struct Case {
    uint32_t ratio;
    const char* what;
  };
  for (const Case& c : {Case{2048, "DSD2048"}, Case{512, "DSD512"}, Case{64, "DSD64"}}) {
    SCOPED_TRACE(c.what);
    const Measured tenMinutes = StartLongChannel(c.ratio, 600);
    const Measured hour = StartLongChannel(c.ratio, 3600);
    EXPECT_EQ(tenMinutes.status.code, StatusCode::kAborted) << tenMinutes.status;
    EXPECT_EQ(hour.status.code, StatusCode::kAborted) << hour.status;
    // A piece is at most 2^18 DSD samples; a step of an hour holds far more
    // (38760 values x ratio).
    EXPECT_LE(hour.firstBlock, std::size_t(1) << 18);
    EXPECT_EQ(hour.firstBlock, tenMinutes.firstBlock);
    // What the run holds does not grow with the length: an hour needs what
    // ten minutes need, a few pieces' worth (8 MiB for four of 2^18
    // doubles), where a step's worth of one hour at DSD2048 alone would be
    // 635 MB.
    EXPECT_LE(hour.peakBytes, 16ll << 20) << hour.peakBytes << " bytes";
    EXPECT_LE(std::abs(hour.peakBytes - tenMinutes.peakBytes), 64ll << 10)
        << "an hour: " << hour.peakBytes << " bytes, ten minutes: " << tenMinutes.peakBytes;
  }
}

}  // namespace
}  // namespace tolvane
