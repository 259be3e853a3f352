/*
 * Turns a folder of board records into a yield report: an HTML page written back into that folder
 * and a list of summary lines returned to the caller. Reading comes first and sorts the files into
 * parsed records and skipped ones with a reason, so one bad file doesn't stop the report. The
 * records are then boiled down to a summary, and both the page and the returned lines take their
 * figures from it. The chart and the table of failed boards go back to the records themselves. No
 * state is kept between calls.
 */
#include "cli/yield_report.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/errors.h"
#include "core/text_forms.h"
#include "core/whole_file.h"

namespace kuv::cli {
namespace {

namespace fs = std::filesystem;

// fromStdString reads the bytes as UTF-8, which is why paths are passed in as u8string().
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QString html(const std::string& text) {
    return q(text).toHtmlEscaped();
}

// The value with `decimals` digits after the point.
std::string fixed(double value, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "14 s", "35.2 min", "7.50 h": a span in the unit that reads best.
std::string span_text(double hours) {
    // The limits are 120 seconds and 2 hours: 0.03 h is 108 s and stays in seconds, 1.99 h becomes
    // 119.4 min, and 2 h becomes 2.00 h.
    const double seconds = hours * 3600;
    if (seconds < 120) {
        return fixed(seconds, 0) + " s";
    }
    return hours < 2 ? fixed(seconds / 60, 1) + " min" : fixed(hours) + " h";
}

// Needs at least one value, since an empty list would index before its start. The list is taken by
// value, so sorting leaves the caller's order alone. {4, 1, 3} gives 3; {4, 1, 3, 2} gives (2 + 3)
// / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QDateTime started_at(const engine::BoardRecord& record) {
    return QDateTime::fromString(q(record.started), Qt::ISODateWithMs);
}

// The end is worked out from the start and the duration, rounded to the nearest millisecond:
// 12.3456 s adds 12346 ms, where a bare cast would add 12345.
QDateTime ended_at(const engine::BoardRecord& record) {
    return started_at(record).addMSecs(static_cast<qint64>(std::llround(record.seconds * 1000)));
}

int status_of(const engine::BoardRecord& record) {
    return engine::record_status(record.outcome.kind);
}

// Takes the first failed image in the record's order. A board that failed with no image marked as
// failed is counted under "no image", so the counts by step still add up to the number of failed
// boards.
std::string failed_step(const engine::BoardRecord& record) {
    for (const engine::ImageRecord& image : record.images) {
        if (image.result == "failed") {
            return image.name + " (" + image.phase + ")";
        }
    }
    return "no image";
}

std::string die_id_text(const engine::BoardRecord& record) {
    std::string text;
    for (const std::uint32_t word : record.die_id) {
        // The separator goes in only once there is text before it, so the result has no leading
        // space.
        text += (text.empty() ? "" : " ") + hex8_form(word);
    }
    return text.empty() ? "-" : text;
}

std::string port_text(const engine::BoardRecord& record) {
    return record.slot ? record.port + " / slot " + std::to_string(*record.slot) : record.port;
}

// On failure the result is empty and reason says why; on success reason is left untouched. Only a
// format error is turned into a reason here, and other exceptions pass through to the caller.
std::optional<engine::BoardRecord> read_record_file(const fs::path& path, std::string& reason) {
    QFile file(q(path.u8string()));
    if (!file.open(QIODevice::ReadOnly)) {
        reason = "cannot be read: " + file.errorString().toStdString();
        return std::nullopt;
    }
    try {
        return engine::parse_record(file.readAll());
    } catch (const engine::RecordFormatError& error) {
        reason = error.what();
        return std::nullopt;
    }
}

// ---- the page
// ----------------------------------------------------------------------------------------------

// Done first, then the failures by status.
const char* colour_of(int status) {
    switch (status) {
        case 0:
            return "#2e7d32";
        case 1:
            return "#6d4c41";
        case 3:
            return "#c62828";
        case 4:
            return "#ef6c00";
        case 5:
            return "#546e7a";
        case 6:
            return "#6a1b9a";
        // A status without a case above, 2 among them, is drawn in this grey.
        default:
            return "#9e9e9e";
    }
}

// Boards per clock hour of their end, stacked by status: an inline SVG drawing.
QString hourly_chart(const std::vector<RecordFile>& records) {
    std::map<QDateTime, std::map<int, int>> hours;
    std::map<int, int> statuses;
    for (const RecordFile& file : records) {
        // A board counts in the hour it ended: one started at 09:58 that took 180 s ends at 10:01
        // and falls under 10:00. Clearing the minutes gives boards of the same hour the same map
        // key.
        QDateTime hour = ended_at(file.record);
        hour.setTime(QTime(hour.time().hour(), 0));
        ++hours[hour][status_of(file.record)];
        ++statuses[status_of(file.record)];
    }
    // Everything below relies on at least one hour: begin() and rbegin() are dereferenced and the
    // plot width is divided by the axis length.
    if (hours.empty()) {
        return QStringLiteral("<p>No boards.</p>");
    }
    // Every hour from the first to the last, the empty ones too.
    std::vector<QDateTime> axis;
    for (QDateTime hour = hours.begin()->first; hour <= hours.rbegin()->first; hour = hour.addSecs(3600)) {
        axis.push_back(hour);
    }
    int tallest = 1;
    for (const auto& hour : hours) {
        int count = 0;
        for (const auto& status : hour.second) {
            count += status.second;
        }
        tallest = std::max(tallest, count);
    }
    const double left = 40;
    const double top = 10;
    const double plot_width = 680;
    const double plot_height = 200;
    // Bars are 60 wide until they no longer fit: 11 hours keep 60, while 68 hours get 680 / 68 =
    // 10 each.
    const double bar = std::min(60.0, plot_width / static_cast<double>(axis.size()));
    // SVG's y grows downwards, so a larger count gives a smaller y. With tallest 4, a count of 0
    // lies at 210 on the base line, 1 at 160 and 4 at 10.
    const auto y_of = [&](int count) { return top + plot_height - plot_height * count / tallest; };

    QString svg = QStringLiteral(
                      "<svg width=\"740\" height=\"240\" role=\"img\" "
                      "aria-label=\"boards per hour\">\n<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" "
                      "stroke=\"#444\"/>\n")
                      .arg(left)
                      .arg(top + plot_height)
                      .arg(left + plot_width);
    // The middle tick is half the tallest, rounded up: tallest 5 gives 0, 3 and 5.
    for (const int tick : {0, (tallest + 1) / 2, tallest}) {
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\" font-size=\"11\">%3</text>\n")
                   .arg(left - 6)
                   .arg(y_of(tick) + 4)
                   .arg(tick);
    }
    // Rounding the division up keeps the axis to 12 labels at most: 12 hours label each one, 13
    // every second one, and 30 every third, which makes 10 labels.
    const std::size_t label_every = std::max<std::size_t>(1, (axis.size() + 11) / 12);
    for (std::size_t i = 0; i < axis.size(); ++i) {
        const double x = left + bar * static_cast<double>(i);
        // Boards already stacked in this bar. With tallest 4, three done boards draw from y 60
        // with height 150; one failed board then starts on top of them, at y 10 with height 50.
        int below = 0;
        // Empty hours are on the axis but not in the map, so the lookup may find nothing; such an
        // hour still gets its label.
        const auto found = hours.find(axis[i]);
        if (found != hours.end()) {
            for (const auto& [status, count] : found->second) {
                svg += QStringLiteral(
                           "<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"><title>%6 %7: %8"
                           "</title></rect>\n")
                           .arg(x + 1)
                           .arg(y_of(below + count))
                           .arg(std::max(1.0, bar - 2))
                           .arg(y_of(below) - y_of(below + count))
                           .arg(QLatin1String(colour_of(status)))
                           .arg(axis[i].toString(QStringLiteral("yyyy-MM-dd hh:00")))
                           .arg(html(engine::status_meaning(status)))
                           .arg(count);
                below += count;
            }
        }
        if (i % label_every == 0) {
            svg +=
                QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\" font-size=\"11\">%3</text>\n")
                    .arg(x + bar / 2)
                    .arg(top + plot_height + 16)
                    .arg(axis[i].toString(i == 0 ? QStringLiteral("MM-dd hh:00") : QStringLiteral("hh:00")));
        }
    }
    // The legend is text the browser lays out, under the drawing.
    svg += QStringLiteral("</svg>\n<p class=\"legend\">");
    for (const auto& status : statuses) {
        svg += QStringLiteral("<span><i style=\"background:%1\"></i>%2 (%3)</span>")
                   .arg(QLatin1String(colour_of(status.first)), html(engine::status_meaning(status.first)))
                   .arg(status.second);
    }
    return svg + QStringLiteral("</p>\n");
}

// The text goes in as HTML, so callers escape it first.
QString nowrap(const QString& text) {
    return QStringLiteral("<span class=\"nowrap\">%1</span>").arg(text);
}

// Cells are inserted as they stand, which lets them hold markup such as the nowrap span; plain
// text has to go through html() before it gets here.
QString table_row(const QStringList& cells, const QString& tag = QStringLiteral("td")) {
    QString row = QStringLiteral("<tr>");
    for (const QString& cell : cells) {
        // Passing both arguments in one call replaces them in a single pass, so a "%1" inside a
        // cell's text stays as written.
        row += QStringLiteral("<%1>%2</%1>").arg(tag, cell);
    }
    return row + QStringLiteral("</tr>\n");
}

}  // namespace

// Throws IoError only when the folder can't be opened; a file that can't be used goes to skipped
// with its reason instead.
RecordSet read_record_folder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        throw IoError("cannot read the record folder " + folder.u8string() + ": " + error.message());
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : entries) {
        // The report page lives in the same folder, so a page from an earlier run is passed over
        // here rather than listed as skipped.
        if (entry.is_regular_file(error) && entry.path().filename() != kReportPage) {
            files.push_back(entry.path());
        }
    }
    // Directory order is unspecified. Sorting makes runs repeatable, as this order carries through
    // to the failed boards table and to the order of images in the summary.
    std::sort(files.begin(), files.end());
    RecordSet set;
    for (const fs::path& path : files) {
        const std::string name = path.filename().u8string();
        if (path.extension() != ".json") {
            set.skipped.push_back({name, "not a record (not a .json file)"});
            continue;
        }
        std::string reason;
        if (auto record = read_record_file(path, reason)) {
            set.records.push_back({name, std::move(*record)});
        } else {
            set.skipped.push_back({name, reason});
        }
    }
    return set;
}

// The optional figures stay unset when there is no data for them, and summary_lines leaves out
// their lines. Board times come from done boards only, while image rates also take in the images
// that went through on failed boards.
YieldSummary summarize(const std::vector<RecordFile>& records) {
    YieldSummary summary;
    std::vector<double> done_seconds;
    std::vector<std::string> image_order;
    std::map<std::string, std::vector<double>> rates;
    std::optional<QDateTime> first_start;
    std::optional<QDateTime> last_end;
    for (const RecordFile& file : records) {
        const engine::BoardRecord& record = file.record;
        ++summary.boards;
        if (record.outcome.succeeded()) {
            ++summary.done;
            done_seconds.push_back(record.seconds);
        } else {
            ++summary.failed;
            ++summary.failed_by_meaning[engine::status_meaning(status_of(record))];
            ++summary.failed_by_step[failed_step(record)];
        }
        for (const engine::ImageRecord& image : record.images) {
            // An image without a positive time has no usable rate. Skipping before rates is
            // touched also means each list in it holds at least one value, as median requires.
            if (image.result != "ok" || image.seconds <= 0) {
                continue;
            }
            // The map sorts by name, so the order in which images first appear is kept separately
            // for the report.
            if (rates.count(image.name) == 0) {
                image_order.push_back(image.name);
            }
            rates[image.name].push_back(image.megabytes_per_second());
        }
        const QDateTime start = started_at(record);
        const QDateTime end = ended_at(record);
        // Both ends are set from the first record on, so last_end has a value whenever first_start
        // has one.
        first_start = first_start ? std::min(*first_start, start) : start;
        last_end = last_end ? std::max(*last_end, end) : end;
    }
    if (!done_seconds.empty()) {
        // These two are set together; summary_lines checks only the median before it reads both.
        summary.median_board_seconds = median(done_seconds);
        summary.slowest_board_seconds = *std::max_element(done_seconds.begin(), done_seconds.end());
    }
    for (const std::string& name : image_order) {
        summary.median_mb_per_s.emplace_back(name, median(rates[name]));
    }
    if (first_start) {
        // Milliseconds to hours, from the earliest start to the latest end, so idle time between
        // boards counts as well: 5,400,000 ms is 1.5 h, and 30 boards in it make 20 per hour. A
        // span of zero leaves the rate unset instead of dividing by it.
        summary.span_hours = static_cast<double>(first_start->msecsTo(*last_end)) / 3.6e6;
        if (*summary.span_hours > 0) {
            summary.boards_per_hour = static_cast<double>(summary.boards) / *summary.span_hours;
        }
    }
    return summary;
}

std::vector<std::string> summary_lines(const YieldSummary& summary, const std::vector<SkippedFile>& skipped) {
    std::vector<std::string> lines;
    lines.push_back("boards: " + std::to_string(summary.boards) + "  done: " + std::to_string(summary.done) +
                    "  failed: " + std::to_string(summary.failed));
    if (summary.failed > 0) {
        lines.emplace_back("failed by meaning:");
        for (const auto& [meaning, count] : summary.failed_by_meaning) {
            lines.push_back("  " + meaning + ": " + std::to_string(count));
        }
        lines.emplace_back("failed by step:");
        for (const auto& [step, count] : summary.failed_by_step) {
            lines.push_back("  " + step + ": " + std::to_string(count));
        }
    }
    if (summary.median_board_seconds) {
        lines.push_back("board time (done boards): median " + fixed(*summary.median_board_seconds) +
                        " s, slowest " + fixed(*summary.slowest_board_seconds) + " s");
    }
    if (!summary.median_mb_per_s.empty()) {
        lines.emplace_back("median MB/s by image:");
        for (const auto& [name, rate] : summary.median_mb_per_s) {
            lines.push_back("  " + name + ": " + fixed(rate));
        }
    }
    // A rate is only ever set after the span, so span_hours can be read without a check of its
    // own.
    if (summary.boards_per_hour) {
        lines.push_back("boards per hour: " + fixed(*summary.boards_per_hour, 1) + " over " +
                        span_text(*summary.span_hours));
    }
    if (!skipped.empty()) {
        lines.push_back("skipped " + std::to_string(skipped.size()) + " file(s):");
        for (const SkippedFile& file : skipped) {
            lines.push_back("  " + file.name + ": " + file.reason);
        }
    }
    return lines;
}

// The summary must come from the same set: the heading and the presence of the failed table follow
// summary.failed, while the rows are picked from set.records.
QString report_page(const RecordSet& set, const YieldSummary& summary, const std::string& folder) {
    QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>KUV yield "
        "report</title>\n"
        "<style>\nbody{font-family:sans-serif;margin:24px;color:#222}\n"
        "table{border-collapse:collapse;margin:8px 0 20px}\n"
        "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top;font-size:13px}\n"
        "th{background:#f0f0f0}\n.nowrap{white-space:nowrap}\npre{margin:0}\n"
        ".legend span{margin-right:18px;font-size:13px;white-space:nowrap}\n"
        ".legend "
        "i{display:inline-block;width:10px;height:10px;margin-right:5px}\n</style>\n</head>\n<body>\n");
    page +=
        QStringLiteral("<h1>Yield report</h1>\n<p>Records in <code>%1</code>, report written %2.</p>\n")
            .arg(html(folder), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    page += QStringLiteral("<h2>Summary</h2>\n<pre>");
    // No skipped files are passed, because the page lists them in a table of their own further
    // down.
    for (const std::string& line : summary_lines(summary, {})) {
        page += html(line) + QLatin1Char('\n');
    }
    page += QStringLiteral("</pre>\n<h2>Boards per hour</h2>\n") + hourly_chart(set.records);

    page += QStringLiteral("<h2>Failed boards (%1)</h2>\n").arg(summary.failed);
    if (summary.failed > 0) {
        page += QStringLiteral("<table>\n") +
                table_row({QStringLiteral("started"), QStringLiteral("port / slot"), QStringLiteral("die id"),
                           QStringLiteral("meaning"), QStringLiteral("context"), QStringLiteral("log")},
                          QStringLiteral("th"));
        for (const RecordFile& file : set.records) {
            const engine::BoardRecord& record = file.record;
            if (!record.outcome.succeeded()) {
                page += table_row({nowrap(started_at(record).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))),
                                   nowrap(html(port_text(record))), html(die_id_text(record)),
                                   html(engine::status_meaning(status_of(record))),
                                   html(record.outcome.context), html(record.log_path)});
            }
        }
        page += QStringLiteral("</table>\n");
    }
    // The section appears only when something was skipped, so a folder of good records gets no
    // empty table.
    if (!set.skipped.empty()) {
        page += QStringLiteral("<h2>Skipped files (%1)</h2>\n<table>\n").arg(set.skipped.size()) +
                table_row({QStringLiteral("file"), QStringLiteral("why")}, QStringLiteral("th"));
        for (const SkippedFile& file : set.skipped) {
            page += table_row({html(file.name), html(file.reason)});
        }
        page += QStringLiteral("</table>\n");
    }
    return page + QStringLiteral("</body>\n</html>\n");
}

// The folder is read in full before the page is written into it. Unlike the page's summary block,
// the returned lines include the skipped files, and they end with the path of the page.
std::vector<std::string> write_yield_report(const fs::path& folder) {
    const RecordSet set = read_record_folder(folder);
    const YieldSummary summary = summarize(set.records);
    const fs::path page_path = folder / kReportPage;
    // The bytes are UTF-8 to match the charset the page declares in its head.
    write_whole_file(page_path, report_page(set, summary, folder.u8string()).toUtf8());
    std::vector<std::string> lines = summary_lines(summary, set.skipped);
    lines.push_back("report: " + page_path.u8string());
    return lines;
}

}  // namespace kuv::cli
