#pragma once

#include <atomic>
#include <chrono>

#include "sim/unique_fd.h"

namespace kuv::sim {

// A flag that is set once and stays set ("stop now", "unplugged", "all devices finished"), and that threads
// can wait on: poll() its fd next to their own descriptors, or sleep with wait_for, which ends early when the
// flag is set. Thread-safe; cannot be reset.
class OneShotEvent {
  public:
    OneShotEvent();

    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    // Becomes readable once the flag is set.
    int fd() const { return event_.get(); }
    // Sleeps up to `duration`; returns true when the flag is set (at once or during the wait).
    bool wait_for(std::chrono::milliseconds duration) const;

  private:
    std::atomic<bool> set_{false};
    UniqueFd event_;
};

}  // namespace kuv::sim
