#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kuv {

// A thread-safe event flag: set and cleared from any thread, waited on with a time limit.
class EventFlag {
  public:
    // Notifies under the lock: a waiter that sees the flag may destroy it at once.
    void set() {
        const std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void clear() {
        const std::lock_guard<std::mutex> guard(mutex_);
        set_ = false;
    }
    bool is_set() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return set_;
    }
    // Waits up to `timeout`; true when the flag is set (at once or during the wait).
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

}  // namespace kuv
