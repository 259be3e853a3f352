/*
 * Runs a detached thread that takes one from a shared count per tick and barks when the count is
 * no longer positive; callers can replace or extend the count while it runs.
 */
#include "cli/watchdog.h"

#include <memory>
#include <thread>

#include "core/console_log.h"

namespace kuv::cli {

Watchdog::Watchdog(std::int64_t initial_seconds, std::chrono::milliseconds tick)
    : countdown_(initial_seconds), tick_(tick) {}

void Watchdog::start() {
    // The captured shared_ptr keeps the object alive for the thread, so a shared_ptr must already
    // own it when start is called.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Watchdog::run() {
    while (countdown_.load() > 0) {
        {
            const std::lock_guard<std::mutex> guard(lock_);
            countdown_.fetch_sub(1);
        }
        std::this_thread::sleep_for(tick_);
    }
    bark();
}

void Watchdog::bark() {
    print_line("operation fail: timeout");
    KUV_CLOG_CRITICAL("abort: timeout");
    if (bark_action_) {
        bark_action_();
    }
}

void Watchdog::set_timeout(std::int64_t seconds) {
    const std::lock_guard<std::mutex> guard(lock_);
    countdown_.store(seconds);
}

void Watchdog::feed(std::int64_t seconds) {
    const std::lock_guard<std::mutex> guard(lock_);
    countdown_.fetch_add(seconds);
}

}  // namespace kuv::cli
