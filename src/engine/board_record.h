#pragma once

// The result record of one board's download: what a line's own systems read, written the same way by every
// front end (one JSON file per board, written atomically), and read back by the yield report.

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "device/port_names.h"
#include "engine/events.h"
#include "engine/outcome.h"

namespace kuv::engine {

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

// What one board's download did.
struct BoardRecord {
    std::string port;
    std::optional<int> slot;  // the window's slot number; none in line mode
    std::optional<UsbLocation> usb_location;
    std::vector<std::uint32_t> die_id;
    std::optional<UfsIdentity> ufs;
    std::string fastboot_serial;
    std::vector<ImageRecord> images;
    Outcome outcome;
    std::string started;  // local time, ISO 8601 with milliseconds
    double seconds = 0;
    std::string log_path;
};

// A record's status number for an outcome. It is the console's exit status for the same outcome, so that a
// line's scripts read one scheme whichever front end downloaded the board.
int record_status(OutcomeKind kind);
// The status number's meaning in words; "unknown" for a number no outcome has.
std::string status_meaning(int status);

// The record as a JSON object.
QByteArray record_json(const BoardRecord& record);

// A file that is not a record of this form (half-written, foreign, or with a status this version does not
// know). what() says why, for the person who reads the report.
class RecordFormatError : public Error {
  public:
    using Error::Error;
};

// Reads a record as record_json writes it. Keys this version does not know are ignored. Throws
// RecordFormatError.
BoardRecord parse_record(const QByteArray& json);

// Where a "/usb/<bus>-<port path>" port sits; none for any other name.
std::optional<UsbLocation> usb_location_of_port(std::string_view port);

// "/usb/1-2.4" -> "usb_1-2.4": the port as a part of a file name.
std::string file_safe_port(std::string_view port);

// The record as one line of JSON (no line break inside or after it).
QByteArray record_json_line(const BoardRecord& record);

// Where a record that ends now goes: DIR/<date>_<port>.json, the date of now.
std::filesystem::path record_file_path(const std::filesystem::path& folder, const BoardRecord& record);

// Writes the record to `path` as one step (a reader sees the whole file or none; a failed write leaves no
// file behind). The folder must exist. Throws kuv::IoError naming the path and the reason.
void write_record_file(const std::filesystem::path& path, const BoardRecord& record);

// Writes the record as DIR/<date>_<port>.json (write_record_file) and returns the path; the folder is
// created. Throws kuv::IoError naming the path.
std::filesystem::path write_record(const std::filesystem::path& folder, const BoardRecord& record);

}  // namespace kuv::engine
