// Limits a user or a service manager may set on the process (an address
// space limit, ulimit -v), met instead of crashed into.
//
// Under RLIMIT_AS every reservation counts, not only what is touched: each
// thread's stack (RLIMIT_STACK, 8 MiB by default) and each of glibc's
// per-thread malloc arenas (64 MiB of address space apiece, reserved when a
// thread first allocates). A batch of four jobs runs a dozen threads, so
// their arenas alone take the better part of a gigabyte of a limit that
// the jobs' buffers would fit in many times.
#pragma once

#include <cstdint>

namespace tolvane {

// The address space this process may still take: the soft RLIMIT_AS less
// what is mapped now (VmSize); 0 when there is no limit.
uint64_t AddressSpaceLeft();

// The address space one extra thread reserves for its stack.
uint64_t ThreadStackBytes();

// Under an address-space limit, caps glibc's malloc arenas at two, so that
// threads share the heap instead of reserving 64 MiB each. Does nothing
// without a limit or where the allocator is not glibc's. Called once by
// each program before its first job; safe to call again.
void FitAllocatorToLimits();

// Whether a thread can be started now: starts one that ends at once. A
// job that cannot start its second channel thread runs its two channels
// one after the other instead of failing inside the run time.
//
// Not met: FFTW's own allocations while it plans end the process with an
// assertion when they fail, which only a limit too tight for a job alone
// beside the others (about 150 MB for four DSD64 jobs) reaches; the
// default job count keeps well clear of it.
bool CanStartThread();

// Whether a job may hand its second channel to the OpenMP run time, which
// ends the process when it cannot start a thread: not under an
// address-space limit, where the other jobs' allocations can take the
// room between any check and the start.
bool ChannelThreadsSafe();

}  // namespace tolvane
