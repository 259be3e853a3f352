#pragma once

// One board's result record, built from the events of either engine: the console's serial and fastboot
// phases (line mode) and the window's burn engine (a panel's board). The front ends decide when a board
// begins and ends and where its record goes; what the record says about the board comes from here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/board_record.h"
#include "engine/events.h"
#include "engine/outcome.h"

namespace kuv::engine {

// The station's name in the records: `station`, or the machine's host name when it is empty (both front
// ends' default).
std::string station_or_host_name(const std::string& station);

// The origin of this process's records: station_or_host_name(station); the fastboot tool's version line is
// read once per process (it runs `fastboot_program --version` the first time).
RecordOrigin record_origin(const std::string& station, const std::string& fastboot_program);

// Not thread-safe: its owner serialises the calls (each front end's reporter holds a lock).
class RecordBuilder {
  public:
    using Clock = std::chrono::steady_clock;
    // Told when an image opens and when it closes (with its result), for a front end that says so.
    struct Watch {
        std::function<void(const ImageRecord& image)> opened;
        std::function<void(const ImageRecord& image)> closed;
    };

    // A board under `port` begins now.
    explicit RecordBuilder(std::string port, std::optional<int> slot = std::nullopt,
                           std::string log_path = {}, Watch watch = {});

    // Follows one event of the board's download. An image runs from its start (a force-load image, its
    // first exchange, a flash) to the next image, command, stage or entry end; the exchanges of a parameter
    // image and the attempts of a retried image share one record.
    void add(const Event& event);

    // Who writes the record (station, KUV, fastboot tool).
    void set_origin(const RecordOrigin& origin) { origin.stamp(record_); }
    // The configuration the board's run reads, before it is read (a ConfigurationRead event adds its hash).
    void set_configuration_path(std::string path) {
        record_.configuration = ConfigurationRecord{std::move(path), {}};
    }
    // The fastboot serial number the board's fastboot stage runs under (the window knows it from the
    // stage it runs; the console reports it as an event).
    void set_fastboot_serial(std::string serial) { record_.fastboot_serial = std::move(serial); }
    // True once the board's fastboot stage has started.
    bool in_fastboot_stage() const { return fastboot_stage_; }
    // The image under way, if any.
    const ImageRecord* current_image() const { return image_ ? &*image_ : nullptr; }

    // The record once the board has ended with `outcome`; an image still open has failed. seconds: the
    // board's duration as its front end measured it; none: since the builder was made.
    BoardRecord finish(Outcome outcome, std::optional<double> seconds = std::nullopt);

  private:
    struct Visitor;

    void open_image(std::string name, std::string phase, std::int64_t size = 0);
    // Sets the open image's result; a missing file stays the result of its image.
    void set_result(const char* result);
    void close_image(const char* result = nullptr);

    Watch watch_;
    BoardRecord record_;
    Clock::time_point board_started_;
    std::optional<ImageRecord> image_;
    Clock::time_point image_started_;
    std::vector<std::string> parts_;     // the SHA-256 of each exchange of the open image
    std::int64_t announced_ = 0;         // the length of the window's image part under way
    bool skipped_when_missing_ = false;  // the open image is the console's: a missing file skips its entry
    bool fastboot_stage_ = false;
};

}  // namespace kuv::engine
