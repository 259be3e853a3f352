#pragma once

// The yield report over folders of board result records (a station's, or every station's of a line): a
// summary for the terminal, one self-contained HTML page (no script, nothing fetched from elsewhere), one
// board's history by its die id, and the records as CSV for a line's own systems.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/board_record.h"

namespace kuv::cli {

// The page the report writes into the (first) record folder; the folder's reader passes it over.
constexpr const char* kReportPage = "report.html";

// A shorter span gives no boards per hour: a rate from a few minutes of boards says nothing about a shift.
constexpr double kShortestRateSpanHours = 0.25;

// A file of a record folder that is not read as a record, and why.
struct SkippedFile {
    std::string name;
    std::string reason;
    std::string folder;  // as given
};

struct RecordFile {
    std::string name;
    engine::BoardRecord record;
    std::string folder;  // as given
};

struct RecordSet {
    std::vector<RecordFile> records;  // in the order the boards ended
    std::vector<SkippedFile> skipped;
};

// Reads every file directly in `folder` as a record; what cannot be read is named in `skipped`. Throws
// kuv::IoError when the folder itself cannot be read.
RecordSet read_record_folder(const std::filesystem::path& folder);
// The same over several folders, the records of all in the order the boards ended.
RecordSet read_record_folders(const std::vector<std::filesystem::path>& folders);

// Boards per hour over the span from the first board's start to the last board's end; no rate for a span
// shorter than kShortestRateSpanHours.
struct Rate {
    std::optional<double> span_hours;  // none without boards
    std::optional<double> boards_per_hour;
};

// The boards of one station or one firmware build.
struct GroupCounts {
    std::size_t boards = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    std::map<std::string, std::size_t> failed_by_meaning;
    Rate rate;
};

struct StationSummary {
    std::string station;  // "(not recorded)" for records of an older version
    GroupCounts counts;
};

// The group of the boards whose build cannot be told: they failed before the image that tells the builds
// they agree with apart.
constexpr const char* kUndeterminedBuild = "undetermined";

// A firmware build: the configuration's SHA-256 and the SHA-256 of each image. A board that failed before
// some image was sent belongs to the one build its hashes agree with ("unknown" for records that have no
// hashes at all: those of an older version).
struct BuildSummary {
    std::string
        fingerprint;  // 12 hexadecimal digits of a SHA-256 over the hashes below: the same in every report
    std::string configuration_name;  // the configuration's file name (of its first board)
    std::string configuration_sha256;
    std::vector<std::pair<std::string, std::string>> image_sha256;  // image name, SHA-256; in sending order
    std::vector<std::string> stations;
    GroupCounts counts;
};

struct YieldSummary {
    std::size_t boards = 0;
    std::size_t done = 0;
    std::size_t failed = 0;
    // Failed boards by the meaning of their status, and by the step that failed: the first failed image as
    // "<name> (<phase>)", or "no image" when the board failed outside any image.
    std::map<std::string, std::size_t> failed_by_meaning;
    std::map<std::string, std::size_t> failed_by_step;
    // Download time of the boards that ended done.
    std::optional<double> median_board_seconds;
    std::optional<double> slowest_board_seconds;
    // Median MB/s of each image that was received whole, in the order the images first appear.
    std::vector<std::pair<std::string, double>> median_mb_per_s;
    // From the first board's start to the last board's end, and boards per hour over it when it is long
    // enough.
    std::optional<double> span_hours;
    std::optional<double> boards_per_hour;
    std::vector<StationSummary> stations;      // by name
    std::vector<BuildSummary> builds;          // in the order of their first board
    std::vector<std::size_t> build_of_record;  // index into builds, one per record
};

YieldSummary summarize(const std::vector<RecordFile>& records);

// The summary as lines for the terminal, the skipped files named at the end.
std::vector<std::string> summary_lines(const YieldSummary& summary, const std::vector<SkippedFile>& skipped);

// The report page: the summary, the stations and the firmware builds, a chart of boards per clock hour
// stacked by result, the table of failed boards and the skipped files.
QString report_page(const RecordSet& set, const YieldSummary& summary,
                    const std::vector<std::string>& folders);

// The die id as the report compares it: its words in lower-case hexadecimal without "0x", each padded to
// eight digits when several are given; one run of digits is taken as it is.
std::string die_id_key(const std::string& text);

// Every attempt of the board with this die id, in time order: station, port, firmware build, outcome, log.
// Empty when no record has it.
std::vector<std::string> board_history(const RecordSet& set, const YieldSummary& summary,
                                       const std::string& die_id);

// One row per record under a header line, fields quoted as RFC 4180 says (CRLF line ends).
QByteArray records_csv(const RecordSet& set, const YieldSummary& summary);

// What `kuv --report` is asked for.
struct ReportOptions {
    std::vector<std::filesystem::path> folders;
    std::optional<std::string> board;  // print this board's history instead of the summary and the page
    std::optional<std::filesystem::path> csv;  // also write the records as CSV here
};

struct ReportResult {
    std::vector<std::string> lines;  // for the terminal
    bool board_found = true;         // false when a board was asked for and no record has it
};

// Reads the folders; writes the report page into the first (atomically) unless a board's history is asked
// for, and the CSV file when asked; returns the terminal's lines. Writes nothing anywhere else. Throws
// kuv::IoError when a folder cannot be read or a file not written.
ReportResult run_yield_report(const ReportOptions& options);
// The summary and page of one folder.
std::vector<std::string> write_yield_report(const std::filesystem::path& folder);

}  // namespace kuv::cli
