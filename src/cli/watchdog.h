#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kuv::cli {

// Counts down the session's time limit in one-second steps and, when it runs out, calls the bark action (the
// session's abort with TIMEOUT). The thread is detached: it ends with the process.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
  public:
    using BarkAction = std::function<void()>;

    // tick: the length of one count; one second in the program, shorter in tests.
    explicit Watchdog(std::int64_t initial_seconds, std::chrono::milliseconds tick = std::chrono::seconds(1));

    // What bark does after its message; set before start.
    void set_bark_action(BarkAction action) { bark_action_ = std::move(action); }

    // Starts the detached counting thread, which shares ownership of the watchdog.
    void start();
    // The thread's body: counts down, then barks.
    void run();
    void bark();
    // Replaces what is left.
    void set_timeout(std::int64_t seconds);
    // Adds to what is left.
    void feed(std::int64_t seconds);
    std::int64_t countdown() const { return countdown_.load(); }

  private:
    std::mutex lock_;
    std::atomic<std::int64_t> countdown_;
    std::chrono::milliseconds tick_;
    BarkAction bark_action_;
};

}  // namespace kuv::cli
