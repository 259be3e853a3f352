#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kuv::engine {

// A time limit watched by one thread that the guard owns: when the deadline passes before the guard is
// cancelled, the expiry action runs once, on that thread. set() moves the deadline; cancel() (and the
// destructor) ends the thread and joins it, so a finished session's limit can never fire later.
class DeadlineGuard {
  public:
    using Clock = std::chrono::steady_clock;

    explicit DeadlineGuard(std::function<void()> on_expiry);
    ~DeadlineGuard();
    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

    // The limit now runs out `limit` from now (replacing what was left). Starts the thread at the first call.
    void set(Clock::duration limit);
    // Ends the watch without firing and joins the thread. Safe from any thread except the guard's own.
    void cancel();
    bool expired() const;

  private:
    void run();

    std::function<void()> on_expiry_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> deadline_;  // guarded by mutex_
    bool cancelled_ = false;                     // guarded by mutex_
    bool expired_ = false;                       // guarded by mutex_
    std::thread thread_;
};

}  // namespace kuv::engine
