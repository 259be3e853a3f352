#include "cli/yield_report.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <set>
#include <system_error>
#include <tuple>

#include "core/errors.h"
#include "core/text_forms.h"
#include "core/whole_file.h"

namespace kuv::cli {
namespace {

namespace fs = std::filesystem;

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
    const double seconds = hours * 3600;
    if (seconds < 120) {
        return fixed(seconds, 0) + " s";
    }
    return hours < 2 ? fixed(seconds / 60, 1) + " min" : fixed(hours) + " h";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int status_of(const engine::BoardRecord& record) {
    return engine::record_status(record.outcome.kind);
}

// A record's times as written: with their UTC offset, or (older records) local time of this machine.
QDateTime started_at(const engine::BoardRecord& record) {
    return QDateTime::fromString(q(record.started), Qt::ISODateWithMs);
}

QDateTime ended_at(const engine::BoardRecord& record) {
    if (!record.ended.empty()) {
        return QDateTime::fromString(q(record.ended), Qt::ISODateWithMs);
    }
    return started_at(record).addMSecs(static_cast<qint64>(std::llround(record.seconds * 1000)));
}

// "2026-12-14 13:25:55 +01:00": the time as the station saw it, with its offset when the record has one.
std::string time_text(const QDateTime& time) {
    QString text = time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    if (time.timeSpec() == Qt::OffsetFromUTC || time.timeSpec() == Qt::UTC) {
        const int offset = time.offsetFromUtc();
        text += QStringLiteral(" %1%2:%3")
                    .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                    .arg(std::abs(offset) / 3600, 2, 10, QLatin1Char('0'))
                    .arg(std::abs(offset) % 3600 / 60, 2, 10, QLatin1Char('0'));
    }
    return text.toStdString();
}

std::string station_of(const engine::BoardRecord& record) {
    return record.station.empty() ? "(not recorded)" : record.station;
}

std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string short_hash(const std::string& sha256) {
    return sha256.empty() ? "-" : sha256.substr(0, 12);
}

Rate rate_over(const std::optional<QDateTime>& first_start, const std::optional<QDateTime>& last_end,
               std::size_t boards) {
    Rate rate;
    if (!first_start) {
        return rate;
    }
    rate.span_hours = static_cast<double>(std::max<qint64>(0, first_start->msecsTo(*last_end))) / 3.6e6;
    if (*rate.span_hours >= kShortestRateSpanHours) {
        rate.boards_per_hour = static_cast<double>(boards) / *rate.span_hours;
    }
    return rate;
}

// Counts of a group of boards, with the span they cover.
struct GroupTally {
    GroupCounts counts;
    std::optional<QDateTime> first_start;
    std::optional<QDateTime> last_end;

    void add(const engine::BoardRecord& record);
    GroupCounts finished() {
        counts.rate = rate_over(first_start, last_end, counts.boards);
        return counts;
    }
};

void GroupTally::add(const engine::BoardRecord& record) {
    ++counts.boards;
    if (record.outcome.succeeded()) {
        ++counts.done;
    } else {
        ++counts.failed;
        ++counts.failed_by_meaning[engine::status_meaning(engine::record_status(record.outcome.kind))];
    }
    const QDateTime start = started_at(record);
    const QDateTime end = ended_at(record);
    first_start = first_start ? std::min(*first_start, start) : start;
    last_end = last_end ? std::max(*last_end, end) : end;
}

// ---- firmware builds
// ---------------------------------------------------------------------------------------

// What a record says of its firmware: the configuration's hash and each image's.
struct BuildKey {
    std::string configuration_sha256;
    std::map<std::string, std::string> images;  // name -> SHA-256

    bool operator==(const BuildKey& other) const {
        return configuration_sha256 == other.configuration_sha256 && images == other.images;
    }
    bool operator<(const BuildKey& other) const {
        return std::tie(configuration_sha256, images) < std::tie(other.configuration_sha256, other.images);
    }
    // Every hash this one has, `wider` has too.
    bool agrees_with(const BuildKey& wider) const {
        if (configuration_sha256 != wider.configuration_sha256) {
            return false;
        }
        for (const auto& [name, sha256] : images) {
            const auto found = wider.images.find(name);
            if (found == wider.images.end() || found->second != sha256) {
                return false;
            }
        }
        return true;
    }
};

BuildKey build_key_of(const engine::BoardRecord& record) {
    BuildKey key;
    if (record.configuration) {
        key.configuration_sha256 = record.configuration->sha256;
    }
    for (const engine::ImageRecord& image : record.images) {
        if (!image.sha256.empty()) {
            key.images[image.name] = image.sha256;
        }
    }
    return key;
}

std::string fingerprint_of(const BuildKey& key) {
    if (key.configuration_sha256.empty() && key.images.empty()) {
        return "unknown";
    }
    std::string text = "configuration " + key.configuration_sha256 + "\n";
    for (const auto& [name, sha256] : key.images) {
        text += name + " " + sha256 + "\n";
    }
    return engine::sha256_hex(QByteArray::fromStdString(text)).substr(0, 12);
}

// The build of each record: the widest set of hashes that agrees with it. A record that agrees with several
// (it failed before the image that tells them apart) goes to one group of its own, "undetermined".
void sort_into_builds(const std::vector<RecordFile>& records, YieldSummary& summary) {
    std::vector<BuildKey> keys;
    std::set<BuildKey> distinct;
    for (const RecordFile& file : records) {
        keys.push_back(build_key_of(file.record));
        distinct.insert(keys.back());
    }
    const auto widest = [&distinct](const BuildKey& key) {
        std::vector<const BuildKey*> found;
        for (const BuildKey& other : distinct) {
            if (!key.agrees_with(other)) {
                continue;
            }
            const bool wider_exists =
                std::any_of(distinct.begin(), distinct.end(),
                            [&other](const BuildKey& k) { return !(k == other) && other.agrees_with(k); });
            if (!wider_exists) {
                found.push_back(&other);
            }
        }
        return found.size() == 1 ? std::optional<BuildKey>(*found.front()) : std::nullopt;
    };
    std::map<std::optional<BuildKey>, std::size_t> index;
    std::vector<GroupTally> tallies;
    std::vector<std::set<std::string>> stations;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const engine::BoardRecord& record = records[i].record;
        const std::optional<BuildKey> build_key = widest(keys[i]);
        const BuildKey key = build_key.value_or(BuildKey{keys[i].configuration_sha256, {}});
        auto [at, added] = index.emplace(build_key, summary.builds.size());
        if (added) {
            BuildSummary build;
            build.fingerprint = build_key ? fingerprint_of(key) : std::string(kUndeterminedBuild);
            build.configuration_sha256 = key.configuration_sha256;
            summary.builds.push_back(std::move(build));
            tallies.emplace_back();
            stations.emplace_back();
        }
        BuildSummary& build = summary.builds[at->second];
        if (build.configuration_name.empty() && record.configuration) {
            build.configuration_name = file_name_of(record.configuration->path);
        }
        // The images in the order they were sent, from the boards that sent them.
        for (const engine::ImageRecord& image : record.images) {
            const bool listed =
                std::any_of(build.image_sha256.begin(), build.image_sha256.end(),
                            [&image](const auto& entry) { return entry.first == image.name; });
            const auto hash = key.images.find(image.name);
            if (!listed && hash != key.images.end()) {
                build.image_sha256.emplace_back(image.name, hash->second);
            }
        }
        tallies[at->second].add(record);
        stations[at->second].insert(station_of(record));
        summary.build_of_record.push_back(at->second);
    }
    for (std::size_t b = 0; b < summary.builds.size(); ++b) {
        summary.builds[b].counts = tallies[b].finished();
        summary.builds[b].stations.assign(stations[b].begin(), stations[b].end());
    }
}

// "done 4  failed 1 (time limit exceeded: 1)".
std::string counts_text(const GroupCounts& counts) {
    std::string text = "boards " + std::to_string(counts.boards) + "  done " + std::to_string(counts.done) +
                       "  failed " + std::to_string(counts.failed);
    std::string meanings;
    for (const auto& [meaning, count] : counts.failed_by_meaning) {
        meanings += (meanings.empty() ? "" : ", ") + meaning + ": " + std::to_string(count);
    }
    return meanings.empty() ? text : text + " (" + meanings + ")";
}

// "12.3 over 2.50 h", or why there is no rate.
std::string rate_text(const Rate& rate) {
    if (rate.boards_per_hour) {
        return fixed(*rate.boards_per_hour, 1) + " over " + span_text(*rate.span_hours);
    }
    if (rate.span_hours) {
        return "none: the boards span " + span_text(*rate.span_hours) + ", less than " +
               span_text(kShortestRateSpanHours);
    }
    return "none";
}

std::string images_text(const engine::BoardRecord& record) {
    std::string text;
    for (const engine::ImageRecord& image : record.images) {
        text += (text.empty() ? "" : "; ") + image.name + " " + image.result +
                (image.sha256.empty() ? "" : " " + image.sha256);
    }
    return text;
}

std::string outcome_text(const engine::BoardRecord& record) {
    const std::string meaning = engine::status_meaning(status_of(record));
    return record.outcome.context.empty() ? meaning : meaning + " (" + record.outcome.context + ")";
}

// RFC 4180: a field with a comma, a quote or a line break goes in quotes, each quote doubled.
QByteArray csv_field(const std::string& text) {
    QByteArray field = QByteArray::fromStdString(text);
    if (field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r')) {
        field.replace("\"", "\"\"");
        field = '"' + field + '"';
    }
    return field;
}

QByteArray csv_row(const std::vector<std::string>& fields) {
    QByteArray row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        row += (i == 0 ? QByteArray() : QByteArray(",")) + csv_field(fields[i]);
    }
    return row + "\r\n";
}

std::string number_text(double value, int decimals) {
    return fixed(value, decimals);
}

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
        text += (text.empty() ? "" : " ") + hex8_form(word);
    }
    return text.empty() ? "-" : text;
}

std::string port_text(const engine::BoardRecord& record) {
    return record.slot ? record.port + " / slot " + std::to_string(*record.slot) : record.port;
}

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
        default:
            return "#9e9e9e";
    }
}

// Boards per clock hour of their end, stacked by status: an inline SVG drawing.
QString hourly_chart(const std::vector<RecordFile>& records) {
    std::map<QDateTime, std::map<int, int>> hours;
    std::map<int, int> statuses;
    for (const RecordFile& file : records) {
        QDateTime hour = ended_at(file.record);
        hour.setTime(QTime(hour.time().hour(), 0));
        ++hours[hour][status_of(file.record)];
        ++statuses[status_of(file.record)];
    }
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
    const double bar = std::min(60.0, plot_width / static_cast<double>(axis.size()));
    const auto y_of = [&](int count) { return top + plot_height - plot_height * count / tallest; };

    QString svg = QStringLiteral(
                      "<svg width=\"740\" height=\"240\" role=\"img\" "
                      "aria-label=\"boards per hour\">\n<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" "
                      "stroke=\"#444\"/>\n")
                      .arg(left)
                      .arg(top + plot_height)
                      .arg(left + plot_width);
    for (const int tick : {0, (tallest + 1) / 2, tallest}) {
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\" font-size=\"11\">%3</text>\n")
                   .arg(left - 6)
                   .arg(y_of(tick) + 4)
                   .arg(tick);
    }
    const std::size_t label_every = std::max<std::size_t>(1, (axis.size() + 11) / 12);
    for (std::size_t i = 0; i < axis.size(); ++i) {
        const double x = left + bar * static_cast<double>(i);
        int below = 0;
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

QString nowrap(const QString& text) {
    return QStringLiteral("<span class=\"nowrap\">%1</span>").arg(text);
}

QString table_row(const QStringList& cells, const QString& tag = QStringLiteral("td")) {
    QString row = QStringLiteral("<tr>");
    for (const QString& cell : cells) {
        row += QStringLiteral("<%1>%2</%1>").arg(tag, cell);
    }
    return row + QStringLiteral("</tr>\n");
}

}  // namespace

RecordSet read_record_folder(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        throw IoError("cannot read the record folder " + folder.u8string() + ": " + error.message());
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : entries) {
        if (entry.is_regular_file(error) && entry.path().filename() != kReportPage) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    RecordSet set;
    const std::string folder_text = folder.u8string();
    for (const fs::path& path : files) {
        const std::string name = path.filename().u8string();
        if (path.extension() != ".json") {
            set.skipped.push_back({name, "not a record (not a .json file)", folder_text});
            continue;
        }
        std::string reason;
        if (auto record = read_record_file(path, reason)) {
            set.records.push_back({name, std::move(*record), folder_text});
        } else {
            set.skipped.push_back({name, reason, folder_text});
        }
    }
    return set;
}

RecordSet read_record_folders(const std::vector<fs::path>& folders) {
    RecordSet all;
    for (const fs::path& folder : folders) {
        RecordSet set = read_record_folder(folder);
        std::move(set.records.begin(), set.records.end(), std::back_inserter(all.records));
        std::move(set.skipped.begin(), set.skipped.end(), std::back_inserter(all.skipped));
    }
    // Several stations' boards interleave: the order is that of their ends, as instants.
    std::stable_sort(all.records.begin(), all.records.end(), [](const RecordFile& a, const RecordFile& b) {
        return ended_at(a.record).toMSecsSinceEpoch() < ended_at(b.record).toMSecsSinceEpoch();
    });
    return all;
}

YieldSummary summarize(const std::vector<RecordFile>& records) {
    YieldSummary summary;
    std::vector<double> done_seconds;
    std::vector<std::string> image_order;
    std::map<std::string, std::vector<double>> rates;
    GroupTally all;
    std::map<std::string, GroupTally> stations;
    for (const RecordFile& file : records) {
        const engine::BoardRecord& record = file.record;
        all.add(record);
        stations[station_of(record)].add(record);
        if (record.outcome.succeeded()) {
            done_seconds.push_back(record.seconds);
        } else {
            ++summary.failed_by_step[failed_step(record)];
        }
        for (const engine::ImageRecord& image : record.images) {
            if (image.result != "ok" || image.seconds <= 0) {
                continue;
            }
            if (rates.count(image.name) == 0) {
                image_order.push_back(image.name);
            }
            rates[image.name].push_back(image.megabytes_per_second());
        }
    }
    const GroupCounts counts = all.finished();
    summary.boards = counts.boards;
    summary.done = counts.done;
    summary.failed = counts.failed;
    summary.failed_by_meaning = counts.failed_by_meaning;
    summary.span_hours = counts.rate.span_hours;
    summary.boards_per_hour = counts.rate.boards_per_hour;
    if (!done_seconds.empty()) {
        summary.median_board_seconds = median(done_seconds);
        summary.slowest_board_seconds = *std::max_element(done_seconds.begin(), done_seconds.end());
    }
    for (const std::string& name : image_order) {
        summary.median_mb_per_s.emplace_back(name, median(rates[name]));
    }
    for (auto& [name, tally] : stations) {
        summary.stations.push_back({name, tally.finished()});
    }
    sort_into_builds(records, summary);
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
    if (summary.span_hours) {
        lines.push_back("boards per hour: " + rate_text({summary.span_hours, summary.boards_per_hour}));
    }
    if (!summary.stations.empty()) {
        lines.emplace_back("by station:");
        for (const StationSummary& station : summary.stations) {
            lines.push_back("  " + station.station + ": " + counts_text(station.counts) +
                            "  boards per hour " + rate_text(station.counts.rate));
        }
    }
    if (!summary.builds.empty()) {
        lines.emplace_back("by firmware build:");
        for (const BuildSummary& build : summary.builds) {
            std::string stations;
            for (const std::string& station : build.stations) {
                stations += (stations.empty() ? "" : ", ") + station;
            }
            lines.push_back("  " + build.fingerprint + "  " +
                            (build.configuration_name.empty() ? "-" : build.configuration_name) +
                            " (sha256 " + short_hash(build.configuration_sha256) + ")  " +
                            counts_text(build.counts) + "  stations " + stations);
            std::string images;
            for (const auto& [name, sha256] : build.image_sha256) {
                images += (images.empty() ? "" : ", ") + name + " " + short_hash(sha256);
            }
            if (!images.empty()) {
                lines.push_back("    images: " + images);
            }
        }
    }
    if (!skipped.empty()) {
        lines.push_back("skipped " + std::to_string(skipped.size()) + " file(s):");
        for (const SkippedFile& file : skipped) {
            lines.push_back("  " + file.name + ": " + file.reason);
        }
    }
    return lines;
}

QString report_page(const RecordSet& set, const YieldSummary& summary,
                    const std::vector<std::string>& folders) {
    QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>KUV yield "
        "report</title>\n"
        "<style>\nbody{font-family:sans-serif;margin:24px;color:#222}\n"
        "table{border-collapse:collapse;margin:8px 0 20px}\n"
        "td,th{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top;font-size:13px}\n"
        "th{background:#f0f0f0}\n.nowrap{white-space:nowrap}\npre{margin:0}\n"
        "td.num{text-align:right}\ncode{font-size:12px}\n"
        ".legend span{margin-right:18px;font-size:13px;white-space:nowrap}\n"
        ".legend i{display:inline-block;width:10px;height:10px;margin-right:5px}\n"
        "@media print{body{margin:0}h2{break-after:avoid}tr{break-inside:avoid}"
        "th,.legend i{-webkit-print-color-adjust:exact;print-color-adjust:exact}}\n"
        "</style>\n</head>\n<body>\n");
    QString folder_list;
    for (const std::string& folder : folders) {
        folder_list += (folder_list.isEmpty() ? QString() : QStringLiteral(", ")) +
                       QStringLiteral("<code>%1</code>").arg(html(folder));
    }
    page +=
        QStringLiteral("<h1>Yield report</h1>\n<p>Records in %1, report written %2.</p>\n")
            .arg(folder_list, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    page += QStringLiteral("<h2>Summary</h2>\n<pre>");
    YieldSummary overall = summary;
    overall.stations.clear();
    overall.builds.clear();
    for (const std::string& line : summary_lines(overall, {})) {
        page += html(line) + QLatin1Char('\n');
    }
    page += QStringLiteral("</pre>\n");

    const auto meanings_cell = [](const GroupCounts& counts) {
        QString cell;
        for (const auto& [meaning, count] : counts.failed_by_meaning) {
            cell += (cell.isEmpty() ? QString() : QStringLiteral("<br>")) +
                    html(meaning + ": " + std::to_string(count));
        }
        return cell;
    };
    const auto num = [](std::size_t value) { return QString::number(value); };
    page += QStringLiteral("<h2>Stations (%1)</h2>\n<table>\n").arg(summary.stations.size()) +
            table_row({QStringLiteral("station"), QStringLiteral("boards"), QStringLiteral("done"),
                       QStringLiteral("failed"), QStringLiteral("failed by meaning"),
                       QStringLiteral("boards per hour")},
                      QStringLiteral("th"));
    for (const StationSummary& station : summary.stations) {
        page += table_row({nowrap(html(station.station)), num(station.counts.boards),
                           num(station.counts.done), num(station.counts.failed),
                           meanings_cell(station.counts), html(rate_text(station.counts.rate))});
    }
    page += QStringLiteral("</table>\n");

    page += QStringLiteral("<h2>Firmware builds (%1)</h2>\n<table>\n").arg(summary.builds.size()) +
            table_row({QStringLiteral("build"), QStringLiteral("configuration"),
                       QStringLiteral("images (SHA-256)"), QStringLiteral("boards"), QStringLiteral("done"),
                       QStringLiteral("failed"), QStringLiteral("stations")},
                      QStringLiteral("th"));
    for (const BuildSummary& build : summary.builds) {
        QString images;
        for (const auto& [name, sha256] : build.image_sha256) {
            images += (images.isEmpty() ? QString() : QStringLiteral("<br>")) +
                      QStringLiteral("%1 <code title=\"%2\">%3</code>")
                          .arg(html(name), html(sha256), html(short_hash(sha256)));
        }
        QString stations;
        for (const std::string& station : build.stations) {
            stations += (stations.isEmpty() ? QString() : QStringLiteral("<br>")) + html(station);
        }
        page += table_row(
            {QStringLiteral("<code>%1</code>").arg(html(build.fingerprint)),
             html(build.configuration_name.empty() ? "-" : build.configuration_name) +
                 QStringLiteral("<br><code title=\"%1\">%2</code>")
                     .arg(html(build.configuration_sha256), html(short_hash(build.configuration_sha256))),
             images, num(build.counts.boards), num(build.counts.done), num(build.counts.failed), stations});
    }
    page += QStringLiteral("</table>\n");

    page += QStringLiteral("<h2>Boards per hour</h2>\n") + hourly_chart(set.records);

    page += QStringLiteral("<h2>Failed boards (%1)</h2>\n").arg(summary.failed);
    if (summary.failed > 0) {
        page += QStringLiteral("<table>\n") +
                table_row({QStringLiteral("started"), QStringLiteral("station"),
                           QStringLiteral("port / slot"), QStringLiteral("die id"), QStringLiteral("build"),
                           QStringLiteral("meaning"), QStringLiteral("context"), QStringLiteral("log")},
                          QStringLiteral("th"));
        for (std::size_t i = 0; i < set.records.size(); ++i) {
            const engine::BoardRecord& record = set.records[i].record;
            if (!record.outcome.succeeded()) {
                const std::string& build = summary.builds[summary.build_of_record[i]].fingerprint;
                page +=
                    table_row({nowrap(html(time_text(started_at(record)))), nowrap(html(station_of(record))),
                               nowrap(html(port_text(record))), html(die_id_text(record)),
                               QStringLiteral("<code>%1</code>").arg(html(build)),
                               html(engine::status_meaning(status_of(record))), html(record.outcome.context),
                               html(record.log_path)});
            }
        }
        page += QStringLiteral("</table>\n");
    }
    if (!set.skipped.empty()) {
        page += QStringLiteral("<h2>Skipped files (%1)</h2>\n<table>\n").arg(set.skipped.size()) +
                table_row({QStringLiteral("folder"), QStringLiteral("file"), QStringLiteral("why")},
                          QStringLiteral("th"));
        for (const SkippedFile& file : set.skipped) {
            page += table_row({html(file.folder), html(file.name), html(file.reason)});
        }
        page += QStringLiteral("</table>\n");
    }
    return page + QStringLiteral("</body>\n</html>\n");
}

std::string die_id_key(const std::string& text) {
    // Words are runs of hexadecimal digits, each after its "0x" if it has one; a word of several is padded to
    // the eight digits a die id word is written with ("0x4b555600 0x99"), one run alone is taken as it is.
    std::vector<std::string> words;
    std::string word;
    const auto end_word = [&] {
        if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (c == '0' && word.empty() && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            ++i;  // a word's "0x"
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            word += c;
        } else {
            end_word();
        }
    }
    end_word();
    if (words.size() == 1) {
        return words.front();
    }
    std::string key;
    for (const std::string& each : words) {
        key += std::string(each.size() < 8 ? 8 - each.size() : 0, '0') + each;
    }
    return key;
}

std::vector<std::string> board_history(const RecordSet& set, const YieldSummary& summary,
                                       const std::string& die_id) {
    const std::string wanted = die_id_key(die_id);
    std::vector<std::size_t> attempts;
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        if (!wanted.empty() && die_id_key(die_id_text(set.records[i].record)) == wanted) {
            attempts.push_back(i);
        }
    }
    std::stable_sort(attempts.begin(), attempts.end(), [&set](std::size_t a, std::size_t b) {
        return started_at(set.records[a].record).toMSecsSinceEpoch() <
               started_at(set.records[b].record).toMSecsSinceEpoch();
    });
    std::vector<std::string> lines;
    for (const std::size_t i : attempts) {
        const engine::BoardRecord& record = set.records[i].record;
        const BuildSummary& build = summary.builds[summary.build_of_record[i]];
        lines.push_back(time_text(started_at(record)) + "  station " + station_of(record) + "  " +
                        port_text(record) + "  build " + build.fingerprint + " (" +
                        (build.configuration_name.empty() ? "-" : build.configuration_name) + ")  " +
                        outcome_text(record));
        lines.push_back("    log " + (record.log_path.empty() ? "-" : record.log_path) + "  record " +
                        (fs::u8path(set.records[i].folder) / fs::u8path(set.records[i].name)).u8string());
    }
    return lines;
}

QByteArray records_csv(const RecordSet& set, const YieldSummary& summary) {
    QByteArray csv = csv_row({"station",
                              "started",
                              "ended",
                              "seconds",
                              "port",
                              "slot",
                              "die_id",
                              "ufs",
                              "fastboot_serial",
                              "status",
                              "meaning",
                              "context",
                              "failed_step",
                              "build",
                              "configuration",
                              "configuration_sha256",
                              "images",
                              "kuv_version",
                              "fastboot_version",
                              "log",
                              "record"});
    for (std::size_t i = 0; i < set.records.size(); ++i) {
        const engine::BoardRecord& record = set.records[i].record;
        const int status = status_of(record);
        const std::string ufs =
            record.ufs ? record.ufs->vendor + " " + record.ufs->model + " " + record.ufs->version : "";
        csv += csv_row({record.station,
                        record.started,
                        record.ended,
                        number_text(record.seconds, 3),
                        record.port,
                        record.slot ? std::to_string(*record.slot) : "",
                        record.die_id.empty() ? "" : die_id_text(record),
                        ufs,
                        record.fastboot_serial,
                        std::to_string(status),
                        engine::status_meaning(status),
                        record.outcome.context,
                        record.outcome.succeeded() ? "" : failed_step(record),
                        summary.builds[summary.build_of_record[i]].fingerprint,
                        record.configuration ? record.configuration->path : "",
                        record.configuration ? record.configuration->sha256 : "",
                        images_text(record),
                        record.kuv_version,
                        record.fastboot_version,
                        record.log_path,
                        (fs::u8path(set.records[i].folder) / fs::u8path(set.records[i].name)).u8string()});
    }
    return csv;
}

ReportResult run_yield_report(const ReportOptions& options) {
    const RecordSet set = read_record_folders(options.folders);
    const YieldSummary summary = summarize(set.records);
    ReportResult result;
    if (options.csv) {
        write_whole_file(*options.csv, records_csv(set, summary));
    }
    if (options.board) {
        result.lines = board_history(set, summary, *options.board);
        result.board_found = !result.lines.empty();
        if (!result.board_found) {
            result.lines.push_back("no record of the board " + *options.board);
        }
    } else {
        std::vector<std::string> folders;
        for (const fs::path& folder : options.folders) {
            folders.push_back(folder.u8string());
        }
        const fs::path page_path = options.folders.front() / kReportPage;
        write_whole_file(page_path, report_page(set, summary, folders).toUtf8());
        result.lines = summary_lines(summary, set.skipped);
        result.lines.push_back("report: " + page_path.u8string());
    }
    if (options.csv) {
        result.lines.push_back("csv: " + options.csv->u8string() + " (" + std::to_string(set.records.size()) +
                               " record(s))");
    }
    return result;
}

std::vector<std::string> write_yield_report(const fs::path& folder) {
    ReportOptions options;
    options.folders = {folder};
    return run_yield_report(options).lines;
}

}  // namespace kuv::cli
