#include "engine/record_builder.h"

#include <QSysInfo>

#include <variant>

#include "core/version.h"
#include "device/fastboot_tool.h"
#include "plans/download_plan.h"

namespace kuv::engine {

std::string station_or_host_name(const std::string& station) {
    return station.empty() ? QSysInfo::machineHostName().toStdString() : station;
}

RecordOrigin record_origin(const std::string& station, const std::string& fastboot_program) {
    RecordOrigin origin;
    origin.station = station_or_host_name(station);
    origin.kuv_version = KUV_VERSION_NUMBER;
    origin.fastboot_version = fastboot_version_line(fastboot_program);
    return origin;
}

struct RecordBuilder::Visitor {
    RecordBuilder& b;

    // ---- force-load images
    // The console starts an image once per entry.
    void operator()(const ImageStarted& e) const {
        b.open_image(e.name, "force-load");
        b.skipped_when_missing_ = true;
    }
    // The window starts each exchange; its exchanges of one configuration entry (the parts of a parameter
    // image, the attempts of any image) are one image of the record, named by the entry.
    void operator()(const ImagePartStarted& e) const {
        if (!b.image_ || b.image_->name != e.entry || b.image_->phase != "force-load") {
            b.open_image(e.entry, "force-load");
        }
        b.image_->result.clear();
        b.announced_ = 0;
    }
    // The console counts what it framed, the window what the device took.
    void operator()(const FramesPrepared& e) const {
        if (b.image_) {
            b.image_->size += e.size;
        }
    }
    void operator()(const ImageAnnounced& e) const { b.announced_ = e.length; }
    // Each exchange's bytes as they were read for sending; the first file names the image's.
    void operator()(const FramesHashed& e) const {
        if (b.image_) {
            if (b.image_->path.empty()) {
                b.image_->path = e.path;
            }
            b.parts_.push_back(e.sha256);
        }
    }
    // The window's next attempt of a failed image sends it all again: what the failed one sent counts no more.
    void operator()(const ImageRetried&) const {
        b.parts_.clear();
        if (b.image_) {
            b.image_->size = 0;
        }
    }
    void operator()(const ImagePartDone&) const {
        if (b.image_) {
            b.image_->size += b.announced_;
            b.image_->result = "ok";
        }
    }
    // The console skips the entry of a missing file; the window's attempt fails and may be tried again.
    void operator()(const ImageFileMissing&) const {
        if (b.skipped_when_missing_) {
            b.close_image("missing");
        } else {
            b.set_result("missing");
        }
    }
    void operator()(const DdrFileMissing&) const { b.close_image("missing"); }
    // Refused for good: the image was not taken, even where the window goes on with the next one.
    void operator()(const ImageRefused&) const { b.set_result("failed"); }
    void operator()(const ImageFailed&) const { b.close_image("failed"); }
    void operator()(const ImageDone&) const { b.close_image("ok"); }
    void operator()(const DdrFinished&) const { b.close_image("ok"); }
    void operator()(const CommandStarted&) const { b.close_image(); }
    void operator()(const SerialStageDone&) const { b.close_image(); }
    void operator()(const DieId& e) const { b.record_.die_id = e.words; }
    void operator()(const UfsIdentity& e) const { b.record_.ufs = e; }
    void operator()(const ConfigurationRead& e) const {
        b.record_.configuration = ConfigurationRecord{e.path, e.sha256};
    }

    // ---- the fastboot stage
    void operator()(const FastbootStarted&) const {
        b.close_image();
        b.fastboot_stage_ = true;
    }
    void operator()(const FastbootDeviceFound& e) const { b.record_.fastboot_serial = e.serial; }
    void operator()(const TreatedAsFastboot& e) const { b.record_.fastboot_serial = e.port; }
    // The console's flash names its file itself: its printed command line cannot tell a blank in a path
    // from the blank between two arguments.
    void operator()(const FastbootCommand& e) const {
        if (!e.image_path.empty()) {
            b.open_image(e.partition, "fastboot",
                         static_cast<std::int64_t>(image_file_size(e.image_path).value_or(0)));
            b.image_->path = e.image_path;
        }
    }
    void operator()(const FlashStarted& e) const { b.open_image(e.name, "fastboot"); }
    void operator()(const FastbootStep& e) const {
        if (e.flash && b.image_ && b.image_->size == 0) {
            b.image_->size = static_cast<std::int64_t>(image_file_size(e.path).value_or(0));
        }
        // A retried flash hands the file over again: the last handing counts.
        if (e.flash && b.image_) {
            b.image_->path = e.path;
            b.image_->sha256.clear();
        }
    }
    // Taken while the tool flashed the file, reported once it ended with status 0.
    void operator()(const FlashHashed& e) const {
        if (b.image_) {
            b.image_->sha256 = e.sha256;
        }
    }
    void operator()(const FlashDone&) const { b.close_image("ok"); }
    void operator()(const FlashFailed& e) const {
        if (!e.retry) {
            b.close_image("failed");
        }
    }
    void operator()(const FlashFileMissing&) const { b.close_image("missing"); }
    void operator()(const FastbootFailed&) const { b.close_image("failed"); }
    void operator()(const FastbootTimedOut&) const { b.close_image("timed out"); }

    // The console ends every entry: an image still open there has been taken.
    void operator()(const EntryDone&) const { b.close_image("ok"); }

    template <typename Other>
    void operator()(const Other&) const {}
};

RecordBuilder::RecordBuilder(std::string port, std::optional<int> slot, std::string log_path, Watch watch)
    : watch_(std::move(watch)), board_started_(Clock::now()) {
    record_.port = std::move(port);
    record_.slot = slot;
    record_.usb_location = usb_location_of_port(record_.port);
    record_.started = iso_time_now();
    record_.log_path = std::move(log_path);
}

void RecordBuilder::add(const Event& event) {
    std::visit(Visitor{*this}, event);
}

void RecordBuilder::open_image(std::string name, std::string phase, std::int64_t size) {
    close_image();
    image_ = ImageRecord{std::move(name), std::move(phase), size, 0, "", "", ""};
    image_started_ = Clock::now();
    parts_.clear();
    announced_ = 0;
    skipped_when_missing_ = false;
    if (watch_.opened) {
        watch_.opened(*image_);
    }
}

void RecordBuilder::set_result(const char* result) {
    if (image_ && image_->result != "missing") {
        image_->result = result;
    }
}

void RecordBuilder::close_image(const char* result) {
    if (!image_) {
        return;
    }
    if (result != nullptr) {
        set_result(result);
    }
    image_->seconds = std::chrono::duration<double>(Clock::now() - image_started_).count();
    if (image_->result.empty()) {
        image_->result = "failed";
    }
    // A force-load image's bytes are known whole only when it arrived.
    if (image_->phase == "force-load") {
        image_->sha256 = image_->result == "ok" ? sha256_of_parts(parts_) : std::string();
    }
    record_.images.push_back(std::move(*image_));
    image_.reset();
    if (watch_.closed) {
        watch_.closed(record_.images.back());
    }
}

BoardRecord RecordBuilder::finish(Outcome outcome, std::optional<double> seconds) {
    close_image("failed");
    BoardRecord record = std::move(record_);
    record_ = BoardRecord{};
    record.outcome = std::move(outcome);
    record.ended = iso_time_now();
    record.seconds =
        seconds ? *seconds : std::chrono::duration<double>(Clock::now() - board_started_).count();
    return record;
}

}  // namespace kuv::engine
