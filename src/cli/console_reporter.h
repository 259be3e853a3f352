#pragma once

#include <memory>
#include <mutex>

#include "cli/progress_line.h"
#include "engine/events.h"

namespace kuv::cli {

// The console's words for the engine's events: lines on standard output, most of them also in the per-run
// log, and the progress line of an image's data frames on the error output.
class ConsoleReporter : public engine::Reporter {
  public:
    ConsoleReporter();
    ~ConsoleReporter() override;

    void report(const engine::Event& event) override;

  private:
    struct Speaker;

    std::mutex mutex_;  // one event at a time, whichever thread reports it
    std::unique_ptr<ProgressLine> progress_;
};

}  // namespace kuv::cli
