/*
 * Collects what code writes to a Console in three lists: printed, error and logged lines. The
 * sinks append under one mutex and the readers copy under the same one, so a test can look while
 * another thread writes.
 */
#pragma once

// A Console whose lines are kept for the test to read; safe from the scanner's thread.

#include <mutex>
#include <string>
#include <vector>

#include "device/console.h"

namespace kuv::test {

class CapturedConsole {
  public:
    // The sinks capture this, so the object must outlive each Console made here and the threads
    // that use it.
    Console console() {
        Console sinks;
        sinks.print = [this](std::string_view line) { add(printed_, line); };
        sinks.print_error = [this](std::string_view line) { add(errors_, line); };
        sinks.log_info = [this](std::string_view line, const char*) { add(logged_, line); };
        return sinks;
    }

    std::vector<std::string> printed() const { return copy(printed_); }
    std::vector<std::string> errors() const { return copy(errors_); }
    std::vector<std::string> logged() const { return copy(logged_); }

  private:
    void add(std::vector<std::string>& lines, std::string_view line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Stores an owned string, because the view may dangle after the call.
        lines.emplace_back(line);
    }
    std::vector<std::string> copy(const std::vector<std::string>& lines) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> printed_;
    std::vector<std::string> errors_;
    std::vector<std::string> logged_;
};

}  // namespace kuv::test
