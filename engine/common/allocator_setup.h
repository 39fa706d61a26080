// The allocator's process-wide set-up, made once by each program before
// its first job.
//
// glibc serves a block of 128 KiB or more with a mapping of its own, but
// after such a block is freed it raises that bound to the block's size, so
// from then on a job's large buffers (its FFT buffers of 1 MiB, its stream
// buffers of 512 KiB) come from the heap. There the small blocks that the
// job's threads allocate meanwhile settle in the holes the last job left,
// the next job's large buffers no longer fit, and the heap grows with every
// file of a batch (about half a MiB a file, more when the machine is busy)
// although what is held stays the same.
#pragma once

#include <cstddef>

namespace tolvane {

// Blocks from this size on always get a mapping of their own, returned to
// the system when freed.
inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;

// Fixes that bound at kOwnMappingBytes. Safe to call any number of times,
// from any thread; does nothing where the allocator is not glibc's.
void InitAllocator();

}  // namespace tolvane
