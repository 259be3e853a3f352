/*
 * Runs a plan's fastboot entries in order, on the thread that calls start(), and reports each
 * one's command, output and outcome. Each step becomes an argument list that FastbootStage runs; a
 * timeout or failure is reported first and then thrown, so later steps do not run. The current
 * entry's name, shared through mutex_, and stop() serve other threads meanwhile.
 */
#include "engine/fastboot_downloader.h"

#include <chrono>

namespace kuv::engine {
namespace {

// How long stop() waits for the run to end; the tool's own terminate-then-kill takes about a second.
constexpr std::chrono::seconds kStopWait{10};

}  // namespace

FastbootDownloader::FastbootDownloader(std::vector<PlanEntry> cmds, std::string sn, std::string work_dir,
                                       std::string tool_program, Reporter& reporter, bool capture_output,
                                       ToolRunLimits limits)
    : steps_(fastboot_steps(cmds)),
      sn_(std::move(sn)),
      work_dir_(std::move(work_dir)),
      stage_(std::move(tool_program), limits),
      reporter_(reporter),
      capture_output_(capture_output) {}

// A step is either an image or a command, so std::get cannot fail once get_if has found no image.
std::vector<std::string> FastbootDownloader::arguments_for(const FastbootPlanStep& step) const {
    if (const auto* image = std::get_if<FlashStep>(&step)) {
        return flash_arguments(sn_, image->partition, image_path_of(*image));
    }
    return command_arguments(sn_, std::get<ToolCommandStep>(step).text.value(), CommandWords::every_blank);
}

std::string FastbootDownloader::image_path_of(const FlashStep& step) const {
    return image_file_path(work_dir_, step.path);
}

void FastbootDownloader::start() {
    reporter_.report(FastbootStarted{});
    for (const FastbootPlanStep& step : steps_) {
        const std::vector<std::string> arguments = arguments_for(step);
        const auto* image = std::get_if<FlashStep>(&step);
        const std::string name =
            image != nullptr ? image->name : std::get<ToolCommandStep>(step).text.value();
        {
            // The lock covers only the assignment: held over the run, it would block
            // get_curr_state() until the tool ended.
            const std::lock_guard<std::mutex> guard(mutex_);
            curr_state_ = name;
        }
        // This joined text is only for the report; the tool gets the argument list itself, so
        // blanks inside a path do not split it.
        FastbootCommand command{stage_.program() + " " + joined_words(arguments), {}, {}};
        if (image != nullptr) {
            command.partition = image->partition;
            command.image_path = image_path_of(*image);
        }
        reporter_.report(command);
        const StageRun result = stage_.run(arguments, capture_output_);
        if (capture_output_ && !result.output.empty()) {
            reporter_.report(FastbootOutput{result.output});
        }
        // The hash can be empty here, when the image could not be read or a stop cancelled its
        // hashing.
        if (image != nullptr && result.succeeded()) {
            reporter_.report(FlashHashed{command.image_path, result.image_sha256});
        }
        // Checked before the general failure, so that an outlasted bound is reported as such. The
        // limit is rounded up to whole seconds: 190.2 s is reported as 191.
        if (result.timed_out) {
            const auto limit = std::chrono::ceil<std::chrono::seconds>(stage_.limit_for(arguments));
            reporter_.report(FastbootTimedOut{joined_words(arguments), limit.count()});
            throw FastbootPhaseError(name, result.exit_code, true);
        }
        if (!result.succeeded()) {
            // A run can fail with exit code 0; it is given -1, so that no failure is reported with
            // the status of a success.
            const int code = result.exit_code != 0 ? result.exit_code : -1;
            reporter_.report(FastbootFailed{name, code});
            throw FastbootPhaseError(name, code);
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
    // Even when this returns false, the stage has told the tool to stop, so runs started later are
    // affected too.
    if (!stage_.stop()) {
        return;
    }
    reporter_.report(FastbootStopping{});
    stage_.wait_until_idle(kStopWait);
}

}  // namespace kuv::engine
