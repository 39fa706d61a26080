// One free-space account for all the jobs of a process. Jobs side by side
// each checked the disk alone, saw the same free space and together drove
// it full; here a job reserves the most disk it will hold and keeps the
// reservation until it ends, and a job that finds the space taken by the
// reservations of running jobs waits for them instead of failing.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "engine/common/status.h"

namespace tolvane {

class JobContext;

class SpaceReservation {
 public:
  SpaceReservation() = default;
  SpaceReservation(const SpaceReservation&) = delete;
  SpaceReservation& operator=(const SpaceReservation&) = delete;
  ~SpaceReservation() { Release(); }

  // Reserves bytes on the file system that holds folder. Ok once the free
  // space, less what other jobs have reserved there, holds them; while it
  // does not and another job holds a reservation there, waits (asking
  // ctx.MayContinue: kAborted when the run is stopped). kNoSpace with both
  // figures when the space is too small with no other job running there.
  // A folder whose file system cannot be asked is not checked.
  Status Reserve(JobContext& ctx, const std::string& folder, uint64_t bytes);
  void Release();

  // The free bytes the file system of folder reports to this user, or
  // false when it cannot be asked.
  static bool FreeBytes(const std::string& folder, uint64_t& bytes, dev_t* device = nullptr);

 private:
  bool held_ = false;
  dev_t device_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace tolvane
