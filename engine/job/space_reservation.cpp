/*
 * Keeps a tally per device of the bytes promised to jobs, shared by the whole process under one
 * mutex. Reserve measures the free space anew in each round, then books the request, fails or
 * waits. Release takes back exactly the device and amount booked and wakes the waiters.
 */
#include "engine/job/space_reservation.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/common/texts.h"
#include "engine/job/job_context.h"

namespace tolvane {
namespace {

struct Account {
  uint64_t bytes = 0;
  int holders = 0;
};

std::mutex& AccountsMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& Released() {
  static std::condition_variable cv;
  return cv;
}
std::map<dev_t, Account>& Accounts() {
  static std::map<dev_t, Account> accounts;
  return accounts;
}

}  // namespace

bool SpaceReservation::FreeBytes(const std::string& folder, uint64_t& bytes, dev_t* device) {
  struct statvfs fs;
  struct stat st;
  if (statvfs(folder.c_str(), &fs) != 0 || stat(folder.c_str(), &st) != 0) return false;
  bytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
  if (device) *device = st.st_dev;
  return true;
}

Status SpaceReservation::Reserve(JobContext& ctx, const std::string& folder, uint64_t bytes) {
  // Before the lock below, because Release takes the same non-recursive mutex; an earlier booking
  // of this object is dropped.
  Release();
  std::unique_lock lock(AccountsMutex());
  for (;;) {
    uint64_t free = 0;
    dev_t device = 0;
    if (!FreeBytes(folder, free, &device)) return OkStatus();  // nothing to tell
    // Looked up again each round, since the last holder's Release erases the entry during a wait.
    Account& account = Accounts()[device];
    // What running jobs reserved is partly written already, so this errs
    // on the side of waiting, never of a full disk.
    const uint64_t reserved = account.bytes;
    // The first test keeps the unsigned subtraction from wrapping. With 100 free and 70 reserved,
    // 30 fits and 31 does not.
    if (free >= reserved && free - reserved >= bytes) {
      account.bytes += bytes;
      ++account.holders;
      held_ = true;
      device_ = device;
      bytes_ = bytes;
      return OkStatus();
    }
    if (account.holders == 0)
      return Failure(StatusCode::kNoSpace, folder,
                     Text(text::kReasonNoSpaceNeeded, FormatMegabytes(bytes), FormatMegabytes(free)));
    // Another job will end and give its space back (or its files shrink).
    Released().wait_for(lock, std::chrono::milliseconds(200));
    // Unlocked so that other jobs can reserve and release while the context answers.
    lock.unlock();
    const bool goOn = ctx.MayContinue();
    lock.lock();
    if (!goOn) return Failure(StatusCode::kAborted);
  }
}

void SpaceReservation::Release() {
  if (!held_) return;
  {
    std::lock_guard lock(AccountsMutex());
    Account& account = Accounts()[device_];
    account.bytes -= bytes_;
    if (--account.holders == 0) Accounts().erase(device_);
  }
  held_ = false;
  Released().notify_all();
}

}  // namespace tolvane
