#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "device/port_names.h"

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
    // a terminate, -9 for a kill, as when stop() or the time limit ended it); -1 when it never ended on its
    // own.
    int exit_code = -1;
    // The run was ended by stop().
    bool stopped = false;
    // The run was ended because it outlasted its time limit.
    bool timed_out = false;
    // Standard output and error output as one text, in the order written (captured runs only).
    std::string output;

    bool succeeded() const { return !stopped && !timed_out && exit_code == 0; }
};

// How a running tool is ended. A terminate request reaches a console program on Linux (SIGTERM) but not on
// Windows, where QProcess::terminate() posts WM_CLOSE, which fastboot.exe never reads: there every stop
// would wait the whole grace period before the kill, a second per slot while the window closes.
enum class ToolEnding {
    terminate_then_kill,  // terminate, kill after kTerminateGrace
    kill,                 // kill at once
};
ToolEnding tool_ending_for(Os os);

// Runs the fastboot tool as a child process with an argument list (no shell) and waits for it.
//
// A run belongs to the thread that calls it. stop() may come from any thread: it ends a running child
// promptly (as `ending` says) and makes every later run end at once without starting.
class FastbootTool {
  public:
    // The tool found through the resource folder: "fastboot.exe" on Windows, "fastboot" elsewhere; an
    // unpackaged program starts it from the PATH.
    FastbootTool();
    explicit FastbootTool(std::string program, ToolEnding ending = tool_ending_for(current_os()));

    const std::string& program() const { return program_; }

    // Runs the tool and returns its combined output; a run that outlasts `limit` is ended like a stopped one
    // and reported as timed out. Throws FastbootStartError.
    FastbootResult run_captured(const std::vector<std::string>& arguments,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Runs the tool with its output going straight to this process's standard output and error output;
    // `limit` as for run_captured. Throws FastbootStartError.
    FastbootResult run_forwarded(const std::vector<std::string>& arguments,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

    void stop();
    bool stop_requested() const { return stop_; }

    // How often a waiting run looks at the stop flag, and how long a terminated child gets before it is
    // killed.
    static constexpr std::chrono::milliseconds kWaitSlice{50};
    static constexpr std::chrono::milliseconds kTerminateGrace{1000};

  private:
    FastbootResult run(const std::vector<std::string>& arguments, bool capture,
                       std::optional<std::chrono::milliseconds> limit);

    std::string program_;
    ToolEnding ending_;
    std::atomic<bool> stop_{false};
};

// How long `fastboot devices` may take: it answers in milliseconds, but a hung tool or a missing
// AdbWinApi.dll must not hold up the thread that asks (the window's own when its list is refreshed).
inline constexpr std::chrono::milliseconds kFastbootListLimit{2000};

// The output of `fastboot devices` run by `program` within `limit`; nothing when the tool cannot start or
// does not end in time.
std::optional<std::string> list_fastboot_devices(const std::string& program,
                                                 std::chrono::milliseconds limit = kFastbootListLimit);

}  // namespace kuv
