#pragma once

#include <QThread>

#include <atomic>
#include <climits>

namespace kuv {

// A Qt thread whose owner waits for it with join(). QThread::wait() synchronises inside Qt, where
// ThreadSanitizer cannot see it; here every run ends by releasing a counter that join() acquires once the
// wait is over, so whatever the owner does after a join (reading results, destroying what the thread used)
// comes after the thread's last access for the tools too.
class JoinableThread : public QThread {
  public:
    using QThread::QThread;

    // Waits up to `ms` milliseconds for a running thread; true when it is not running (never started, or
    // ended).
    bool join(unsigned long ms = ULONG_MAX) {
        const bool ended = wait(ms);
        if (ended) {
            static_cast<void>(runs_ended_.load(std::memory_order_acquire));
        }
        return ended;
    }
    // Runs that have ended since construction.
    int runs_ended() const { return runs_ended_.load(std::memory_order_acquire); }

  protected:
    // One run's work, on the thread.
    virtual void work() = 0;

  private:
    void run() final {
        work();
        runs_ended_.fetch_add(1, std::memory_order_release);
    }

    std::atomic<int> runs_ended_{0};
};

}  // namespace kuv
