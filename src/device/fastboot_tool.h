#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/errors.h"

namespace kuv {

// The fastboot tool could not be started (missing, not executable). This is not a failed command: callers
// treat it as an unexpected failure of their own.
class FastbootStartError : public Error {
  public:
    using Error::Error;
};

// How one run of the tool ended.
struct FastbootResult {
    // The tool's exit status; the signal number negated when a signal ended it (-2 for an interrupt, -15 for
    // a terminate, also when stop() ended it); -1 when it never ended on its own.
    int exit_code = -1;
    // The run was ended by stop().
    bool stopped = false;
    // Standard output and error output as one text, in the order written (captured runs only).
    std::string output;

    bool succeeded() const { return !stopped && exit_code == 0; }
};

// Runs the fastboot tool as a child process with an argument list (no shell) and waits for it.
//
// A run belongs to the thread that calls it. stop() may come from any thread: it ends a running child
// promptly (terminate, then kill if it lingers) and makes every later run end at once without starting.
class FastbootTool {
  public:
    // The tool found through the resource folder: "fastboot.exe" on Windows, "fastboot" elsewhere; an
    // unpackaged program starts it from the PATH.
    FastbootTool();
    explicit FastbootTool(std::string program);

    const std::string& program() const { return program_; }

    // Runs the tool and returns its combined output. Throws FastbootStartError.
    FastbootResult run_captured(const std::vector<std::string>& arguments);
    // Runs the tool with its output going straight to this process's standard output and error output.
    // Throws FastbootStartError.
    FastbootResult run_forwarded(const std::vector<std::string>& arguments);

    void stop();
    bool stop_requested() const { return stop_; }

    // How often a waiting run looks at the stop flag, and how long a terminated child gets before it is
    // killed.
    static constexpr std::chrono::milliseconds kWaitSlice{50};
    static constexpr std::chrono::milliseconds kTerminateGrace{1000};

  private:
    FastbootResult run(const std::vector<std::string>& arguments, bool capture);

    std::string program_;
    std::atomic<bool> stop_{false};
};

}  // namespace kuv
