#pragma once

// The yield report over a folder of board result records: a summary for the terminal and one self-contained
// HTML page (no script, nothing fetched from elsewhere) beside the records.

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

// The page the report writes into the record folder; the folder's reader passes it over.
constexpr const char* kReportPage = "report.html";

// A file of the record folder that is not read as a record, and why.
struct SkippedFile {
    std::string name;
    std::string reason;
};

struct RecordFile {
    std::string name;
    engine::BoardRecord record;
};

struct RecordSet {
    std::vector<RecordFile> records;  // in file-name order, which is the order the boards ended
    std::vector<SkippedFile> skipped;
};

// Reads every file directly in `folder` as a record; what cannot be read is named in `skipped`. Throws
// kuv::IoError when the folder itself cannot be read.
RecordSet read_record_folder(const std::filesystem::path& folder);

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
    // From the first board's start to the last board's end; boards per hour over that span (none when the
    // span is empty).
    std::optional<double> span_hours;
    std::optional<double> boards_per_hour;
};

YieldSummary summarize(const std::vector<RecordFile>& records);

// The summary as lines for the terminal, the skipped files named at the end.
std::vector<std::string> summary_lines(const YieldSummary& summary, const std::vector<SkippedFile>& skipped);

// The report page: the summary, a chart of boards per clock hour stacked by result, the table of failed
// boards and the skipped files.
QString report_page(const RecordSet& set, const YieldSummary& summary, const std::string& folder);

// Reads `folder`, writes its report page into it (atomically) and returns the terminal's lines. Writes
// nothing anywhere else. Throws kuv::IoError when the folder cannot be read or the page not written.
std::vector<std::string> write_yield_report(const std::filesystem::path& folder);

}  // namespace kuv::cli
