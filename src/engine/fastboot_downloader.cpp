#include "engine/fastboot_downloader.h"

#include <chrono>

namespace kuv::engine {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// How long stop() waits for the run to end; the tool's own terminate-then-kill takes about a second.
constexpr std::chrono::seconds kStopWait{10};

}  // namespace

std::vector<std::string> split_command_words(const std::string& name) {
    std::size_t first = 0;
    std::size_t last = name.size();
    while (first < last && is_blank(name[first])) {
        ++first;
    }
    while (last > first && is_blank(name[last - 1])) {
        --last;
    }
    const std::string trimmed = name.substr(first, last - first);
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (std::size_t blank = trimmed.find(' '); blank != std::string::npos;
         blank = trimmed.find(' ', begin)) {
        words.push_back(trimmed.substr(begin, blank - begin));
        begin = blank + 1;
    }
    words.push_back(trimmed.substr(begin));
    return words;
}

FastbootDownloader::FastbootDownloader(std::vector<PlanEntry> cmds, std::string sn, std::string work_dir,
                                       std::string tool_program, Reporter& reporter, bool capture_output)
    : cmds_(std::move(cmds)),
      sn_(std::move(sn)),
      work_dir_(std::move(work_dir)),
      tool_(std::move(tool_program)),
      reporter_(reporter),
      capture_output_(capture_output) {}

std::vector<std::string> FastbootDownloader::arguments_for(const PlanEntry& entry) const {
    std::vector<std::string> arguments{"-s", sn_};
    if (entry.is_image()) {
        arguments.insert(arguments.end(), {"flash", entry.partition.value_or(""),
                                           resolve_plan_path(work_dir_, entry.path.value_or(""))});
    } else {
        const auto words = split_command_words(entry.name);
        arguments.insert(arguments.end(), words.begin(), words.end());
    }
    return arguments;
}

void FastbootDownloader::start() {
    reporter_.report(FastbootStarted{});
    for (const PlanEntry& entry : cmds_) {
        const std::vector<std::string> arguments = arguments_for(entry);
        std::string command_line = tool_.program();
        for (const std::string& argument : arguments) {
            command_line += " " + argument;
        }
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            curr_state_ = entry.name;
            running_ = true;
        }
        reporter_.report(FastbootCommand{command_line});
        FastbootResult result;
        try {
            result = capture_output_ ? tool_.run_captured(arguments) : tool_.run_forwarded(arguments);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(mutex_);
            running_ = false;
            run_ended_.notify_all();
            throw;
        }
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            running_ = false;
        }
        run_ended_.notify_all();
        if (capture_output_ && !result.output.empty()) {
            reporter_.report(FastbootOutput{result.output});
        }
        if (!result.succeeded()) {
            const int code = result.exit_code != 0 ? result.exit_code : -1;
            reporter_.report(FastbootFailed{entry.name, code});
            throw FastbootPhaseError(entry.name, code);
        }
        reporter_.report(EntryDone{});
    }
    reporter_.report(FastbootFinished{});
}

std::string FastbootDownloader::get_curr_state() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return curr_state_;
}

void FastbootDownloader::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Later runs must not start either, so the tool is told to stop even when nothing runs now.
    tool_.stop();
    if (!running_) {
        return;
    }
    reporter_.report(FastbootStopping{});
    run_ended_.wait_for(lock, kStopWait, [this] { return !running_; });
}

}  // namespace kuv::engine
