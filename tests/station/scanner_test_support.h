#pragma once

// Shared pieces of the scanner tests: an output that keeps every printed line and log record, and a wait
// that keeps the window thread's event loop turning (queued signals arrive through it).

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/scanner_output.h"

namespace kuv::station::test {

// Lines in the order made, as "print: text", "info: text", "error: text" or "debug: text"; safe from the
// scanner's thread.
class CapturedOutput {
  public:
    ScannerOutput output() {
        ScannerOutput sinks;
        sinks.print = [this](std::string_view line) { add("print: " + std::string(line)); };
        sinks.log = [this](spdlog::level::level_enum level, std::string_view text, const CallSite&) {
            const auto name = spdlog::level::to_string_view(level);
            add(std::string(name.data(), name.size()) + ": " + std::string(text));
        };
        return sinks;
    }
    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const { return count(line) > 0; }
    long count(const std::string& line) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::count(lines_.begin(), lines_.end(), line);
    }

  private:
    void add(std::string line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Turns the event loop until `done` answers true or `limit` has passed; returns `done`'s last answer.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kuv::station::test
