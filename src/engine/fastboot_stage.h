#pragma once

// The fastboot stage of both engines: the tool's arguments for an image or a command, the joined command
// line, one run of the tool that another thread can end, and the tool's captured output.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/fastboot_tool.h"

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

// Runs the fastboot tool, one run at a time, from one thread. stop() may come from any other thread: it
// ends the run going on (terminate, then kill) and makes every later run end at once without starting.
class FastbootStage {
  public:
    explicit FastbootStage(std::string program) : tool_(std::move(program)) {}

    const std::string& program() const { return tool_.program(); }
    // One run with the output captured or going straight to this process's output. Throws
    // FastbootStartError.
    FastbootResult run(const std::vector<std::string>& arguments, bool capture);
    // Ends a running tool and every later run. Returns whether a run was going on.
    bool stop();
    // Waits at most `timeout` for a running tool to end.
    void wait_until_idle(std::chrono::milliseconds timeout);

  private:
    FastbootTool tool_;
    std::mutex mutex_;
    std::condition_variable run_ended_;
    bool running_ = false;  // guarded by mutex_
};

}  // namespace kuv::engine
