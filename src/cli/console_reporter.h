#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "cli/progress_line.h"
#include "engine/events.h"

namespace kuv::cli {

// Where the console's words go. The default is the console's own: standard output, the per-run console log
// and a progress line on the error output.
struct ConsoleOutput {
    static void standard_print(std::string_view line);

    // A line for the person at the console; called under the reporter's lock, from any thread.
    std::function<void(std::string_view line)> print = standard_print;
    // The log the records go to; empty for the console's per-run log.
    std::shared_ptr<spdlog::logger> log;
    // Whether an image's data frames draw a progress line on the error output.
    bool progress_line = true;
};

// The console's words for the engine's events: lines on standard output, most of them also in the per-run
// log, and the progress line of an image's data frames on the error output.
class ConsoleReporter : public engine::Reporter {
  public:
    explicit ConsoleReporter(ConsoleOutput output = ConsoleOutput());
    ~ConsoleReporter() override;

    void report(const engine::Event& event) override;

  private:
    struct Speaker;

    ConsoleOutput output_;
    std::mutex mutex_;  // one event at a time, whichever thread reports it
    std::unique_ptr<ProgressLine> progress_;
};

}  // namespace kuv::cli
