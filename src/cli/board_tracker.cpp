#include "cli/board_tracker.h"

#include <cstdio>
#include <variant>

namespace kuv::cli {
namespace {

// "12.3 s", "0.41 s": a duration for a person.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

std::string rate_text(double megabytes_per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB/s", megabytes_per_second);
    return text;
}

}  // namespace

BoardTracker::BoardTracker(std::string port, Say say)
    : say_(std::move(say)),
      builder_(std::move(port), std::nullopt, {},
               {[this](const engine::ImageRecord& image) { image_opened(image); },
                [this](const engine::ImageRecord& image) { image_closed(image); }}) {}

void BoardTracker::set_origin(const engine::RecordOrigin& origin, const std::string& configuration_path) {
    const std::lock_guard<std::mutex> guard(mutex_);
    builder_.set_origin(origin);
    builder_.set_configuration_path(configuration_path);
}

void BoardTracker::track(const engine::Event& event) {
    const std::lock_guard<std::mutex> guard(mutex_);
    builder_.add(event);
    tell(event);
}

// The line's words for the steps that are not an image's start or end.
void BoardTracker::tell(const engine::Event& event) {
    if (const auto* progress = std::get_if<engine::Progress>(&event)) {
        const engine::ImageRecord* image = builder_.current_image();
        if (image == nullptr || progress->total == 0) {
            return;
        }
        const int quarter = static_cast<int>(progress->done * 4 / progress->total);
        if (quarter > last_quarter_ && quarter < 4) {
            last_quarter_ = quarter;
            say_(image->name + "  " + std::to_string(quarter * 25) + "%");
        }
    } else if (std::holds_alternative<engine::SerialPhaseStarted>(event)) {
        say_("force-load phase");
    } else if (const auto* found = std::get_if<engine::FastbootDeviceFound>(&event)) {
        say_("fastboot device " + found->serial);
    } else if (std::holds_alternative<engine::TimeLimitReached>(event)) {
        say_("time limit reached");
    }
}

void BoardTracker::image_opened(const engine::ImageRecord& image) {
    last_quarter_ = 0;
    say_(image.name + "  0%");
}

void BoardTracker::image_closed(const engine::ImageRecord& image) {
    const bool ok = image.result == "ok";
    std::string line = image.name + "  " + (ok ? "100%  " : "") + image.result;
    if (ok) {
        line += "  " + std::to_string(image.size) + " bytes  " + seconds_text(image.seconds) + "  " +
                rate_text(image.megabytes_per_second());
    }
    say_(line);
}

engine::BoardRecord BoardTracker::finish(const engine::Outcome& outcome, double seconds) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return builder_.finish(outcome, seconds);
}

}  // namespace kuv::cli
