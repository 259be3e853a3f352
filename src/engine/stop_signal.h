#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kuv::engine {

// A flag that threads can wait on, set once and never cleared. Every wait of the engine is one of its timed
// waits, so a stop request ends it at once.
class StopSignal {
  public:
    // Notifies under the lock: a waiter that sees the signal may destroy it at once.
    void set() {
        const std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    bool is_set() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return set_;
    }
    // True when the signal is set, false when the time ran out first.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace kuv::engine
