// The board result record both front ends write, read back as the yield report reads it, and the station's
// tally.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/board_record.h"
#include "engine/board_tally.h"
#include "support/temp_folder.h"

namespace kuv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the optional fields too and mixes the cases a reader must tell apart, so a member lost in
// writing or reading shows up in expect_same. The refusal cases start from this record as well, so
// it has to stay one that parse_record accepts.
BoardRecord full_record() {
    BoardRecord record;
    record.port = "/usb/1-2.4";
    record.slot = 3;
    record.usb_location = _extract_usb_info("/usb/1-2.4");
    // The place of each word counts: the zeros in the middle must survive, and 0xdeadbeef is above
    // the largest signed 32-bit value, so a narrowing read would change it.
    record.die_id = {0x1, 0xdeadbeef, 0, 0, 0, 0x105};
    record.ufs = UfsIdentity{"SAMSUNG", "KLUDG4UHDC-B0E1", "0500"};
    record.fastboot_serial = "tcp:127.0.0.1:5555";
    // One image for each way of ending: "ok" with a size and a hash, "missing" with a path but
    // nothing read, "failed" with neither path nor hash. The hashes are 64 hexadecimal digits
    // because parse_record refuses a text such as "abc" there.
    record.images = {{"ddr_param", "force-load", 4624, 0.04, "ok", "/srv/fw/ddr.bin", std::string(64, 'a')},
                     {"loader", "force-load", 0, 0, "missing", "/srv/fw/loader.img", ""},
                     {"boot", "fastboot", 1048576, 0.5, "ok", "/srv/fw/boot.img", std::string(64, '0')},
                     {"dtbo", "fastboot", 300, 0.1, "failed", "", ""}};
    record.outcome = Outcome{OutcomeKind::fastboot_failure, "fastboot entry dtbo ended with status 1"};
    record.started = "2026-12-14T13:25:55.251+01:00";
    // Agrees with the duration below: from 13:25:55.251 to 13:26:07.751 is 12.5 s.
    record.ended = "2026-12-14T13:26:07.751+01:00";
    record.seconds = 12.5;
    record.log_path = "/srv/line/runLogs/run_log_cli_20261214132555_usb1-2.4.log";
    // The quotation marks have to be escaped in the JSON text and come back unchanged.
    record.station = "line 7, station \"B\"";
    record.kuv_version = "6.2.0";
    record.fastboot_version = "fastboot version 29.0.6-debian";
    record.configuration =
        ConfigurationRecord{"/srv/fw/kuv_all.xml", "0123456789abcdef" + std::string(48, 'f')};
    return record;
}

// Compares member by member, so a failure names the field that differs. A failed ASSERT leaves
// this function only; the calling test goes on with its next record. A new member of BoardRecord
// needs a line here, or its loss goes unnoticed.
void expect_same(const BoardRecord& read, const BoardRecord& written) {
    EXPECT_EQ(read.port, written.port);
    EXPECT_EQ(read.slot, written.slot);
    EXPECT_EQ(read.usb_location, written.usb_location);
    EXPECT_EQ(read.die_id, written.die_id);
    // Must end the comparison on a mismatch: the block below tests read.ufs alone and then
    // dereferences both sides.
    ASSERT_EQ(read.ufs.has_value(), written.ufs.has_value());
    if (read.ufs) {
        EXPECT_EQ(read.ufs->vendor, written.ufs->vendor);
        EXPECT_EQ(read.ufs->model, written.ufs->model);
        EXPECT_EQ(read.ufs->version, written.ufs->version);
    }
    EXPECT_EQ(read.fastboot_serial, written.fastboot_serial);
    // Guards the loop, which indexes written.images by the size of read.images.
    ASSERT_EQ(read.images.size(), written.images.size());
    for (std::size_t i = 0; i < read.images.size(); ++i) {
        EXPECT_EQ(read.images[i].name, written.images[i].name);
        EXPECT_EQ(read.images[i].phase, written.images[i].phase);
        EXPECT_EQ(read.images[i].size, written.images[i].size);
        // Seconds pass through decimal text and values such as 0.04 have no exact binary form, so
        // a few units in the last place are tolerated.
        EXPECT_DOUBLE_EQ(read.images[i].seconds, written.images[i].seconds);
        EXPECT_EQ(read.images[i].result, written.images[i].result);
        EXPECT_EQ(read.images[i].path, written.images[i].path);
        EXPECT_EQ(read.images[i].sha256, written.images[i].sha256);
    }
    EXPECT_EQ(read.outcome.kind, written.outcome.kind);
    EXPECT_EQ(read.outcome.context, written.outcome.context);
    EXPECT_EQ(read.started, written.started);
    EXPECT_DOUBLE_EQ(read.seconds, written.seconds);
    EXPECT_EQ(read.log_path, written.log_path);
    EXPECT_EQ(read.ended, written.ended);
    EXPECT_EQ(read.station, written.station);
    EXPECT_EQ(read.kuv_version, written.kuv_version);
    EXPECT_EQ(read.fastboot_version, written.fastboot_version);
    ASSERT_EQ(read.configuration.has_value(), written.configuration.has_value());
    if (read.configuration) {
        EXPECT_EQ(read.configuration->path, written.configuration->path);
        EXPECT_EQ(read.configuration->sha256, written.configuration->sha256);
    }
}

TEST(BoardRecord, ReadsBackWhatItWrote) {
    // Sets three members and leaves the rest at their defaults, so unset optionals, an empty image
    // list and an empty end time make the round trip too. Its start time has no UTC offset, which
    // must be accepted as well.
    BoardRecord bare;  // a board that failed before anything was known of it
    bare.port = "/usb/1-4";
    bare.outcome = Outcome{OutcomeKind::configuration_error, "kuv_all.xml: no such file"};
    bare.started = "2026-12-14T13:25:55.000";
    for (const BoardRecord& record : {full_record(), bare}) {
        SCOPED_TRACE(record.port);
        expect_same(parse_record(record_json(record)), record);
    }
}

// A record of the version before stations, hashes and UTC offsets reads with those fields empty.
TEST(BoardRecord, AnOlderRecordReadsWithTheNewFieldsEmpty) {
    const BoardRecord read = parse_record(QByteArrayLiteral(R"({
        "port": "/usb/1-4", "slot": null, "usb_location": {"bus": 1, "port_path": "4"},
        "die_id": ["0x4b555600", "0x20240601"], "ufs": null, "fastboot_serial": "tcp:127.0.0.1:37867",
        "images": [{"name": "loader", "phase": "force-load", "size": 98304, "seconds": 0.0204,
                    "mb_per_s": 4.8094, "result": "ok"}],
        "outcome": {"status": 0, "meaning": "done", "context": ""},
        "started": "2026-12-14T13:25:55.979", "seconds": 2.556, "log": "/home/me/line/run.log"})"));
    // The time comes back as written, without an offset being added from the reading machine's
    // time zone.
    EXPECT_EQ(read.started, "2026-12-14T13:25:55.979");
    EXPECT_EQ(read.ended, "");
    EXPECT_EQ(read.station, "");
    EXPECT_EQ(read.kuv_version, "");
    EXPECT_EQ(read.fastboot_version, "");
    EXPECT_FALSE(read.configuration.has_value());
    // Fatal, because the next two lines index the first image.
    ASSERT_EQ(read.images.size(), 1U);
    EXPECT_EQ(read.images[0].path, "");
    EXPECT_EQ(read.images[0].sha256, "");
    // Written again, it keeps its form: nothing is made up for what it did not say.
    const QJsonObject again = QJsonDocument::fromJson(record_json(read)).object();
    // isNull() is false for a key that is absent, so this asks for the key to be written with the
    // value null, not left out.
    EXPECT_TRUE(again.value(QStringLiteral("station")).isNull());
    EXPECT_TRUE(again.value(QStringLiteral("configuration")).isNull());
}

TEST(BoardRecord, TimesCarryTheirUtcOffset) {
    const QDateTime now = QDateTime::fromString(QString::fromStdString(iso_time_now()), Qt::ISODateWithMs);
    ASSERT_TRUE(now.isValid());
    // Qt reads an ISO time without an offset as local time, so any other time specification shows
    // that the text carried an offset or a Z.
    EXPECT_NE(now.timeSpec(), Qt::LocalTime) << iso_time_now();
    // msecsTo compares instants, whatever the zones. An offset wrong by one hour would give
    // 3600000 ms and fail, while a slow machine has a minute to spare.
    EXPECT_LE(std::abs(now.msecsTo(QDateTime::currentDateTimeUtc())), 60000);
}

// The kinds are listed by hand, so a new OutcomeKind is checked here once it is added to the loop.
// Two kinds sharing a status could not be told apart when a record is read back.
TEST(BoardRecord, EveryOutcomeHasItsOwnStatusAndMeaningAndReadsBackAsItself) {
    std::vector<int> statuses;
    for (const OutcomeKind kind :
         {OutcomeKind::done, OutcomeKind::configuration_error, OutcomeKind::channel_failure,
          OutcomeKind::time_limit, OutcomeKind::stopped, OutcomeKind::fastboot_failure}) {
        BoardRecord record = full_record();
        record.outcome.kind = kind;
        const QJsonObject outcome =
            QJsonDocument::fromJson(record_json(record)).object().value(QStringLiteral("outcome")).toObject();
        const int status = outcome.value(QStringLiteral("status")).toInt();
        EXPECT_EQ(status, record_status(kind));
        EXPECT_NE(outcome.value(QStringLiteral("meaning")).toString(), QStringLiteral("unknown"));
        EXPECT_EQ(parse_record(record_json(record)).outcome.kind, kind);
        // Counted before this status is stored, so a kind does not collide with itself; if an
        // earlier kind had the same number the count would be 1.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), status), 0) << status;
        statuses.push_back(status);
    }
}

TEST(BoardRecord, RefusesWhatIsNotARecordAndSaysWhy) {
    // An unknown key must not make a record unreadable, in contrast to an unknown status in the
    // cases below.
    QJsonObject newer = QJsonDocument::fromJson(record_json(full_record())).object();
    newer.insert(QStringLiteral("station_id"), QStringLiteral("line 7"));  // a later version's key
    EXPECT_EQ(parse_record(QJsonDocument(newer).toJson()).port, "/usb/1-2.4");

    // Both helpers begin with a valid record and change one key, so the reason reported can be
    // traced to that key. insert() in the second replaces the value already there.
    const auto without = [](const char* key) {
        QJsonObject root = QJsonDocument::fromJson(record_json(full_record())).object();
        root.remove(QLatin1String(key));
        return QJsonDocument(root).toJson();
    };
    const auto with = [](const char* key, const QJsonValue& value) {
        QJsonObject root = QJsonDocument::fromJson(record_json(full_record())).object();
        root.insert(QLatin1String(key), value);
        return QJsonDocument(root).toJson();
    };
    // Half of the text stops before the closing brace of the outer object, as a write broken off
    // midway would.
    const QByteArray whole = record_json(full_record());
    struct Case {
        const char* what;
        QByteArray json;
        std::string reason;
    };
    // Reasons are matched as parts of the message. The two 1e308 cases are finite numbers without
    // a fraction, so looking for a fraction alone would let them through; converting them to an
    // integer type is undefined, hence the range has to be checked first. Status 9 is different: a
    // whole number that stands for no outcome.
    const std::vector<Case> cases = {
        {"half written", whole.left(whole.size() / 2), "not JSON"},
        {"empty", QByteArray(), "not JSON"},
        {"a list", QByteArrayLiteral("[1, 2]"), "not a JSON object"},
        {"foreign JSON", QByteArrayLiteral(R"({"name": "kuv", "version": "6.2.0"})"), "port is missing"},
        {"no outcome", without("outcome"), "outcome is missing"},
        {"images not a list", with("images", QStringLiteral("boot")), "images is not an array"},
        {"status of a newer version", with("outcome", QJsonObject{{QStringLiteral("status"), 9}}),
         "outcome.status 9 is not known"},
        {"start not a time", with("started", QStringLiteral("yesterday")), "started is not a time"},
        {"slot not a number", with("slot", QStringLiteral("4")), "slot is not a whole number"},
        {"size beyond any integer",
         with("images", QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("boot")},
                                               {QStringLiteral("size"), 1e308},
                                               {QStringLiteral("seconds"), 1},
                                               {QStringLiteral("result"), QStringLiteral("ok")}}}),
         "images.size is not a whole number"},
        {"status beyond any integer", with("outcome", QJsonObject{{QStringLiteral("status"), -1e308}}),
         "outcome.status is not a whole number"},
        {"die id not hexadecimal", with("die_id", QJsonArray{QStringLiteral("0xzz")}), "die_id"},
        {"end not a time", with("ended", QStringLiteral("later")), "ended is not a time"},
        {"station not a text", with("station", 7), "station is not a text"},
        {"configuration not an object", with("configuration", QStringLiteral("kuv_all.xml")),
         "configuration is not an object"},
        {"configuration without its path", with("configuration", QJsonObject{}),
         "configuration.path is missing"},
        {"image hash not a SHA-256",
         with("images", QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("boot")},
                                               {QStringLiteral("size"), 1},
                                               {QStringLiteral("seconds"), 1},
                                               {QStringLiteral("result"), QStringLiteral("ok")},
                                               {QStringLiteral("sha256"), QStringLiteral("abc")}}}),
         "images.sha256 is not a SHA-256"},
    };
    // Uses try and catch instead of EXPECT_THROW because the message is checked too. An exception
    // of another type is not caught here and ends the test as a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_record(c.json);
            ADD_FAILURE() << "read as a record";
        } catch (const RecordFormatError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

TEST(BoardRecord, WritesOneWholeFilePerBoardIntoItsFolder) {
    test::TempFolder work;
    const fs::path folder = work.path() / "runLogs" / "results";  // created on the way
    BoardRecord first = full_record();
    BoardRecord second = full_record();
    // The two records share their start and end times, so those cannot be what keeps the file
    // names apart.
    second.port = "COM12";
    const fs::path a = write_record(folder, first);
    const fs::path b = write_record(folder, second);
    EXPECT_NE(a, b);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    EXPECT_EQ(files.size(), 2U) << "a temporary file was left behind";
    // The slashes of "/usb/1-2.4" would split the path, so the name carries the port as
    // "_usb_1-2.4".
    EXPECT_NE(a.filename().string().find("_usb_1-2.4.json"), std::string::npos) << a;
    std::ifstream in(b, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Reading the port back from the second file shows that each call wrote its own record.
    EXPECT_EQ(parse_record(QByteArray::fromStdString(text)).port, "COM12");

    // The unnamed stream closes at the end of this statement, so the file exists before the next
    // call. No folder can be created below a plain file, and that must surface as an IoError.
    std::ofstream(work.path() / "plain") << "a file where the folder should be";
    EXPECT_THROW(write_record(work.path() / "plain" / "results", first), IoError);
}

TEST(BoardTally, CountsBoardsByResultAndTheLastHour) {
    BoardTally tally;
    const BoardTally::Clock::time_point start{};
    // Times are handed in, so no test waits. The 2 h offset keeps the earliest time minus one hour
    // after the clock's epoch.
    const auto at = [start](std::chrono::minutes minutes) { return start + 2h + minutes; };
    for (int board = 0; board < 6; ++board) {
        tally.started();
    }
    tally.ended(Outcome{}, at(0min));  // more than an hour before the last look
    tally.ended(Outcome{OutcomeKind::channel_failure, "serial phase failed"}, at(10min));
    tally.ended(Outcome{}, at(30min));
    tally.ended(Outcome{OutcomeKind::stopped, "ctrl+c"}, at(50min));
    tally.ended(Outcome{OutcomeKind::channel_failure, "serial phase failed"}, at(59min));

    // Of six boards started, five ended: two done, two channel failures and one stopped. A stopped
    // board counts as failed, and one is still running.
    EXPECT_EQ(tally.done(), 2U);
    EXPECT_EQ(tally.failed(), 3U);
    EXPECT_EQ(tally.running(), 1U);
    // Keyed by record status: two channel failures under 3, the stopped board under 5. Boards that
    // are done get no entry.
    EXPECT_EQ(tally.failed_by_status(), (std::map<int, std::size_t>{{3, 2}, {5, 1}}));
    EXPECT_EQ(tally.ended_in_last_hour(at(60min)), 4U);  // the board ended at exactly an hour before is out
    EXPECT_EQ(tally.ended_in_last_hour(at(69min)), 4U);
    // At 70 min the board that ended at 10 min is exactly an hour old and drops out, leaving those
    // of 30, 50 and 59; a minute earlier it still counted.
    EXPECT_EQ(tally.ended_in_last_hour(at(70min)), 3U);
    EXPECT_EQ(tally.ended_in_last_hour(at(3h)), 0U);

    // Ends the sixth board, bringing the running count to 0. The next end has no start to match,
    // so the count must stay at 0 and not go below, yet the board still adds to done: 2 + 2 = 4.
    tally.ended(Outcome{}, at(61min));
    tally.ended(Outcome{}, at(62min));  // a board ended without a start it was told of
    EXPECT_EQ(tally.running(), 0U);
    EXPECT_EQ(tally.done(), 4U);
}

}  // namespace
}  // namespace kuv::engine
