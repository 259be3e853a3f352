/*
 * Runs an action once when a movable deadline passes, from a thread started by the first set().
 * Callers change the state under the mutex and notify; run() rechecks it after each wake.
 */
#include "engine/deadline.h"

namespace kuv::engine {

DeadlineGuard::DeadlineGuard(std::function<void()> on_expiry) : on_expiry_(std::move(on_expiry)) {}

DeadlineGuard::~DeadlineGuard() {
    cancel();
}

void DeadlineGuard::set(Clock::duration limit) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        // Cancelling and expiry are final: a later set() does not rearm the guard.
        if (cancelled_ || expired_) {
            return;
        }
        deadline_ = Clock::now() + limit;
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }
}

void DeadlineGuard::cancel() {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool DeadlineGuard::expired() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return expired_;
}

void DeadlineGuard::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cancelled_) {
        // With 10 s set, then 3 s set at second 4, the wait restarts and expires at second 7.
        const Clock::time_point deadline = *deadline_;
        if (Clock::now() >= deadline) {
            expired_ = true;
            break;
        }
        // Wakes early when the deadline moves or the guard is cancelled.
        changed_.wait_until(lock, deadline, [&] { return cancelled_ || *deadline_ != deadline; });
    }
    if (!expired_) {
        return;
    }
    // Unlocked so that the action can call expired() or cancel() without deadlocking.
    lock.unlock();
    on_expiry_();
}

}  // namespace kuv::engine
