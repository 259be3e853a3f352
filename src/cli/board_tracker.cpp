/*
 * Turns one board's stream of engine events into a record of the images it received and into short
 * progress lines passed to `say_`. `track` takes the mutex and dispatches each event through
 * `Visitor`, which either fills a field of the record or opens, grows or closes the current image.
 * At most one image is open at a time; closing it appends it to the record. `finish` closes what
 * is still open and returns the record, so it belongs after the last event.
 */
#include "cli/board_tracker.h"

#include <QDateTime>

#include <cstdio>
#include <filesystem>

namespace kuv::cli {
namespace {

using engine::ImageRecord;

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

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::int64_t file_size_or_zero(const std::string& path) {
    std::error_code error;
    // The overload with an error code does not throw: a file that cannot be sized counts as 0
    // bytes and its flash is still recorded.
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

struct BoardTracker::Visitor {
    BoardTracker& t;

    // The size starts at 0 because each `FramesPrepared` adds its share while the image is open.
    void operator()(const engine::ImageStarted& e) { t.open_image(e.name, "force-load", 0); }
    void operator()(const engine::FramesPrepared& e) {
        if (t.current_) {
            t.current_->size += e.size;
        }
    }
    void operator()(const engine::ImageFileMissing&) { t.close_image("missing"); }
    void operator()(const engine::Progress& e) {
        if (!t.current_ || e.total == 0) {
            return;
        }
        // Integer division gives the quarter reached: 600 of 1000 is 2400 / 1000 = 2, told as
        // "50%". A jump from 10% to 80% tells only "75%", and quarter 4 is left to the closing
        // line.
        const int quarter = static_cast<int>(e.done * 4 / e.total);
        if (quarter > t.last_quarter_ && quarter < 4) {
            t.last_quarter_ = quarter;
            t.say_(t.current_->name + "  " + std::to_string(quarter * 25) + "%");
        }
    }
    void operator()(const engine::ImageDone&) { t.close_image("ok"); }
    void operator()(const engine::DdrFileMissing&) { t.close_image("missing"); }
    void operator()(const engine::DdrFinished&) { t.close_image("ok"); }
    void operator()(const engine::DieId& e) { t.record_.die_id = e.words; }
    void operator()(const engine::UfsIdentity& e) { t.record_.ufs = e; }
    void operator()(const engine::SerialPhaseStarted&) { t.say_("force-load phase"); }
    void operator()(const engine::FastbootDeviceFound& e) {
        t.record_.fastboot_serial = e.serial;
        t.say_("fastboot device " + e.serial);
    }
    void operator()(const engine::TreatedAsFastboot& e) { t.record_.fastboot_serial = e.port; }
    // A flash names its file itself; the printed command line cannot tell a blank in a path from the blank
    // between two arguments.
    void operator()(const engine::FastbootCommand& e) {
        // A command without an image opens nothing, so the `EntryDone` that follows it finds no
        // image to close.
        if (!e.image_path.empty()) {
            t.open_image(e.partition, "fastboot", file_size_or_zero(e.image_path));
        }
    }
    void operator()(const engine::EntryDone&) { t.close_image("ok"); }
    void operator()(const engine::FastbootFailed&) { t.close_image("failed"); }
    void operator()(const engine::FastbootTimedOut&) { t.close_image("timed out"); }
    void operator()(const engine::TimeLimitReached&) { t.say_("time limit reached"); }
    // Takes the events that have no overload above, so a new event type compiles and is ignored
    // here.
    template <typename Other>
    void operator()(const Other&) {}
};

BoardTracker::BoardTracker(std::string port, Say say) : say_(std::move(say)) {
    record_.port = std::move(port);
    // Reads the port from the record, since the parameter has just been moved from.
    record_.usb_location = engine::usb_location_of_port(record_.port);
    record_.started = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
}

void BoardTracker::track(const engine::Event& event) {
    // Held while `say_` runs, so the callback must not call back into this tracker: the mutex is
    // not recursive.
    const std::lock_guard<std::mutex> guard(mutex_);
    std::visit(Visitor{*this}, event);
}

void BoardTracker::open_image(std::string name, std::string phase, std::int64_t size) {
    // An image still open here never got its closing event; it is recorded as failed before the
    // new one replaces it.
    close_image("failed");
    current_ = ImageRecord{std::move(name), std::move(phase), size, 0, ""};
    image_started_ = std::chrono::steady_clock::now();
    last_quarter_ = 0;
    say_(current_->name + "  0%");
}

void BoardTracker::close_image(const std::string& result) {
    if (!current_) {
        return;
    }
    current_->seconds = seconds_since(image_started_);
    current_->result = result;
    std::string line = current_->name + "  " + (result == "ok" ? "100%  " : "") + result;
    if (result == "ok") {
        line += "  " + std::to_string(current_->size) + " bytes  " + seconds_text(current_->seconds) + "  " +
                rate_text(current_->megabytes_per_second());
    }
    say_(line);
    record_.images.push_back(std::move(*current_));
    // Moving the value out leaves the optional engaged; without the reset the next close would
    // record an image twice.
    current_.reset();
}

engine::BoardRecord BoardTracker::finish(const engine::Outcome& outcome, double seconds) {
    const std::lock_guard<std::mutex> guard(mutex_);
    close_image("failed");
    record_.outcome = outcome;
    record_.seconds = seconds;
    return record_;
}

}  // namespace kuv::cli
