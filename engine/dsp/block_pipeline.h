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
  BlockPipeline(uint32_t slotCount, uint32_t steps)
      : steps_(steps), slots_(slotCount) {}

  // Waits until slot is at phase; false once the pipeline has stopped.
  bool Await(uint32_t slot, uint32_t phase) {
    Slot& s = slots_[slot];
    std::unique_lock lock(s.mutex);
    s.ready.wait(lock, [&] { return s.phase == phase || s.stopped; });
    return s.phase == phase && !s.stopped;
  }
  // Each slot wakes only those waiting for it, not every step.
  void Hand(uint32_t slot, uint32_t phase) {
    Slot& s = slots_[slot];
    {
      std::lock_guard lock(s.mutex);
      s.phase = phase;
    }
    s.ready.notify_all();
  }
  // Wakes every waiter; each Await then returns false.
  void Stop() {
    for (Slot& s : slots_) {
      {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
      }
      s.ready.notify_all();
    }
  }
  uint32_t steps() const { return steps_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    uint32_t phase = 0;
    bool stopped = false;
  };
  const uint32_t steps_;
  std::vector<Slot> slots_;
};

}  // namespace tolvane
