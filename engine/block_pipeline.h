// Hand-over of work units between the threads of one channel run: units
// pass through a ring of slots, and each slot carries a phase that says
// whose turn it is. Step w waits for phase w and hands on with w+1; the
// last consumer frees the slot with phase 0. Every step takes the units in
// order, so a pipeline computes exactly what one thread doing every step
// unit by unit computes; it only lets the steps overlap in time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvane {

class BlockPipeline {
 public:
  // steps: producing steps before the last consumer (its phase is steps).
  BlockPipeline(uint32_t slots, uint32_t steps)
      : steps_(steps), phase_(slots, 0) {}

  // Waits until slot is at phase; false once the pipeline has stopped.
  bool Await(uint32_t slot, uint32_t phase) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return phase_[slot] == phase || stopped_; });
    return phase_[slot] == phase && !stopped_;
  }
  void Hand(uint32_t slot, uint32_t phase) {
    {
      std::lock_guard lock(mutex_);
      phase_[slot] = phase;
    }
    ready_.notify_all();
  }
  // Wakes every waiter; each Await then returns false.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
  }
  uint32_t steps() const { return steps_; }

 private:
  const uint32_t steps_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<uint32_t> phase_;
  bool stopped_ = false;
};

}  // namespace tolvane
