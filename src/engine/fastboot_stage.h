#pragma once

// The fastboot stage of both engines: the tool's arguments for an image or a command, the joined command
// line, one run of the tool that another thread can end, and the tool's captured output.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/fastboot_tool.h"
#include "engine/file_digest.h"
#include "engine/time_limit.h"

namespace kuv::engine {

// How a fastboot command's text is cut into the tool's arguments, after both ends are trimmed of blanks.
enum class CommandWords {
    every_blank,     // at every single blank, empty words kept (the console)
    runs_of_blanks,  // at runs of blanks, no empty words (the window)
};

// "-s <serial> flash <partition> <path>".
std::vector<std::string> flash_arguments(const std::string& serial, const std::string& partition,
                                         const std::string& path);
// "-s <serial>" and the command's words.
std::vector<std::string> command_arguments(const std::string& serial, const std::string& command,
                                           CommandWords words);
// A command's words by the given rule.
std::vector<std::string> split_command_words(const std::string& command,
                                             CommandWords words = CommandWords::every_blank);
// The words joined with single blanks, unquoted.
std::string joined_words(const std::vector<std::string>& words);
// The captured output without one line end at its end ("\n" or "\r\n").
std::string without_final_line_end(std::string output);

// How long one run of the tool may take: longer than a working tool and board ever need, so that a tool that
// hangs (on a command-only stage such as getvar or reboot, or on a driver fault) is ended as a stop ends it
// instead of holding its slot until someone presses Stop. A stage's own time limit does not cover this: a
// stage without image bytes has none.
struct ToolRunLimits {
    std::chrono::milliseconds command{std::chrono::seconds(180)};     // any command but a flash
    std::chrono::milliseconds flash_base{std::chrono::seconds(180)};  // a flash: this, and its image at
    double flash_bytes_per_second = kFastbootRate.bytes_per_second;   // the fastboot stage's assumed rate
};

// The bound of one run: for "-s <serial> flash <partition> <path>" the flash's from the image's size (a file
// that cannot be read counts 0 bytes), for anything else the command's.
std::chrono::milliseconds tool_run_limit(const std::vector<std::string>& arguments,
                                         const ToolRunLimits& limits = {});

// One run of the stage: the tool's result and, for a flash that ended with status 0, the SHA-256 of the image
// file as it was while the tool read it (empty when it could not be read, and for any other run).
struct StageRun : FastbootResult {
    std::string image_sha256;
};

// Runs the fastboot tool, one run at a time, from one thread, each run within its bound (tool_run_limit).
// A flash's image is hashed on a thread of its own while the tool flashes it. stop() may come from any other
// thread: it ends the run going on (terminate, then kill) and its hashing, and makes every later run end at
// once without starting.
class FastbootStage {
  public:
    explicit FastbootStage(std::string program, ToolRunLimits limits = {})
        : tool_(std::move(program)), limits_(limits) {}

    const std::string& program() const { return tool_.program(); }
    // The bound that run() gives these arguments.
    std::chrono::milliseconds limit_for(const std::vector<std::string>& arguments) const {
        return tool_run_limit(arguments, limits_);
    }
    // One run with the output captured or going straight to this process's output; a run past its bound is
    // ended as a stop ends it and comes back timed_out. Throws FastbootStartError.
    StageRun run(const std::vector<std::string>& arguments, bool capture);
    // Ends a running tool and every later run. Returns whether a run was going on.
    bool stop();
    // Waits at most `timeout` for a running tool to end.
    void wait_until_idle(std::chrono::milliseconds timeout);

  private:
    FastbootTool tool_;
    ToolRunLimits limits_;
    std::mutex mutex_;
    std::condition_variable run_ended_;
    bool running_ = false;          // guarded by mutex_
    FileDigest* digest_ = nullptr;  // the running flash's; guarded by mutex_
};

}  // namespace kuv::engine
