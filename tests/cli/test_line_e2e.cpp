// The line mode end to end: the real build/kuv --line process against boards that the simulator plugs into
// emulated USB ports one after another while the mode runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kuv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// A file that cannot be opened reads as an empty string, and sha256_of then gives the hash of no
// bytes instead of an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lower-case hex, so the result can be compared as text with the hashes in a record.
std::string sha256_of(const fs::path& path) {
    return QCryptographicHash::hash(QByteArray::fromStdString(read_text(path)), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The image named `name` of a record.
QJsonObject image_named(const QJsonObject& record, const char* name) {
    // The first match counts. Without one the result is an empty object, whose values read as
    // empty strings, so a later comparison with a hash fails instead of crashing.
    for (const QJsonValue& image : record.value(QStringLiteral("images")).toArray()) {
        if (image.toObject().value(QStringLiteral("name")).toString() == QLatin1String(name)) {
            return image.toObject();
        }
    }
    return {};
}

// ---- a small JSON schema: required keys and their types ------------------------------------------------

enum class Kind { string, number, array, object, string_or_null, object_or_null };

struct Field {
    const char* key;
    Kind kind;
};

// A missing key gives an undefined value, which Qt does not count as null. Even the two kinds that
// allow null therefore reject it.
bool has_kind(const QJsonValue& value, Kind kind) {
    switch (kind) {
        case Kind::string:
            return value.isString();
        case Kind::number:
            return value.isDouble();
        case Kind::array:
            return value.isArray();
        case Kind::object:
            return value.isObject();
        case Kind::string_or_null:
            return value.isString() || value.isNull();
        case Kind::object_or_null:
            return value.isObject() || value.isNull();
    }
    return false;
}

// Every key missing or of the wrong type, as "where.key".
void check_fields(const QJsonObject& object, const std::vector<Field>& fields, const std::string& where,
                  std::vector<std::string>& faults) {
    // Faults are added in the order of the fields. Keys beyond the list are not reported, so a
    // record may carry more than the schema asks for.
    for (const Field& field : fields) {
        const QJsonValue value = object.value(QLatin1String(field.key));
        if (!object.contains(QLatin1String(field.key)) || !has_kind(value, field.kind)) {
            faults.push_back(where + field.key);
        }
    }
}

// Checks the top level first and then the nested parts, adding to one list; an empty list means a
// valid record. If outcome is missing, toObject() gives an empty object and its three keys are
// reported besides "outcome" itself.
std::vector<std::string> schema_faults(const QJsonObject& record) {
    std::vector<std::string> faults;
    check_fields(record,
                 {{"port", Kind::string},
                  {"usb_location", Kind::object_or_null},
                  {"die_id", Kind::array},
                  {"ufs", Kind::object_or_null},
                  {"fastboot_serial", Kind::string_or_null},
                  {"images", Kind::array},
                  {"outcome", Kind::object},
                  {"started", Kind::string},
                  {"ended", Kind::string},
                  {"seconds", Kind::number},
                  {"log", Kind::string},
                  {"station", Kind::string},
                  {"kuv_version", Kind::string},
                  {"fastboot_version", Kind::string},
                  {"configuration", Kind::object}},
                 "", faults);
    check_fields(record.value(QStringLiteral("outcome")).toObject(),
                 {{"status", Kind::number}, {"meaning", Kind::string}, {"context", Kind::string}}, "outcome.",
                 faults);
    // null is allowed here, so the inner keys are looked at only if there is an object; the same
    // goes for ufs below.
    if (record.value(QStringLiteral("usb_location")).isObject()) {
        check_fields(record.value(QStringLiteral("usb_location")).toObject(),
                     {{"bus", Kind::number}, {"port_path", Kind::string}}, "usb_location.", faults);
    }
    if (record.value(QStringLiteral("ufs")).isObject()) {
        check_fields(record.value(QStringLiteral("ufs")).toObject(),
                     {{"vendor", Kind::string}, {"model", Kind::string}, {"version", Kind::string}}, "ufs.",
                     faults);
    }
    for (const QJsonValue& word : record.value(QStringLiteral("die_id")).toArray()) {
        if (!word.isString()) {
            faults.push_back("die_id[]");
        }
    }
    // The fault text does not carry the image's index, so two images with the same fault give the
    // same text twice.
    for (const QJsonValue& image : record.value(QStringLiteral("images")).toArray()) {
        check_fields(image.toObject(),
                     {{"name", Kind::string},
                      {"phase", Kind::string},
                      {"size", Kind::number},
                      {"seconds", Kind::number},
                      {"mb_per_s", Kind::number},
                      {"result", Kind::string},
                      {"path", Kind::string_or_null},
                      {"sha256", Kind::string_or_null}},
                     "images[].", faults);
    }
    return faults;
}

TEST(LineSchema, FindsMissingAndMistypedKeys) {
    const auto record = QJsonDocument::fromJson(R"({"port": "/usb/1-4", "usb_location": null, "die_id": [1],
        "ufs": {"vendor": "V", "model": "M"}, "fastboot_serial": null, "images": [{"name": "a", "phase": "x",
        "size": "12", "seconds": 1, "mb_per_s": 1, "result": "ok"}], "outcome": {"status": 0, "meaning": "done",
        "context": ""}, "started": "t", "ended": "t", "seconds": 1, "station": "s", "kuv_version": "v",
        "fastboot_version": "f", "configuration": {}})")
                            .object();
    // The order follows the checks: "log" is missing at the top level, outcome is complete and the
    // null usb_location is passed over. Then ufs lacks its version, the die id word is a number,
    // and the image has its size as the string "12" and neither path nor sha256.
    EXPECT_EQ(schema_faults(record),
              (std::vector<std::string>{"log", "ufs.version", "die_id[]", "images[].size", "images[].path",
                                        "images[].sha256"}));
}

// ---- the line end to end -------------------------------------------------------------------------------

// Board n hangs at /usb/1-(4 + n), the simulator's default ports.
std::string port_of(int board) {
    // Board 0 is at /usb/1-4 and board 8 at /usb/1-12.
    return "/usb/1-" + std::to_string(4 + board);
}

// Boards are numbered 0 to 8. The four named below fail, which leaves five done; the totals
// expected at the end rest on these numbers.
constexpr int kBoards = 9;
// Smaller than kBoards, so that some boards have to wait for a session and the limit is really
// reached.
constexpr int kMaxBoards = 3;
constexpr int kNakStorm = 2;      // every data frame refused
constexpr int kUnplugged = 4;     // pulled in the middle of the loader
constexpr int kFlashRefused = 6;  // the bootloader refuses the dtbo partition
constexpr int kSilent = 8;        // the ninth board: plugged last, never answers, ended by Ctrl+C

// A scenario for every board: the example board, quick to boot, plugged one after another once kuv has
// taken its baseline, with the faults above scripted per board.
std::string line_scenario(const fs::path& example) {
    QJsonObject scenario = QJsonDocument::fromJson(QByteArray::fromStdString(read_text(example))).object();
    scenario.insert(QStringLiteral("boot_delay_ms"), 50);
    // The eight gaps of 250 ms put the nine plugs within 2 s of each other, so boards come in
    // while earlier ones are still being served.
    scenario.insert(QStringLiteral("plug_delay_ms"), 2500);
    scenario.insert(QStringLiteral("plug_interval_ms"), 250);
    // The first rule meets each data frame of its board, the second just the third data frame of
    // image 7, the loader. The last names no frame type, so its board stays silent from the start.
    scenario.insert(QStringLiteral("faults"),
                    QJsonArray{QJsonObject{{QStringLiteral("device"), kNakStorm},
                                           {QStringLiteral("type"), QStringLiteral("DL_DATA")},
                                           {QStringLiteral("every"), true},
                                           {QStringLiteral("action"), QStringLiteral("nak")},
                                           {QStringLiteral("reason"), QStringLiteral("error crc")}},
                               QJsonObject{{QStringLiteral("device"), kUnplugged},
                                           {QStringLiteral("type"), QStringLiteral("DL_DATA")},
                                           {QStringLiteral("image_id"), 7},
                                           {QStringLiteral("nth"), 3},
                                           {QStringLiteral("action"), QStringLiteral("unplug")}},
                               QJsonObject{{QStringLiteral("device"), kSilent},
                                           {QStringLiteral("every"), true},
                                           {QStringLiteral("action"), QStringLiteral("silent")}}});
    // toObject() returns a copy, so the changed object has to be inserted back. Starting from the
    // example's own object keeps its other settings. fail_devices limits the dtbo refusal to one
    // board; the others take that partition.
    QJsonObject fastboot = scenario.value(QStringLiteral("fastboot")).toObject();
    fastboot.insert(QStringLiteral("fail_partitions"), QJsonArray{QStringLiteral("dtbo")});
    fastboot.insert(QStringLiteral("fail_devices"), QJsonArray{kFlashRefused});
    scenario.insert(QStringLiteral("fastboot"), fastboot);
    return QJsonDocument(scenario).toJson().toStdString();
}

// Holds the two processes and kuv's output as whole lines. A test starts the simulator, then kuv
// against it, follows the lines until a condition holds, and reads the records once kuv has ended.
class LineTest : public ::testing::Test {
  protected:
    // Also runs after a failed ASSERT, when either process may still be alive. The wait is
    // bounded, so a process that does not go cannot hang the test run.
    void TearDown() override {
        for (QProcess* process : {&kuv_, &simulator_}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Reads kuv's output until `done` holds for its lines, bounded.
    bool read_until(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before any waiting, so lines that have already arrived are
        // enough. The short wait may pass without output; that is normal and its result is not
        // looked at.
        while (!done(lines_) && std::chrono::steady_clock::now() < deadline) {
            kuv_.waitForReadyRead(100);
            take_output();
        }
        // Asked once more, because the last read before the deadline may have brought the line
        // that was missing.
        return done(lines_);
    }

    // A read can end in the middle of a line. The rest stays in pending_ until its newline comes:
    // "ab\ncd" followed by "e\n" gives the lines "ab" and "cde".
    void take_output() {
        pending_ += kuv_.readAllStandardOutput().toStdString();
        for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }

    // kuv's lines for one board, without the port and time columns.
    std::vector<std::string> board_lines(const std::string& port) const {
        // Lines without the port and time columns, such as the closing summary, do not match and
        // are left out. "/usb/1-4  04:00:00.000  start  log x" becomes "start  log x".
        std::vector<std::string> texts;
        const QRegularExpression form(QStringLiteral("^(\\S+) +\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (.*)$"));
        for (const std::string& line : lines_) {
            const auto match = form.match(q(line));
            if (match.hasMatch() && match.captured(1).toStdString() == port) {
                texts.push_back(match.captured(2).toStdString());
            }
        }
        return texts;
    }

    // Accepts the text at the start of a line or after two blanks, so it works both on whole
    // lines, where port and time come first, and on the shortened ones from board_lines.
    static std::size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.rfind(start, 0) == 0 || line.find("  " + start) != std::string::npos;
            }));
    }

    // The records kuv wrote, by port.
    std::map<std::string, QJsonObject> records() const {
        // Each file in the folder must be a JSON record, so this has to be called before the
        // report page is written there.
        std::map<std::string, QJsonObject> by_port;
        for (const auto& entry : fs::directory_iterator(results_)) {
            QJsonParseError error{};
            const QJsonDocument document =
                QJsonDocument::fromJson(QByteArray::fromStdString(read_text(entry.path())), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << entry.path();
            EXPECT_EQ(entry.path().extension(), ".json");
            const std::string port = document.object().value(QStringLiteral("port")).toString().toStdString();
            // Checked before the assignment, which would otherwise silently replace the first
            // record of that port.
            EXPECT_EQ(by_port.count(port), 0U) << "two records for " << port;
            by_port[port] = document.object();
        }
        return by_port;
    }

    // Declared first and so destroyed last: the folder outlives both processes, which work inside
    // it. results_ is made from it and has to follow.
    test::TempFolder work_;
    fs::path results_ = work_.path() / "results";
    QProcess simulator_;
    QProcess kuv_;
    std::vector<std::string> lines_;
    std::string pending_;
};

// Runs the line once and checks it from several sides: the printed lines, the records, the bytes
// each board received and the report made from the records. The steps depend on each other: the
// simulator's testbed must exist before kuv starts, the loader is swapped after board 0 has sent
// it, and Ctrl+C comes when the silent board alone is left.
TEST_F(LineTest, BoardsPluggedOneAfterAnotherEachGetTheirDownloadAndRecord) {
    const fs::path examples = KUV_EXAMPLES_DIR;
    // The line's firmware: a copy of the example's, whose loader is replaced while the line runs.
    const fs::path firmware = work_.path() / "fw";
    // A copy, so that replacing the loader leaves the examples untouched; they serve as the
    // reference for boot and dtbo below.
    fs::copy(examples, firmware, fs::copy_options::recursive);
    const std::string old_loader = sha256_of(firmware / "images" / "loader.img");
    const fs::path scenario = work_.path() / "scenario.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // simulator is started.
    std::ofstream(scenario) << line_scenario(examples / "scenario.json");
    const fs::path received = work_.path() / "sim-out";

    simulator_.setProcessChannelMode(QProcess::MergedChannels);
    simulator_.start(
        QStringLiteral(KUV_BUILD_DIR "/kuv-devsim"),
        {QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("-n"), QString::number(kBoards),
         QStringLiteral("-s"), q(scenario.string()), QStringLiteral("-o"), q(received.string())});
    ASSERT_TRUE(simulator_.waitForStarted(5000));
    // The simulator prints its testbed and then every board's fastboot serial number.
    std::string said;
    std::map<int, std::string> serials;
    const QRegularExpression device_line(QStringLiteral("device (\\d+) force-load .* fastboot (tcp:\\S+)"));
    const auto started_by = std::chrono::steady_clock::now() + 10s;
    // The text so far is searched again on each pass, since output comes in pieces. The map is
    // keyed by device number, so a line found twice does not count twice.
    while (static_cast<int>(serials.size()) < kBoards && std::chrono::steady_clock::now() < started_by) {
        simulator_.waitForReadyRead(100);
        said += simulator_.readAll().toStdString();
        auto matches = device_line.globalMatch(q(said));
        while (matches.hasNext()) {
            const auto match = matches.next();
            serials[match.captured(1).toInt()] = match.captured(2).toStdString();
        }
    }
    ASSERT_EQ(static_cast<int>(serials.size()), kBoards) << said;
    const auto testbed = QRegularExpression(QStringLiteral("UMOCKDEV_DIR=(\\S+)")).match(q(said));
    ASSERT_TRUE(testbed.hasMatch()) << said;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These two variables make kuv see the emulated USB tree; without them it would look at the
    // ports of the machine itself.
    environment.insert(QStringLiteral("UMOCKDEV_DIR"), testbed.captured(1));
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral("libumockdev-preload.so.0"));
    // An address sanitizer build refuses to start when another library is preloaded ahead of its
    // runtime. This turns that check off; other builds ignore the variable.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
    kuv_.setProcessEnvironment(environment);
    // kuv gets "results" as a relative folder, which this directory turns into results_.
    kuv_.setWorkingDirectory(q(work_.path().string()));
    // setsid: kuv leads a process group of its own, so that whatever it started and left behind shows.
    kuv_.start(
        QStringLiteral("setsid"),
        {QStringLiteral(KUV_BUILD_DIR "/kuv"), QStringLiteral("--line"), QStringLiteral("-path"),
         q((firmware / "kuv_all.xml").string()), QStringLiteral("--load-ufs-para"),
         QStringLiteral("--station"), QStringLiteral("line 7, station \"B\""), QStringLiteral("--result-dir"),
         QStringLiteral("results"), QStringLiteral("--max-boards"), QString::number(kMaxBoards)});
    ASSERT_TRUE(kuv_.waitForStarted(5000));
    // setsid replaces itself with kuv instead of forking, as it is not a group leader here. The
    // process id is therefore kuv's own and the id of its group as well.
    const auto group = static_cast<pid_t>(kuv_.processId());

    // Once the first board has its loader, the loader file is replaced (as a release tool does: written
    // beside it, then renamed over it). The boards that start later send the new one.
    ASSERT_TRUE(read_until(
        [](const std::vector<std::string>& lines) {
            // Port and progress must be on the same line, so another board's finished loader does
            // not count. Swapping earlier could hand board 0 the new file.
            return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                return line.rfind(port_of(0), 0) == 0 && line.find("  loader  100%") != std::string::npos;
            });
        },
        40s))
        << kuv_.readAllStandardError().toStdString();
    {
        std::string loader = read_text(firmware / "images" / "loader.img");
        // Changing one byte gives a new hash at the same size, so the two loaders are told apart
        // by content alone.
        loader[0] = static_cast<char>(loader[0] ^ 0x5a);
        std::ofstream(firmware / "images" / "loader.img.new", std::ios::binary) << loader;
        fs::rename(firmware / "images" / "loader.img.new", firmware / "images" / "loader.img");
    }
    const std::string new_loader = sha256_of(firmware / "images" / "loader.img");

    // Every board but the silent one ends; the silent one has its session by then.
    const bool all_ended = read_until(
        [](const std::vector<std::string>& lines) {
            // Both parts are needed. Eight results mean that the other boards are through, and the
            // start line shows that board 8 holds a session; interrupted before that, it would
            // still be waiting for one.
            return count_starting(lines, "result  status") == kBoards - 1 &&
                   std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                       return line.rfind(port_of(kSilent), 0) == 0 &&
                              line.find("  start  log ") != std::string::npos;
                   });
        },
        60s);
    ASSERT_TRUE(all_ended) << kuv_.readAllStandardError().toStdString();
    ::kill(group, SIGINT);
    // The signal went to kuv's own id, not to the whole group, so kuv itself has to end what it
    // started.
    ASSERT_TRUE(kuv_.waitForFinished(15000));
    // read_until stopped once its condition held. What kuv printed after that, the closing summary
    // included, is still unread.
    take_output();
    // The same number as the status of the board ended by Ctrl+C, although others failed with 3
    // and 6.
    EXPECT_EQ(kuv_.exitCode(), 5);
    // Signal 0 sends nothing and only asks whether the group has a process left; -1 means that
    // none was found.
    EXPECT_EQ(::kill(-group, 0), -1) << "a process of kuv's group is still running";
    ASSERT_FALSE(lines_.empty());
    // The nine are five done and four failed: boards 2 and 4 with status 3, board 8 with 5 and
    // board 6 with 6.
    EXPECT_NE(lines_.back().find("line mode ended: 9 board(s) finished, 5 done, 4 failed (status 3: 2, "
                                 "status 5: 1, status 6: 1)"),
              std::string::npos)
        << lines_.back();

    // Never more sessions at once than allowed; boards beyond that waited for one to end.
    std::size_t running = 0;
    std::size_t most_running = 0;
    for (const std::string& line : lines_) {
        if (line.find("  start  log ") != std::string::npos) {
            // Raised before the comparison, so the session that just started is counted. A waiting
            // board has no start line yet and does not count.
            most_running = std::max(most_running, ++running);
        } else if (line.find("  result  status ") != std::string::npos) {
            --running;
        }
    }
    // Equality checks both sides: the limit was not passed, and it was reached.
    EXPECT_EQ(most_running, static_cast<std::size_t>(kMaxBoards));
    // Plugged last while the earlier boards held the sessions, this one must say once that it
    // waits, not again and again.
    EXPECT_EQ(count_starting(board_lines(port_of(kSilent)), "plugged; waiting for a free session"), 1U);

    // Every board's record: valid, of its own board, with the outcome its faults call for; the bytes each
    // image arrived with as the board received them.
    const auto by_port = records();
    std::set<std::string> loaders_sent;
    // Has to stop the test on failure, since by_port.at() below throws for a board without a
    // record.
    ASSERT_EQ(by_port.size(), static_cast<std::size_t>(kBoards));
    // Board number to the expected status and a part of its context text. Boards not listed here
    // are expected to end with status 0.
    const std::map<int, std::pair<int, std::string>> failing = {
        {kNakStorm, {3, "serial phase failed"}},
        {kUnplugged, {3, "serial phase failed"}},
        {kFlashRefused, {6, "fastboot entry dtbo ended with status 1"}},
        {kSilent, {5, "ctrl+c"}}};
    for (int board = 0; board < kBoards; ++board) {
        SCOPED_TRACE("board " + std::to_string(board));
        const QJsonObject record = by_port.at(port_of(board));
        EXPECT_EQ(schema_faults(record), std::vector<std::string>{});
        const QJsonObject outcome = record.value(QStringLiteral("outcome")).toObject();
        const auto fault = failing.find(board);
        const int status = fault == failing.end() ? 0 : fault->second.first;
        EXPECT_EQ(outcome.value(QStringLiteral("status")).toInt(), status);
        if (fault != failing.end()) {
            EXPECT_NE(
                outcome.value(QStringLiteral("context")).toString().toStdString().find(fault->second.second),
                std::string::npos)
                << outcome.value(QStringLiteral("context")).toString().toStdString();
        }
        EXPECT_EQ(record.value(QStringLiteral("usb_location")).toObject().value(QStringLiteral("port_path")),
                  QString::number(4 + board));
        EXPECT_TRUE(fs::exists(record.value(QStringLiteral("log")).toString().toStdString()));
        EXPECT_EQ(record.value(QStringLiteral("station")).toString(),
                  QStringLiteral("line 7, station \"B\""));
        EXPECT_FALSE(record.value(QStringLiteral("fastboot_version")).toString().isEmpty());
        const QJsonObject configuration = record.value(QStringLiteral("configuration")).toObject();
        EXPECT_EQ(configuration.value(QStringLiteral("path")).toString().toStdString(),
                  (firmware / "kuv_all.xml").string());
        // The test does not touch the configuration file after copying it, so its hash now is the
        // one kuv must have recorded.
        EXPECT_EQ(configuration.value(QStringLiteral("sha256")).toString().toStdString(),
                  sha256_of(firmware / "kuv_all.xml"));
        EXPECT_TRUE(QDateTime::fromString(record.value(QStringLiteral("ended")).toString(), Qt::ISODateWithMs)
                        .isValid());

        const fs::path board_received = received / ("dev" + std::to_string(board));
        const QJsonArray images = record.value(QStringLiteral("images")).toArray();
        // Boards with status 6 belong here too: they got through the serial phase and took boot,
        // and fail only at dtbo.
        if (status == 0 || status == 6) {
            // The die id and the fastboot serial are this board's: device n answers word 6 plus n.
            const QJsonArray die_id = record.value(QStringLiteral("die_id")).toArray();
            ASSERT_EQ(die_id.size(), 6);
            // The sixth word is 0x100 plus the board number, padded to eight digits: board 7 gives
            // 0x00000107. A record that mixed up two boards would show here.
            EXPECT_EQ(
                die_id.at(5).toString().toStdString(),
                "0x" + QString::number(0x100 + board, 16).rightJustified(8, QLatin1Char('0')).toStdString());
            EXPECT_EQ(record.value(QStringLiteral("fastboot_serial")).toString().toStdString(),
                      serials.at(board));
            const QJsonObject loader = image_named(record, "loader");
            // Compared with the bytes the board received, not with the file on disk, which may
            // have been replaced since.
            EXPECT_EQ(loader.value(QStringLiteral("sha256")).toString().toStdString(),
                      sha256_of(board_received / "images" / "007-id7.bin"));
            // The path is the same for the old and the new loader, so only the hash tells which of
            // them was sent.
            EXPECT_EQ(loader.value(QStringLiteral("path")).toString().toStdString(),
                      (firmware / "images" / "loader.img").string());
            loaders_sent.insert(loader.value(QStringLiteral("sha256")).toString().toStdString());
            EXPECT_EQ(read_text(board_received / "fastboot" / "boot.img"),
                      read_text(examples / "images" / "boot.img"));
            EXPECT_EQ(image_named(record, "boot").value(QStringLiteral("sha256")).toString().toStdString(),
                      sha256_of(examples / "images" / "boot.img"));
        }
        if (status == 0) {
            ASSERT_EQ(images.size(), 5);
            for (const QJsonValue& image : images) {
                EXPECT_EQ(image.toObject().value(QStringLiteral("result")).toString(), QStringLiteral("ok"));
            }
            // Index 3 is boot and the last one dtbo, so the order of the list matters here.
            EXPECT_EQ(images.at(3).toObject().value(QStringLiteral("size")).toInt(),
                      static_cast<int>(fs::file_size(examples / "images" / "boot.img")));
            EXPECT_EQ(read_text(board_received / "fastboot" / "dtbo.img"),
                      read_text(examples / "images" / "dtbo.img"));
            EXPECT_EQ(image_named(record, "dtbo").value(QStringLiteral("sha256")).toString().toStdString(),
                      sha256_of(examples / "images" / "dtbo.img"));
            // Sent in several exchanges, the same bytes on every board.
            for (const char* name : {"ddr_param", "ufs_param"}) {
                // Board 0 has no fault scripted, so it is the reference for the others.
                EXPECT_EQ(image_named(record, name).value(QStringLiteral("sha256")),
                          image_named(by_port.at(port_of(0)), name).value(QStringLiteral("sha256")))
                    << name;
            }
        } else {
            // The failing image is the last one, and the board got nothing after it.
            ASSERT_FALSE(images.isEmpty());
            // For the refused board this is dtbo, for the other three an image of the serial
            // phase.
            EXPECT_EQ(images.last().toObject().value(QStringLiteral("result")).toString(),
                      QStringLiteral("failed"));
            EXPECT_FALSE(fs::exists(board_received / "fastboot" / "dtbo.img"));
        }
        // Status 6 is left out on purpose, since that board did take boot before dtbo was refused.
        if (status == 3 || status == 5) {
            EXPECT_FALSE(fs::exists(board_received / "fastboot" / "boot.img"))
                << "a failed board was flashed";
        }
    }

    // The first board sent the loader as it was, the last done one the replaced file.
    EXPECT_EQ(loaders_sent, (std::set<std::string>{old_loader, new_loader}));
    EXPECT_EQ(image_named(by_port.at(port_of(0)), "loader")
                  .value(QStringLiteral("sha256"))
                  .toString()
                  .toStdString(),
              old_loader);
    // With three sessions at a time, board 7 gets its turn well after board 0 has sent its loader.
    // Boards in between may have sent either file, so just these two are pinned down.
    EXPECT_EQ(image_named(by_port.at(port_of(7)), "loader")
                  .value(QStringLiteral("sha256"))
                  .toString()
                  .toStdString(),
              new_loader);

    ::kill(static_cast<pid_t>(simulator_.processId()), SIGINT);
    EXPECT_TRUE(simulator_.waitForFinished(10000));

    // The yield report over the line's own records.
    QProcess report;
    // Runs in the same folder but without the emulated USB variables, because the report needs the
    // records and no boards.
    report.setWorkingDirectory(q(work_.path().string()));
    report.start(QStringLiteral(KUV_BUILD_DIR "/kuv"), {QStringLiteral("--report"), QStringLiteral("results"),
                                                        QStringLiteral("--csv"), QStringLiteral("line.csv")});
    ASSERT_TRUE(report.waitForFinished(30000));
    EXPECT_EQ(report.exitCode(), 0);
    const std::string summary = report.readAllStandardOutput().toStdString();
    // The newline at the end of each text keeps a count of 2 from matching 20. Boards 2 and 4
    // failed on the channel, board 8 was stopped, and board 6 makes up both the tool failure and
    // the dtbo line.
    for (const char* line :
         {"boards: 9  done: 5  failed: 4\n", "  force-load phase failed on the channel: 2\n",
          "  stopped: 1\n", "  the fastboot tool failed: 1\n", "  dtbo (fastboot): 1\n"}) {
        EXPECT_NE(summary.find(line), std::string::npos) << line << " in\n" << summary;
    }
    // No record may have been passed over, which would also make the totals above too small.
    EXPECT_EQ(summary.find("skipped"), std::string::npos) << summary;
    // Two builds of one configuration, told apart by the loader; the boards that failed before the loader
    // cannot be told.
    const QRegularExpression build_line(QStringLiteral("^  ([0-9a-f]{12})  kuv_all\\.xml .*boards (\\d+)"),
                                        QRegularExpression::MultilineOption);
    // Counts lines that begin with twelve hex digits. The "undetermined" line does not fit that
    // form and is checked separately below.
    int builds = 0;
    for (auto matches = build_line.globalMatch(q(summary)); matches.hasNext(); matches.next()) {
        ++builds;
    }
    EXPECT_EQ(builds, 2) << summary;
    EXPECT_NE(summary.find("  undetermined  kuv_all.xml"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  line 7, station \"B\": boards 9  done 5  failed 4"), std::string::npos)
        << summary;
    // The CSV: a header and a row per board, the station quoted for its comma and quotes.
    const std::string csv = read_text(work_.path() / "line.csv");
    std::size_t rows = 0;
    // The search goes on two characters further, past the line end just found. Nine boards and the
    // header make ten rows.
    for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) {
        ++rows;
    }
    EXPECT_EQ(rows, static_cast<std::size_t>(1 + kBoards)) << csv;
    // CSV puts a field with a comma or quotes in quotes and doubles those inside it. The newline
    // in front shows that the station is the first column.
    EXPECT_NE(csv.find("\n\"line 7, station \"\"B\"\"\","), std::string::npos) << csv;
    // Beside the records, the page and nothing else (the CSV went where it was asked to).
    EXPECT_TRUE(fs::exists(results_ / "report.html"));
    // Nine records and the page make ten entries, so a temporary file or a stray CSV would be
    // noticed.
    EXPECT_EQ(std::distance(fs::directory_iterator(results_), fs::directory_iterator()), kBoards + 1);
}

}  // namespace
}  // namespace kuv::cli
