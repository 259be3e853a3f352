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
    // The file the image's bytes came from (the first, for an image sent in several exchanges); empty for
    // bytes built in memory, or when no byte was read.
    std::string path{};
    // SHA-256 (lower-case hexadecimal) of the bytes sent: the frames as they were read for sending, or for a
    // flashed partition the file as it was handed to the tool. An image sent in several exchanges (a DDR
    // parameter image's header and the segments the board asked for, a UFS provisioning image with its
    // firmware) has the SHA-256 of the exchanges' SHA-256 digests, in order. Empty for a force-load image
    // that did not end ok (not every byte may have been read), and for a flashed file that could not be read.
    std::string sha256{};

    // Decimal megabytes (10^6 bytes) per second; 0 for an image that took no measurable time.
    double megabytes_per_second() const;
};

// The download configuration a board's run read: its path and the SHA-256 of its bytes as they were read.
struct ConfigurationRecord {
    std::string path;
    std::string sha256{};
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
    // ISO 8601 with milliseconds and the UTC offset (iso_time_now); a record of an older version has local
    // time without an offset in `started` and no `ended`.
    std::string started;
    std::string ended;
    double seconds = 0;
    std::string log_path;
    // Which station wrote the record, with which KUV and which fastboot tool (the tool's version line), and
    // which configuration the board's run read. Empty (none) in a record of an older version.
    std::string station;
    std::string kuv_version;
    std::string fastboot_version;
    std::optional<ConfigurationRecord> configuration;
};

// Who writes the records: the station's name, this KUV's version and the fastboot tool's version line.
struct RecordOrigin {
    std::string station;
    std::string kuv_version;
    std::string fastboot_version;

    void stamp(BoardRecord& record) const;
};

// This moment as a record writes it: local time, ISO 8601 with milliseconds and the UTC offset
// ("2026-12-14T13:25:55.979+01:00").
std::string iso_time_now();

// SHA-256 of bytes, in lower-case hexadecimal.
std::string sha256_hex(const QByteArray& bytes);
// An image's SHA-256 from those of its exchanges (FramesHashed): the one exchange's; for several, the SHA-256
// of their digests in order; empty for none.
std::string sha256_of_parts(const std::vector<std::string>& parts);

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
