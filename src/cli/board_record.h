#pragma once

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_utils.h"
#include "device/port_names.h"
#include "engine/events.h"
#include "engine/outcome.h"

namespace kuv::cli {

// One image a board received: a force-load image or a flashed partition.
struct ImageRecord {
    std::string name;
    std::string phase;  // "force-load" or "fastboot"
    std::int64_t size = 0;
    double seconds = 0;
    std::string result;  // "ok", "failed" or "missing"

    // Decimal megabytes (10^6 bytes) per second; 0 for an image that took no measurable time.
    double megabytes_per_second() const;
};

// What one board's download did, for the line's own records.
struct BoardRecord {
    std::string port;
    std::optional<UsbLocation> usb_location;
    std::vector<std::uint32_t> die_id;
    std::optional<engine::UfsIdentity> ufs;
    std::string fastboot_serial;
    std::vector<ImageRecord> images;
    engine::Outcome outcome;
    std::string started;  // local time, ISO 8601 with milliseconds
    double seconds = 0;
    std::string log_path;
};

// The console's exit status for an outcome and its meaning in words.
int status_of(const engine::Outcome& outcome);
std::string status_meaning(int status);

// The record as a JSON object (the format a line's system reads).
QByteArray record_json(const BoardRecord& record);

// "/usb/1-2.4" -> "usb_1-2.4": the port as a part of a file name.
std::string file_safe_port(std::string_view port);

// Writes the record as DIR/<date>_<port>.json atomically (a reader sees the whole file or none) and returns
// the path; the folder is created. Throws kuv::IoError naming the path.
std::filesystem::path write_record(const std::filesystem::path& folder, const BoardRecord& record);

// What one run of the fastboot tool does, in the plan's order: the partition and the file it flashes, or
// nothing for a command. The record takes an image's file from here: the tool's command line as printed
// cannot tell a blank inside a path from the blank between two arguments.
struct FastbootFlash {
    std::string partition;
    std::string path;
};
using FastbootRuns = std::vector<std::optional<FastbootFlash>>;

// The fastboot runs of the configuration at `xml_path` (absolute); none when it cannot be read (the session
// then fails on it before any fastboot run).
FastbootRuns fastboot_runs_of(const std::string& xml_path);

// Follows one board's events into its record, and tells the person at the line what happens, one line per
// step, through `say`. Safe to call from any thread.
class BoardTracker {
  public:
    using Say = std::function<void(const std::string& text)>;
    BoardTracker(std::string port, FastbootRuns fastboot_runs, Say say);

    void track(const engine::Event& event);
    // The record once the session has ended with `outcome`; an image still open counts as failed.
    BoardRecord finish(const engine::Outcome& outcome, double seconds);

  private:
    struct Visitor;
    void open_image(std::string name, std::string phase, std::int64_t size);
    void close_image(const std::string& result);

    std::mutex mutex_;
    Say say_;
    BoardRecord record_;
    FastbootRuns fastboot_runs_;
    std::size_t fastboot_runs_started_ = 0;
    std::optional<ImageRecord> current_;
    std::chrono::steady_clock::time_point image_started_;
    int last_quarter_ = 0;  // the progress quarter last told
};

}  // namespace kuv::cli
