/*
 * Builds the fastboot tool's arguments, bounds each run's time and runs the tool while a
 * FileDigest hashes the image being flashed. run() publishes its state in running_ and digest_
 * under mutex_; stop(), on another thread, uses them to end the tool and the hashing, and
 * wait_until_idle() sleeps until run() clears them. Whether a run is a flash is read from the
 * argument list alone.
 */
#include "engine/fastboot_stage.h"

#include <optional>

#include "core/text_forms.h"
#include "plans/download_plan.h"

namespace kuv::engine {

std::vector<std::string> flash_arguments(const std::string& serial, const std::string& partition,
                                         const std::string& path) {
    return {"-s", serial, "flash", partition, path};
}

std::vector<std::string> command_arguments(const std::string& serial, const std::string& command,
                                           CommandWords words) {
    std::vector<std::string> arguments{"-s", serial};
    const std::vector<std::string> command_words = split_command_words(command, words);
    arguments.insert(arguments.end(), command_words.begin(), command_words.end());
    return arguments;
}

// For "a  b" with two blanks, every_blank gives "a", "" and "b", while runs_of_blanks drops the
// empty word. An empty command gives one empty word under every_blank and none under
// runs_of_blanks.
std::vector<std::string> split_command_words(const std::string& command, CommandWords rule) {
    const std::string text(trimmed(command));
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (std::size_t blank = text.find(' '); blank != std::string::npos; blank = text.find(' ', begin)) {
        if (rule == CommandWords::every_blank || blank > begin) {
            words.push_back(text.substr(begin, blank - begin));
        }
        begin = blank + 1;
    }
    if (rule == CommandWords::every_blank || begin < text.size()) {
        words.push_back(text.substr(begin));
    }
    return words;
}

std::string joined_words(const std::vector<std::string>& words) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : " ") + words[i];
    }
    return text;
}

std::string without_final_line_end(std::string output) {
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
        if (!output.empty() && output.back() == '\r') {
            output.pop_back();
        }
    }
    return output;
}

namespace {

// These positions follow the list built by flash_arguments(); if its order changes, they must
// change too, or flashes lose their digest and their size-based bound.
constexpr std::size_t kFlashWord = 2;  // "-s", serial, "flash", partition, path
constexpr std::size_t kFlashPath = 4;

// The image file of "-s <serial> flash <partition> <path>"; nothing for any other run.
const std::string* flashed_file(const std::vector<std::string>& arguments) {
    // The size test comes first and covers both indexes. A command whose own words are "flash", a
    // partition and a path has the same shape and counts as a flash.
    if (arguments.size() <= kFlashPath || arguments[kFlashWord] != "flash") {
        return nullptr;
    }
    return &arguments[kFlashPath];
}

}  // namespace

std::chrono::milliseconds tool_run_limit(const std::vector<std::string>& arguments,
                                         const ToolRunLimits& limits) {
    const std::string* image = flashed_file(arguments);
    if (image == nullptr) {
        return limits.command;
    }
    const std::uintmax_t size = image_file_size(*image).value_or(0);
    // At 10,000,000 bytes per second, an image of 100,000,000 bytes adds 10 s to flash_base. The
    // division is done in double and rounded up to a whole millisecond.
    const double image_seconds = static_cast<double>(size) / limits.flash_bytes_per_second;
    return limits.flash_base +
           std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(image_seconds));
}

StageRun FastbootStage::run(const std::vector<std::string>& arguments, bool capture) {
    // Declared before `ended`, so it is destroyed after it: digest_ is already null again when the
    // digest goes away, and stop() cannot reach a destroyed one.
    std::optional<FileDigest> digest;
    if (const std::string* image = flashed_file(arguments)) {
        digest.emplace(*image);
    }
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        running_ = true;
        digest_ = digest ? &*digest : nullptr;
    }
    struct Ended {
        FastbootStage& stage;
        // Runs on every way out, also when the tool throws, so that a waiter is not left with
        // running_ still true.
        ~Ended() {
            {
                const std::lock_guard<std::mutex> guard(stage.mutex_);
                stage.running_ = false;
                stage.digest_ = nullptr;
            }
            stage.run_ended_.notify_all();
        }
    } ended{*this};
    const std::chrono::milliseconds limit = limit_for(arguments);
    StageRun outcome;
    // Only the FastbootResult part is assigned; image_sha256 stays empty unless a successful flash
    // fills it below.
    static_cast<FastbootResult&>(outcome) =
        capture ? tool_.run_captured(arguments, limit) : tool_.run_forwarded(arguments, limit);
    if (digest) {
        // A failed flash flashed nothing to name: its digest is dropped, not waited for. A stop that comes
        // while the digest of a finished flash is still being taken cancels it (stop()).
        if (outcome.succeeded()) {
            // May wait for the hashing thread. running_ is still true meanwhile, so
            // wait_until_idle() covers this wait as well.
            outcome.image_sha256 = digest->result();
        } else {
            digest->cancel();
        }
    }
    return outcome;
}

bool FastbootStage::stop() {
    const std::lock_guard<std::mutex> guard(mutex_);
    // Later runs must not start either, so the tool is told to stop even when nothing runs now.
    tool_.stop();
    if (digest_ != nullptr) {
        // Only sets a flag, so the mutex is not held while the hashing winds down.
        digest_->cancel();
    }
    return running_;
}

void FastbootStage::wait_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate returns at once when nothing runs and ignores spurious wake-ups. A timeout is
    // not told to the caller.
    run_ended_.wait_for(lock, timeout, [this] { return !running_; });
}

}  // namespace kuv::engine
