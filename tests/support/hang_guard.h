#pragma once
// Bounds a step that never returns when a stop is broken, so that the test fails within seconds with a
// message that says what hung instead of running into CTest's time-out.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_processes.h"

namespace kuv::test {

// Armed for the lifetime of the object. When it is still alive `limit` after its construction, the test
// fails with `what`; then the test's child processes are killed every 0.1 s (a tool that a broken stop left
// waiting would otherwise keep the step blocked for good), and if the step still has not returned 10 s later,
// the process ends with status 1 after printing `what`: nothing else can end a thread that does not stop.
class HangGuard {
  public:
    HangGuard(std::chrono::milliseconds limit, std::string what)
        : what_(std::move(what)), thread_([this, limit] { watch(limit); }) {}
    ~HangGuard() {
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

  private:
    void watch(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_for(lock, limit, [this] { return done_; })) {
            return;
        }
        ADD_FAILURE() << what_ << " (still blocked after " << limit.count() << " ms)";
        const auto last_chance = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done_ && std::chrono::steady_clock::now() < last_chance) {
            for (const int child : child_pids()) {
                ::kill(child, SIGKILL);
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; });
        }
        if (!done_) {
            std::fprintf(stderr, "FAILED, and the process ends here: %s\n", what_.c_str());
            std::fflush(stderr);
            ::_exit(1);
        }
    }

    const std::string what_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace kuv::test
