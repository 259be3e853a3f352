#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/board_record.h"
#include "engine/events.h"
#include "engine/outcome.h"

namespace kuv::cli {

// What one run of the fastboot tool does, in the plan's order: the partition and the file it flashes, or
// nothing for a command. The record takes an image's file from here: the tool's command line as printed
// cannot tell a blank inside a path from the blank between two arguments.
struct FastbootFlash {
    std::string partition;
    std::string path;
};
using FastbootRuns = std::vector<std::optional<FastbootFlash>>;

// The fastboot runs of the configuration at `xml_path` (absolute); none when it cannot be read (the session
// then fails on it before any fastboot run).
FastbootRuns fastboot_runs_of(const std::string& xml_path);

// Follows one board's events into its record, and tells the person at the line what happens, one line per
// step, through `say`. Safe to call from any thread.
class BoardTracker {
  public:
    using Say = std::function<void(const std::string& text)>;
    BoardTracker(std::string port, FastbootRuns fastboot_runs, Say say);

    void track(const engine::Event& event);
    // The record once the session has ended with `outcome`; an image still open counts as failed.
    engine::BoardRecord finish(const engine::Outcome& outcome, double seconds);

  private:
    struct Visitor;
    void open_image(std::string name, std::string phase, std::int64_t size);
    void close_image(const std::string& result);

    std::mutex mutex_;
    Say say_;
    engine::BoardRecord record_;
    FastbootRuns fastboot_runs_;
    std::size_t fastboot_runs_started_ = 0;
    std::optional<engine::ImageRecord> current_;
    std::chrono::steady_clock::time_point image_started_;
    int last_quarter_ = 0;  // the progress quarter last told
};

}  // namespace kuv::cli
