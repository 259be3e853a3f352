// The yield report over a folder of result records, as `kuv --report DIR` runs it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/kuv_cli.h"
#include "cli/yield_report.h"
#include "support/temp_folder.h"

namespace kuv::cli {
namespace {

namespace fs = std::filesystem;
using engine::BoardRecord;
using engine::ImageRecord;
using engine::Outcome;
using engine::OutcomeKind;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which would
// satisfy any check that something is absent from the page, so tests also need checks for
// something present.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives no fixed order. It lists direct children only, folders
// included, which is how tests notice something written beside the results.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A board that started `minute` minutes after 13:00 and took `seconds`.
BoardRecord board(const std::string& port, int minute, double seconds, OutcomeKind kind,
                  std::vector<ImageRecord> images, std::string context = "") {
    BoardRecord record;
    record.port = port;
    char started[32];
    // The minute may pass 60 and carries into the hour: 75 gives 14:15. The report has to take its
    // times from this field.
    std::snprintf(started, sizeof started, "2026-12-14T%02d:%02d:00.000", 13 + minute / 60, minute % 60);
    record.started = started;
    record.seconds = seconds;
    record.outcome = Outcome{kind, std::move(context)};
    record.images = std::move(images);
    // The second word is short on purpose: the page must pad it to eight digits, 0x00000100.
    record.die_id = {0x4b555600, 0x100};
    record.log_path = "/srv/line/runLogs/run_log_cli_" + std::to_string(minute) + ".log";
    return record;
}

// The size is fixed, so the time alone sets the rate: 98304 bytes in 0.02 s are 4.9152 MB/s, in
// 0.04 s 2.4576 and in 0.01 s 9.8304, with a megabyte of 1000000 bytes.
ImageRecord loader(double seconds, const char* result = "ok") {
    return {"loader", "force-load", 98304, seconds, result};
}
ImageRecord dtbo(const char* result) {
    return {"dtbo", "fastboot", 300000, 0.1, result};
}

// Record files are named as the writer names them, so that their order is the order of the boards.
void put(const fs::path& folder, const std::vector<BoardRecord>& records) {
    // The folder may exist already; create_directories then does nothing, so a call with no
    // records still leaves an empty folder to read.
    fs::create_directories(folder);
    int n = 0;
    for (const BoardRecord& record : records) {
        // Counting from 100 keeps the number at three digits for up to 900 records, so sorting by
        // name keeps the order of the vector. The time in the name is the same for all of them and
        // does not follow the record's own start.
        std::ofstream(folder / ("20261214130000" + std::to_string(100 + n++) + "_" +
                                engine::file_safe_port(record.port) + ".json"),
                      std::ios::binary)
            << engine::record_json(record).toStdString();
    }
}

TEST(YieldReport, SummaryOfRecordSets) {
    // The cases fill this by position, so reordering the fields silently changes what the numbers
    // in the table mean. The four optional values are empty when there is nothing to compute them
    // from, which is different from zero.
    struct Expected {
        std::size_t boards, done, failed;
        std::map<std::string, std::size_t> by_meaning;
        std::map<std::string, std::size_t> by_step;
        std::optional<double> median_seconds, slowest_seconds, loader_mb_per_s, boards_per_hour;
        std::vector<std::string> skipped;
    };
    struct Case {
        const char* what;
        std::vector<BoardRecord> records;
        std::map<std::string, std::string> other_files;  // name -> content
        Expected expected;
    };
    // The first 120 bytes of a real record: it begins like valid JSON but stops in the middle, as
    // a file cut short would.
    const std::string half = engine::record_json(board("/usb/1-9", 5, 60, OutcomeKind::done, {loader(0.02)}))
                                 .left(120)
                                 .toStdString();
    // In the mixed case the done boards took 60 and 120 s, so the median is 90. The loader's rate
    // uses 0.02, 0.04 and 0.01 s, the 0.04 coming from a board that failed later, and its median
    // is 4.9152. Boards per hour counts failed boards as well: six from 13:00 to the end of the
    // last one at 14:01, which is 61 minutes. Two channel failures with different contexts fall
    // under one meaning.
    const std::vector<Case> cases = {
        {"all done",
         {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)}),
          board("/usb/1-5", 10, 90, OutcomeKind::done, {loader(0.04)}),
          board("/usb/1-6", 20, 30, OutcomeKind::done, {loader(0.01)})},
         {},
         // 13:00:00 to 13:20:30 is 0.3417 h; the loader's 98304 bytes in 0.02 s are 4.9152 MB/s.
         {3, 3, 0, {}, {}, 60, 90, 4.9152, 3 / (20.5 / 60), {}}},
        {"mixed failures",
         {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02), dtbo("ok")}),
          board("/usb/1-5", 1, 5, OutcomeKind::channel_failure, {loader(1, "failed")},
                "frame 3 of image 0x7"),
          board("/usb/1-6", 2, 6, OutcomeKind::channel_failure, {loader(1, "failed")},
                "frame 9 of image 0x7"),
          board("/usb/1-7", 3, 40, OutcomeKind::fastboot_failure, {loader(0.04), dtbo("failed")},
                "fastboot entry dtbo ended with status 1"),
          board("/usb/1-8", 4, 2, OutcomeKind::stopped, {}, "ctrl+c"),
          board("/usb/1-9", 59, 120, OutcomeKind::done, {loader(0.01)})},
         {},
         // Board times of the done boards only; MB/s of images received whole only.
         {6,
          2,
          4,
          {{"force-load phase failed on the channel", 2}, {"the fastboot tool failed", 1}, {"stopped", 1}},
          {{"loader (force-load)", 2}, {"dtbo (fastboot)", 1}, {"no image", 1}},
          90,
          120,
          4.9152,
          6 / (61.0 / 60),
          {}}},
        {"one unreadable file among good ones",
         {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)}),
          board("/usb/1-5", 30, 60, OutcomeKind::time_limit, {loader(0, "failed")}, "time limit")},
         {{"20261214130500000_usb_1-9.json", half},
          {"notes.txt", "line 7, shift B"},
          {"20261214130600000_usb_1-9.json.Ab12Cd", half}},
         {2,
          1,
          1,
          {{"time limit exceeded", 1}},
          {{"loader (force-load)", 1}},
          60,
          60,
          4.9152,
          2 / (31.0 / 60),
          {"20261214130500000_usb_1-9.json", "20261214130600000_usb_1-9.json.Ab12Cd", "notes.txt"}}},
        {"empty folder",
         {},
         {},
         {0, 0, 0, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so records of one case cannot be counted in the next.
        test::TempFolder work;
        put(work.path(), c.records);
        for (const auto& [name, content] : c.other_files) {
            std::ofstream(work.path() / name, std::ios::binary) << content;
        }
        // Reading and summarizing are separate steps: the files that could not be read stay in the
        // set, and the summary sees only the good records.
        const RecordSet set = read_record_folder(work.path());
        const YieldSummary summary = summarize(set.records);
        const Expected& e = c.expected;
        EXPECT_EQ(summary.boards, e.boards);
        EXPECT_EQ(summary.done, e.done);
        EXPECT_EQ(summary.failed, e.failed);
        EXPECT_EQ(summary.failed_by_meaning, e.by_meaning);
        EXPECT_EQ(summary.failed_by_step, e.by_step);
        EXPECT_EQ(summary.median_board_seconds, e.median_seconds);
        EXPECT_EQ(summary.slowest_board_seconds, e.slowest_seconds);
        // Has to end the test on a mismatch, because front() on an empty list is undefined. The
        // same holds for the optional rate per hour further down.
        ASSERT_EQ(summary.median_mb_per_s.empty(), !e.loader_mb_per_s.has_value());
        if (e.loader_mb_per_s) {
            // In the mixed case dtbo has a rate too, 300000 bytes in 0.1 s or 3 MB/s, and the
            // loader must still be listed first; the order is therefore not alphabetical.
            EXPECT_EQ(summary.median_mb_per_s.front().first, "loader");
            EXPECT_NEAR(summary.median_mb_per_s.front().second, *e.loader_mb_per_s, 1e-9);
        }
        ASSERT_EQ(summary.boards_per_hour.has_value(), e.boards_per_hour.has_value());
        if (e.boards_per_hour) {
            EXPECT_NEAR(*summary.boards_per_hour, *e.boards_per_hour, 1e-6);
        }
        std::vector<std::string> skipped;
        // The reason's wording is left open; it only has to be there. The names must come in
        // sorted order, and a file counts as skipped whatever its extension, notes.txt included.
        for (const SkippedFile& file : set.skipped) {
            skipped.push_back(file.name);
            EXPECT_FALSE(file.reason.empty());
        }
        EXPECT_EQ(skipped, e.skipped);
    }
}

TEST(YieldReport, PageStandsAloneAndShowsRecordTextsAsText) {
    test::TempFolder work;
    // The results lie one level below the temporary folder, so that a file written next to them
    // would show up in the listing of the parent.
    const fs::path results = work.path() / "results";
    BoardRecord odd = board("/usb/1-5", 7, 5, OutcomeKind::channel_failure, {loader(1, "failed")},
                            "<script>alert(1)</script> & \"frame\" 3");
    odd.slot = 4;
    put(results, {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)}), odd,
                  board("/usb/1-6", 75, 9, OutcomeKind::stopped, {}, "stopped by the user")});
    // Not valid JSON, and its name contains markup, so the list of skipped files is tested for
    // escaping as well.
    std::ofstream(results / "broken <b>.json") << "{";

    const std::vector<std::string> lines = write_yield_report(results);
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"results"}) << "written outside the folder";
    EXPECT_EQ(lines.back(), "report: " + (results / "report.html").string());
    const std::string page = read_text(results / "report.html");

    // These four searches cover the whole page, record texts included: the context's script tag
    // must not appear raw, and nothing may be loaded from elsewhere. The positive searches after
    // them make sure the page is not simply empty.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http://"), std::string::npos);
    EXPECT_EQ(page.find("https://"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;frame&quot; 3"),
              std::string::npos);
    EXPECT_NE(page.find("broken &lt;b&gt;.json"), std::string::npos);
    EXPECT_NE(page.find("/usb/1-5 / slot 4"), std::string::npos);
    EXPECT_NE(page.find("0x4b555600 0x00000100"), std::string::npos);
    // The chart has a bar for each hour with boards: 13:00 (done and failed stacked) and 14:00.
    EXPECT_NE(page.find("2026-12-14 13:00 done: 1"), std::string::npos);
    EXPECT_NE(page.find("2026-12-14 13:00 force-load phase failed on the channel: 1"), std::string::npos);
    // Minute 75 is 14:15, so this board belongs to the second hour, while minutes 0 and 7 share
    // the first.
    EXPECT_NE(page.find("2026-12-14 14:00 stopped: 1"), std::string::npos);

    // A second report over the same folder passes its own page over.
    const std::vector<std::string> again = write_yield_report(results);
    // The folder now holds report.html as well, but the count stays at 1, for the broken file
    // alone. A count of 2 would mean that the report had tried to read its own page as a record.
    EXPECT_NE(std::find(again.begin(), again.end(), "skipped 1 file(s):"), again.end());
}

// The report over `folder`: the terminal's lines and the page.
struct Report {
    std::vector<std::string> lines;
    std::string page;

    // Compares whole lines, leading spaces included, so "  loader: 3.69" does not match the same
    // text without its indent.
    bool has_line(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

Report report_of(const fs::path& folder) {
    Report report;
    // The order matters: the call writes report.html into the folder, and only then is there a
    // page to read.
    report.lines = write_yield_report(folder);
    report.page = read_text(folder / "report.html");
    return report;
}

// The JSON of a record with one value changed by `edit`.
std::string edited_json(const BoardRecord& record, const std::function<void(QJsonObject&)>& edit) {
    // Starts from the output of the real writer, so the record is complete and valid except for
    // the one value that the edit changes.
    QJsonObject root = QJsonDocument::fromJson(engine::record_json(record)).object();
    edit(root);
    return QJsonDocument(root).toJson().toStdString();
}

// A record whose numbers are not whole where they must be, or whose image has no result, is not a board the
// report can count: it is skipped and named, on the terminal and on the page, and counted nowhere.
TEST(YieldReport, ARecordWithAValueOfAnotherKindIsSkippedAndNamed) {
    // Makes an edit for the first image of a record, which must therefore have one. The inner
    // function runs long after this call has returned, so it keeps its own copy of the value
    // instead of the reference.
    const auto set_in_image = [](const char* key, const QJsonValue& value) {
        return [key, value](QJsonObject& root) {
            QJsonArray images = root.value(QStringLiteral("images")).toArray();
            QJsonObject first = images.first().toObject();
            // An undefined value is used here as the sign to remove the key, which is how the case
            // without a result is made.
            if (value.isUndefined()) {
                first.remove(QLatin1String(key));
            } else {
                first.insert(QLatin1String(key), value);
            }
            // Qt's toArray() and toObject() return copies, so the changed image must go back into
            // the array and the array back into the root, or the edit would be lost.
            images.replace(0, first);
            root.insert(QStringLiteral("images"), images);
        };
    };
    struct Case {
        const char* what;
        std::function<void(QJsonObject&)> edit;
    };
    // A value of 4.5 would turn into 4 if it were simply converted to a whole number, and the
    // record would then count as a good one. Each case breaks a single field, so a failure points
    // to that field.
    const std::vector<Case> cases = {
        {"a fractional slot", [](QJsonObject& root) { root.insert(QStringLiteral("slot"), 4.5); }},
        {"a fractional image size", set_in_image("size", 4.5)},
        {"a fractional status",
         [](QJsonObject& root) {
             QJsonObject outcome = root.value(QStringLiteral("outcome")).toObject();
             outcome.insert(QStringLiteral("status"), 4.5);
             root.insert(QStringLiteral("outcome"), outcome);
         }},
        {"an image without a result", set_in_image("result", QJsonValue(QJsonValue::Undefined))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder work;
        put(work.path(), {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)})});
        const std::string odd_name = "20261214131000000_usb_1-5.json";
        // The record describes a failed board. Were it counted, the totals would read 2 boards and
        // 1 failed, so the expected "failed: 0" shows that skipping is not treated as a failure.
        std::ofstream(work.path() / odd_name, std::ios::binary) << edited_json(
            board("/usb/1-5", 10, 8, OutcomeKind::channel_failure, {loader(1, "failed")}, "frame 3"), c.edit);

        const Report report = report_of(work.path());
        EXPECT_TRUE(report.has_line("boards: 1  done: 1  failed: 0")) << report.page;
        EXPECT_TRUE(report.has_line("skipped 1 file(s):")) << report.page;
        // Looks for a line that starts with two spaces, the file name and a colon. The reason
        // after it may have any wording.
        EXPECT_TRUE(std::any_of(report.lines.begin(), report.lines.end(), [&](const std::string& line) {
            return line.rfind("  " + odd_name + ": ", 0) == 0;
        })) << "the skipped record is not named with its reason";
        EXPECT_NE(report.page.find("boards: 1  done: 1  failed: 0"), std::string::npos) << report.page;
        EXPECT_NE(report.page.find(odd_name), std::string::npos)
            << "the page does not name the skipped record\n"
            << report.page;
    }
}

// What the summary takes from the images: the median rate only of images received whole in a measurable
// time, and a failed board's step is its image that failed.
TEST(YieldReport, RatesAndFailedStepsComeFromTheImagesThatSayThem) {
    // An image that was not there to send: no size, no time, and a result that is neither "ok" nor
    // "failed". It must not be taken for the step at which a board failed.
    const ImageRecord ddr_missing{"ddr_param", "force-load", 0, 0, "missing"};
    struct Case {
        const char* what;
        std::vector<BoardRecord> records;
        std::vector<std::string> present;  // summary lines that must be there
        std::vector<std::string> absent;   // and lines that must not
    };
    // The absent lines are what a wrong rule would print. If the image timed at 0 s counted as a
    // rate of 0, the median of 0, 2.4576 and 4.9152 would be 2.46; without it the median is
    // 3.6864, shown as 3.69. If the missing image counted as the failed step, ddr_param would be
    // listed with 1 or 2 boards. A board with no failed image at all goes under "no image".
    const std::vector<Case> cases = {
        {"an image timed at 0 s is no rate",
         {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)}),
          board("/usb/1-5", 1, 60, OutcomeKind::done, {loader(0)}),
          board("/usb/1-6", 2, 60, OutcomeKind::done, {loader(0.04)})},
         // 4.9152 and 2.4576 MB/s: the median of the two.
         {"median MB/s by image:", "  loader: 3.69"},
         {"  loader: 2.46", "  loader: 0.00"}},
        {"only images timed at 0 s give no rate",
         {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0)}),
          board("/usb/1-5", 1, 60, OutcomeKind::done, {loader(0)})},
         {"boards: 2  done: 2  failed: 0"},
         {"median MB/s by image:", "  loader: 0.00"}},
        {"the failed image, not an earlier missing one",
         {board("/usb/1-4", 0, 5, OutcomeKind::channel_failure, {ddr_missing, loader(1, "failed")},
                "frame 3"),
          board("/usb/1-5", 1, 5, OutcomeKind::fastboot_failure, {ddr_missing, loader(0.02), dtbo("failed")},
                "dtbo")},
         {"failed by step:", "  loader (force-load): 1", "  dtbo (fastboot): 1"},
         {"  ddr_param (force-load): 1", "  ddr_param (force-load): 2"}},
        {"a board that failed outside any image",
         {board("/usb/1-4", 0, 5, OutcomeKind::time_limit, {ddr_missing, loader(0.02)}, "time limit")},
         {"failed by step:", "  no image: 1"},
         {"  ddr_param (force-load): 1", "  loader (force-load): 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder work;
        put(work.path(), c.records);
        const Report report = report_of(work.path());
        for (const std::string& line : c.present) {
            EXPECT_TRUE(report.has_line(line)) << "missing: " << line << "\n" << report.page;
            // The line break is part of the search, so that a count of 1 does not match the
            // beginning of 10 or 12. The lines in this table hold no characters that the page
            // would escape.
            EXPECT_NE(report.page.find(line + "\n"), std::string::npos) << "not on the page: " << line;
        }
        for (const std::string& line : c.absent) {
            EXPECT_FALSE(report.has_line(line)) << "there: " << line << "\n" << report.page;
            EXPECT_EQ(report.page.find(line + "\n"), std::string::npos) << "on the page: " << line;
        }
    }
}

// Whatever a record or the folder's path holds is text on the page: `<`, `&` and `"` never become markup.
TEST(YieldReport, TheFolderPathAndRecordTextsAreEscapedOnThePage) {
    // Holds the characters that matter in HTML and no slash, because one case uses it as the name
    // of a single folder.
    const std::string odd = "line <7> & \"B\"";
    const std::string escaped = "line &lt;7&gt; &amp; &quot;B&quot;";
    struct Case {
        const char* what;
        std::function<void(BoardRecord&)> place;  // puts `odd` into the failed board's record
        bool in_folder_name;
    };
    // The edits keep a reference to the text above, so it has to outlive this table. The first
    // case leaves the record alone and puts the text into the folder's name instead.
    const std::vector<Case> cases = {
        {"the results folder's path", [](BoardRecord&) {}, true},
        {"the outcome's context", [&](BoardRecord& record) { record.outcome.context = odd; }, false},
        {"the port", [&](BoardRecord& record) { record.port = "/dev/" + odd; }, false},
        {"the log's path", [&](BoardRecord& record) { record.log_path = "/srv/" + odd + ".log"; }, false},
        {"the failed image's name", [&](BoardRecord& record) { record.images[0].name = odd; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder work;
        const fs::path folder = work.path() / (c.in_folder_name ? odd : std::string("results"));
        BoardRecord failed =
            board("/usb/1-5", 7, 5, OutcomeKind::channel_failure, {loader(1, "failed")}, "x");
        c.place(failed);
        // The file name is made from the port by file_safe_port, so the case with slashes and
        // quotes in the port still yields one file in this folder, while the record keeps the port
        // as given.
        put(folder, {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)}), failed});
        const Report report = report_of(folder);
        // One escaped copy is enough for this check, but the page may show the text more than
        // once. The two searches after it therefore make sure that no raw copy stands anywhere
        // else.
        EXPECT_NE(report.page.find(escaped), std::string::npos) << report.page;
        EXPECT_EQ(report.page.find("<7>"), std::string::npos) << report.page;
        EXPECT_EQ(report.page.find("& \""), std::string::npos) << report.page;
    }
}

TEST(YieldReport, TheCommandReadsItsFolderAndWritesNothingElse) {
    test::TempFolder work;
    const fs::path results = work.path() / "results";
    put(results, {board("/usb/1-4", 0, 60, OutcomeKind::done, {loader(0.02)})});
    // The folder is given once as a separate argument and once after an equals sign further down,
    // so both spellings are covered.
    EXPECT_EQ(KuvCli({"kuv", "--report", results.string()}).run(), 0);
    EXPECT_TRUE(fs::exists(results / "report.html"));

    // A folder that is not there: status 1, and it is not created.
    EXPECT_EQ(KuvCli({"kuv", "--report=" + (work.path() / "absent").string()}).run(), 1);
    // Checked after both runs: the first wrote nothing beside its results folder, and the second
    // did not create the folder it failed to find.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"results"});
}

}  // namespace
}  // namespace kuv::cli
