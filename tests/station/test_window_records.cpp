// The window's result records and tally: every board a panel downloads ends in one record (done, failed,
// stopped, past its time limit) under runLogs/results, and the window's status bar counts the boards.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBrowser>

#include <ostream>
#include <string_view>
#include <thread>

#include "core/version.h"
#include "sim_fixture.h"
#include "station/my_dev_group_port.h"
#include "station/my_dev_port.h"
#include "station/my_window.h"
#include "station/tally_field.h"
#include "station_fixture.h"
#include "support/boundary_plan.h"
#include "support/small_file_system.h"
#include "ui_device.h"
#include "ui_main_window.h"

namespace kuv::station::testing {
namespace {

using namespace std::chrono_literals;
using engine::BoardRecord;
using engine::OutcomeKind;

// The default simulated board's die id; device n answers n in its sixth word.
const std::vector<std::uint32_t> kDieId = {0x4B555600, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0};

// The image path is relative to the folder of the configuration: SetUp puts loader.img into fw,
// bind_and_start writes the plan as fw/kuv.xml, and the record is expected to name fw/loader.img.
const std::string kSerialPlan = R"(<bootrom tool="uart" baud="115200" cycle="0">
  <command name="misc" value="b"/>
  <image name="loader" id="0x7" path="loader.img"/>
</bootrom>)";
// Built by appending to kSerialPlan, so both plans share the same serial stage. It has to stay
// below kSerialPlan, because constants of one source file are initialised in the order they are
// defined.
const std::string kTwoStagePlan = kSerialPlan + R"(
<bootloader tool="fastboot" cycle="0"><image name="boot" partition="boot" path="boot.img"/></bootloader>)";

// The images of a record as "name phase result" texts.
std::vector<std::string> images_of(const BoardRecord& record) {
    // Keeps the order of the record, so comparing the result with an expected list checks the
    // sequence of the images as well as their results.
    std::vector<std::string> images;
    for (const engine::ImageRecord& image : record.images) {
        images.push_back(image.name + " " + image.phase + " " + image.result);
    }
    return images;
}

// A file that cannot be opened yields a text no hexadecimal digest can equal, so a comparison
// fails and shows the path instead of matching by accident.
std::string sha256_of_file(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return "unreadable " + path.string();
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// Members are destroyed in reverse order: the slot with its panel goes first, then the working
// folder, then the base fixture with the simulator. A panel that is still busy at the end of a
// test therefore keeps its files and its board until it is gone.
class RecordTest : public sim::testing::SimulatorFixture {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(work_.path() / "fw");
        // At 16372 bytes a data frame, 40000 bytes make two full frames and a third of 7256 bytes,
        // so a download has a middle in which it can be interrupted.
        sim::testing::write_file(work_.path() / "fw" / "loader.img", sim::testing::pattern_bytes(40000, 1));
        sim::testing::write_file(work_.path() / "fw" / "boot.img", sim::testing::pattern_bytes(70000, 2));
    }
    // The order matters: binding creates the panel, and the command pause and the configuration
    // must be in place before the click that starts the download. The null check comes before
    // panel(), which dereferences the widget.
    void bind_and_start(const std::string& plan, int device = 0) {
        slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("6"));
        slot_->_bind_device_(port_name(device));
        ASSERT_NE(slot_->device_widget(), nullptr);
        panel().burn_engine().set_command_pause(10ms);
        panel().load_config_file(work_.write_config("fw/kuv.xml", plan));
        panel().form().startRun->click();
    }
    QString port_name(int device = 0) const {
        return QString::fromStdString(simulator_->device(device).force_load_address());
    }
    // Needs a bound device. Once a test has unbound the slot, it must not call this or the helpers
    // below that go through it.
    MyDevPort& panel() { return *slot_->device_widget(); }
    QStringList log() { return lines_of(*panel().form().logShow->document()); }
    // Compares whole log lines, since contains() on a string list looks for an equal entry and not
    // for a part of one. The text passed in must be the complete line.
    bool log_has(const char* line) { return log().contains(QString::fromUtf8(line)); }
    // Once the board has rebooted into its bootloader, reports it as the slot's scanner does (from its own
    // thread).
    void hand_over_to_fastboot() {
        // Two separate waits, because panel and board reach this point on their own: the panel
        // must have finished its serial stage and set its stop flag, and the board must really be
        // in its bootloader before its serial number is announced.
        ASSERT_TRUE(wait_until([&] { return log_has("串口阶段镜像下载完成") && panel().stop_flag(); }, 30s));
        ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 10s));
        const QString serial = QString::fromStdString(simulator_->device(0).fastboot_serial());
        // Emitting from another thread makes Qt's automatic connections queue the call for the
        // receiver's thread. The join keeps the captured serial alive until the emission has
        // returned.
        std::thread([&] { emit slot_->dev_scanner().found_fastboot_device_sig(serial); }).join();
    }
    // Both halves are needed. A closed record does not show that the worker threads are gone:
    // after a download that cannot begin, the record is closed while the panel still offers Stop.
    bool board_ended() { return !panel().records().board_open() && panel().threads_ended(); }

    WorkingFolder work_;
    std::unique_ptr<MyDevGroupPort> slot_;
};

// How a case's download comes to its end.
enum class Ending { by_itself, after_fastboot_stage, user_stop, unbind, guard_time_out };

// One row of the table below: the board's scenario and the plan go in, `ending` picks what the
// test does to the running download, and the remaining fields are what the single record must say.
struct EndCase {
    const char* name;
    const char* scenario;
    std::string plan;
    Ending ending;
    OutcomeKind kind;
    const char* context;  // part of the outcome's context
    std::vector<std::string> images;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EndCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class RecordEndTest : public RecordTest, public ::testing::WithParamInterface<EndCase> {};

// Starts the board and the download, brings about the case's ending, waits until the panel is at
// rest, and then judges the record read back from the working folder rather than the panel's own
// state.
TEST_P(RecordEndTest, EveryBoardEndsInOneRecordThatSaysHow) {
    const EndCase& c = GetParam();
    start(c.scenario);
    bind_and_start(c.plan);
    // Checked without a wait: the record must be opened within the click itself, before any event
    // is processed.
    EXPECT_TRUE(panel().records().board_open());

    switch (c.ending) {
        case Ending::by_itself:
            break;
        case Ending::after_fastboot_stage:
            hand_over_to_fastboot();
            break;
        case Ending::user_stop:
            // Waiting for this log line makes the stop hit the download while the image is being
            // sent, which is why the record is expected to list the loader as failed and not to
            // lack it.
            ASSERT_TRUE(wait_until([&] { return log_has(">> 开始发送镜像数据包"); }, 30s));
            // The same button starts and stops, so a click during a download is the Stop.
            panel().form().startRun->click();
            break;
        case Ending::unbind:
            ASSERT_TRUE(wait_until([&] { return log_has(">> 开始发送镜像数据包"); }, 30s));
            // A null port name unbinds the slot. No wait follows, so the record must be on disk by
            // the time this call returns.
            slot_->_bind_device_(QString());
            break;
        case Ending::guard_time_out:
            ASSERT_TRUE(wait_until([&] { return log_has(">> 开始发送镜像数据包"); }, 30s));
            // What the worker does when the guard finds the stage past its limit, from the guard's thread.
            std::thread([&] { emit panel().worker().timedOut(); }).join();
            break;
    }
    // The unbound case is left out because board_ended() goes through the panel, which unbinding
    // has taken away.
    if (c.ending != Ending::unbind) {
        ASSERT_TRUE(wait_until([&] { return board_ended(); }, 30s)) << log().join('\n').toStdString();
    }

    const std::vector<BoardRecord> records = work_.records();
    // Exactly one: a worker that winds down after a stop, an unbinding or a time-out must not add
    // a second record. The assertion also protects the index on the next line.
    ASSERT_EQ(records.size(), 1U);
    const BoardRecord& record = records[0];
    EXPECT_EQ(record.outcome.kind, c.kind) << record.outcome.context;
    EXPECT_NE(record.outcome.context.find(c.context), std::string::npos) << record.outcome.context;
    EXPECT_EQ(images_of(record), c.images);
    EXPECT_EQ(record.port, simulator_->device(0).force_load_address());
    // The number comes from the name "6" that bind_and_start gives the slot.
    EXPECT_EQ(record.slot, std::optional<int>(6));
    EXPECT_EQ(record.die_id, kDieId);
    EXPECT_EQ(record.log_path, (work_.path() / "runLogs" / "run_log_all.log").string());
    EXPECT_GT(record.seconds, 0);
    if (c.ending == Ending::after_fastboot_stage) {
        EXPECT_EQ(record.fastboot_serial, simulator_->device(0).fastboot_serial());
    }
    // Which station, KUV, tool and configuration, and when, as line mode's records say it.
    EXPECT_FALSE(record.station.empty());
    EXPECT_EQ(record.kuv_version, KUV_VERSION_NUMBER);
    EXPECT_FALSE(record.fastboot_version.empty());
    // Fatal, since the lines below dereference the optional.
    ASSERT_TRUE(record.configuration.has_value());
    EXPECT_EQ(record.configuration->path, (work_.path() / "fw" / "kuv.xml").string());
    EXPECT_EQ(record.configuration->sha256, sha256_of_file(work_.path() / "fw" / "kuv.xml"));
    for (const std::string& time : {record.started, record.ended}) {
        // A time without a zone parses as local time and is rejected here. One that ends in Z or
        // in an offset such as +08:00 passes, so records from stations in different zones can be
        // compared.
        const QDateTime parsed = QDateTime::fromString(QString::fromStdString(time), Qt::ISODateWithMs);
        EXPECT_TRUE(parsed.isValid() && parsed.timeSpec() != Qt::LocalTime) << time;
    }
    // An image that arrived names its file and the SHA-256 of the bytes sent or flashed.
    for (const engine::ImageRecord& image : record.images) {
        SCOPED_TRACE(image.name);
        // Relies on the plans naming each file after its image: "loader" gives loader.img and
        // "boot" gives boot.img. A new case has to keep to this if its image is expected to be ok.
        const std::filesystem::path file = work_.path() / "fw" / (image.name + ".img");
        if (image.result == "ok") {
            EXPECT_EQ(image.path, file.string());
            EXPECT_EQ(image.sha256, sha256_of_file(file));
        } else if (image.phase == "force-load") {
            // A fastboot image that failed reaches neither branch, so what its record holds as a
            // digest is left open.
            EXPECT_EQ(image.sha256, "");
        }
    }
}

// The fault names no message type and repeats, with a delay of 20 ms. The three cases that
// interrupt a download use it so that the image is still on its way when the test has seen the log
// line and acts.
const char* const kSlowBoard = R"({"faults": [{"every": true, "action": "slow", "delay_ms": 20}]})";

// Cases that go on to fastboot need a scenario that reboots after image 0x7, the loader's id, or
// hand_over_to_fastboot waits in vain. The two refusals differ on purpose: "error verify" in
// answer to DL_INFO must be reported as refused, "error crc" in answer to every DL_DATA as failed.
INSTANTIATE_TEST_SUITE_P(
    Endings, RecordEndTest,
    ::testing::Values(
        EndCase{"DoneAfterTheSerialStage",
                "{}",
                kSerialPlan,
                Ending::by_itself,
                OutcomeKind::done,
                "",
                {"loader force-load ok"}},
        EndCase{"DoneAfterTheFastbootStage",
                R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})",
                kTwoStagePlan,
                Ending::after_fastboot_stage,
                OutcomeKind::done,
                "",
                {"loader force-load ok", "boot fastboot ok"}},
        EndCase{"TheBoardRefusesAnImageForGood",
                R"({"faults": [{"type": "DL_INFO", "image_id": "0x7", "every": true, "action": "nak",
                                "reason": "error verify"}]})",
                kSerialPlan,
                Ending::by_itself,
                OutcomeKind::channel_failure,
                "image loader refused: error verify",
                {"loader force-load failed"}},
        EndCase{"AnImageFailsEveryAttempt",
                R"({"faults": [{"type": "DL_DATA", "every": true, "action": "nak", "reason": "error crc"}]})",
                kSerialPlan,
                Ending::by_itself,
                OutcomeKind::channel_failure,
                "image loader failed",
                {"loader force-load failed"}},
        EndCase{"AnImageFileIsMissing",
                "{}",
                R"(<bootrom tool="uart" baud="115200" cycle="1">
  <command name="misc" value="b"/>
  <image name="gone" id="0x3" path="gone.img"/>
</bootrom>)",
                Ending::by_itself,
                OutcomeKind::channel_failure,
                "image gone failed",
                {"gone force-load missing"}},
        EndCase{"AFlashFails",
                R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100,
                    "fastboot": {"fail_partitions": ["boot"]}})",
                kTwoStagePlan,
                Ending::after_fastboot_stage,
                OutcomeKind::fastboot_failure,
                "a fastboot image failed",
                {"loader force-load ok", "boot fastboot failed"}},
        EndCase{"TheUserPressesStop",
                kSlowBoard,
                kSerialPlan,
                Ending::user_stop,
                OutcomeKind::stopped,
                "stopped by the user",
                {"loader force-load failed"}},
        EndCase{"TheSlotIsUnbound",
                kSlowBoard,
                kSerialPlan,
                Ending::unbind,
                OutcomeKind::stopped,
                "the panel was closed",
                {"loader force-load failed"}},
        EndCase{"TheGuardFindsTheStagePastItsLimit",
                kSlowBoard,
                kSerialPlan,
                Ending::guard_time_out,
                OutcomeKind::time_limit,
                "the force-load stage ran past its time limit",
                {"loader force-load failed"}}),
    [](const ::testing::TestParamInfo<EndCase>& case_info) { return std::string(case_info.param.name); });

// A download that cannot begin ends its board's record at once, though the button offers Stop (the panel
// waits for the user); the Stop then adds no second record.
TEST_F(RecordTest, ADownloadThatCannotBeginEndsItsRecordAtOnce) {
    struct Case {
        std::string plan;
        OutcomeKind kind;
        const char* context;
    };
    // Both cases use the same port that does not exist. The second must still end as a
    // configuration error, so the missing baud rate has to be noticed before the port is opened.
    const Case cases[] = {
        {kSerialPlan, OutcomeKind::channel_failure, "the port could not be opened: "},
        {R"(<bootrom tool="uart"><image name="loader" id="0x7" path="loader.img"/></bootrom>)",
         OutcomeKind::configuration_error, "the configuration names no baud rate"},
    };
    // Both turns write into the same working folder, so the expected total grows: one record after
    // the first case, two after the second.
    std::size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        // The new slot is built before the assignment destroys the one from the previous turn, so
        // each case starts with a fresh panel.
        slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("5"));
        slot_->_bind_device_(QStringLiteral("/dev/kuv-no-such-tty"));
        panel().load_config_file(work_.write_config("fw/kuv.xml", c.plan));
        panel().form().startRun->click();
        ASSERT_TRUE(wait_until([&] { return work_.records().size() == count + 1; }, 10s));
        ++count;
        const BoardRecord record = work_.records().back();
        EXPECT_EQ(record.outcome.kind, c.kind);
        EXPECT_NE(record.outcome.context.find(c.context), std::string::npos) << record.outcome.context;
        EXPECT_EQ(record.slot, std::optional<int>(5));
        EXPECT_FALSE(panel().records().board_open());
        EXPECT_EQ(panel().form().startRun->text(), MyDevPort::stopTxt);

        // This click is the Stop. The threads must end, and the total must still be the one
        // counted before it.
        panel().form().startRun->click();
        EXPECT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));
        EXPECT_EQ(work_.records().size(), count);
    }
}

TEST_F(RecordTest, AFinishedBoardKeepsAFullBarInTheSuccessColourUntilTheNextStart) {
    // Without a reboot the board stays ready for force-load, so the second Start below can
    // download to it again.
    start(R"({"reboot": "never"})");
    bind_and_start(kSerialPlan);
    QProgressBar& bar = *panel().form().progressShow;
    const auto finished_look = [&] {
        return bar.value() == 100 && bar.styleSheet().contains(QStringLiteral("#4CAF50"));
    };
    // The bar's look is part of the wait and not checked after it, so it does not matter whether
    // the bar or the record is finished first.
    ASSERT_TRUE(wait_until([&] { return board_ended() && finished_look(); }, 30s))
        << bar.value() << " " << bar.styleSheet().toStdString();

    // The next Start gives the bar its normal look back at once; the board downloads again.
    panel().form().startRun->click();
    // No events run between the click and these checks, so the click handler itself must reset the
    // value and the colour. This also keeps the wait below from being met by the look left over
    // from the first run.
    EXPECT_EQ(bar.value(), 0);
    EXPECT_FALSE(bar.styleSheet().contains(QStringLiteral("#4CAF50")));
    EXPECT_TRUE(panel().records().board_open());
    ASSERT_TRUE(wait_until([&] { return board_ended() && finished_look(); }, 30s));
    EXPECT_EQ(work_.records().size(), 2U);
}

// An image the board takes in parts (the DDR parameter image's segments, the UFS provisioning image and the
// firmware update between its two sends) is one image of the record, with the bytes of all its parts.
TEST_F(RecordTest, AnImageSentInPartsRecordsTheSizeOfAllItsParts) {
    start(test::BoundaryPlan::kScenario);
    test::write_boundary_plan(work_.path() / "fw");
    // Binds by hand instead of through bind_and_start, because the configuration is already
    // written and the check box has to be set before the click.
    slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("2"));
    slot_->_bind_device_(port_name());
    ASSERT_NE(slot_->device_widget(), nullptr);
    panel().load_config_file(work_.qpath("fw/kuv.xml"));
    panel().form().ufsParaCheckBox->setCheckState(Qt::Checked);
    panel().form().startRun->click();
    ASSERT_TRUE(wait_until([&] { return board_ended() && work_.records().size() == 1; }, 30s))
        << log().join('\n').toStdString();

    const BoardRecord record = work_.records().front();
    EXPECT_EQ(record.outcome.kind, OutcomeKind::done) << record.outcome.context;
    struct Expected {
        std::string name;
        std::int64_t size;
    };
    const std::int64_t frame = static_cast<std::int64_t>(test::kDataFrame);
    const std::int64_t firmware = static_cast<std::int64_t>(test::kFirmwareFrame);
    // In bytes: the loader is 2 * 16372 = 32744, the DDR image 4 * 16372 = 65488, which is the
    // whole of ddr.bin, and the UFS image 287 + 24576 + 287 = 25150.
    const std::vector<Expected> expected = {
        {"loader", 2 * frame},
        // The boot mark and header, the requested segment, the requested rest of the file.
        {"ddr_param", frame + 2 * frame + frame},
        // The provisioning image, the firmware file, the provisioning image again.
        {"ufs_param", 287 + 2 * firmware + 287},
    };
    // Fatal, because the loop indexes the record's images by the expected count.
    ASSERT_EQ(record.images.size(), expected.size()) << ::testing::PrintToString(images_of(record));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(record.images[i].name, expected[i].name);
        EXPECT_EQ(record.images[i].size, expected[i].size);
        EXPECT_EQ(record.images[i].result, "ok");
    }
}

// The status bar's tally as boards start and end, at moments where its counts all differ: each count in its
// place, a stopped or timed-out board among the failed ones.
TEST(TallyFieldTest, EachCountInItsPlaceAsBoardsStartAndEnd) {
    TallyField field;
    const auto start = [&](int boards) {
        for (int board = 0; board < boards; ++board) {
            field.board_started();
        }
    };
    // The tally takes the outcome as a plain number, hence the cast.
    const auto end = [&](OutcomeKind kind) { field.board_ended(static_cast<int>(kind)); };
    struct Step {
        std::function<void()> act;
        const char* shown;
    };
    // The steps build on each other, so their order is part of the test. The hourly figure counts
    // boards that ended in whatever way: after the stopped and the timed-out board, failed goes
    // from 1 to 3, running from 5 to 3, and the rate is 2 + 3 = 5.
    const std::vector<Step> steps = {
        {[&] { start(6); }, "完成 0  失败 0  下载中 6  0 块/小时"},
        {[&] { end(OutcomeKind::done); }, "完成 1  失败 0  下载中 5  1 块/小时"},
        {[&] { end(OutcomeKind::done); }, "完成 2  失败 0  下载中 4  2 块/小时"},
        {[&] { end(OutcomeKind::channel_failure); }, "完成 2  失败 1  下载中 3  3 块/小时"},
        {[&] { start(2); }, "完成 2  失败 1  下载中 5  3 块/小时"},
        {[&] {
             end(OutcomeKind::stopped);
             end(OutcomeKind::time_limit);
         },
         "完成 2  失败 3  下载中 3  5 块/小时"},
        {[&] {
             end(OutcomeKind::done);
             end(OutcomeKind::done);
             end(OutcomeKind::fastboot_failure);
         },
         "完成 4  失败 4  下载中 0  8 块/小时"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(field.text().toStdString(), step.shown);
    }
}

// Three boards in the window's slots: one finishes, one fails, one still downloads.
class WindowTallyTest : public sim::testing::SimulatorFixture {
  protected:
    WorkingFolder work_;
};

TEST_F(WindowTallyTest, TheStatusBarCountsDoneFailedAndRunningBoards) {
    // Device 0 has no fault and finishes, device 1 refuses each data frame and fails, and device 2
    // does not answer data at all, so it is still downloading when the other two have ended.
    start(R"({"faults": [
        {"device": 1, "type": "DL_DATA", "every": true, "action": "nak", "reason": "error crc"},
        {"device": 2, "type": "DL_DATA", "every": true, "action": "silent"}]})",
          3);
    std::filesystem::create_directories(work_.path() / "fw");
    sim::testing::write_file(work_.path() / "fw" / "loader.img", sim::testing::pattern_bytes(40000, 1));
    StationSources sources = StationSources::platform();
    // Replaced before the sources are moved into the window, so that closing the window cannot end
    // the test process through it.
    sources.end_process = [](int) {};
    MyWindow window(std::move(sources));
    const QLabel* tally = window.statusBar()->findChild<QLabel*>(QStringLiteral("tallyLabel"));
    ASSERT_NE(tally, nullptr);
    EXPECT_EQ(tally->text(), "完成 0  失败 0  下载中 0  0 块/小时");

    // As automatic detection starts them: each in the next vacant slot.
    window.form().configFileLineEdit->setText(work_.write_config("fw/kuv.xml", kSerialPlan));
    // Dispatched in order into vacant slots, so device n sits in slot n. The checks through
    // panel(0) to panel(2) depend on this.
    for (int device = 0; device < 3; ++device) {
        window.dispatch_new_task(QString::fromStdString(simulator_->device(device).force_load_address()));
    }
    const auto panel = [&](int slot) {
        return window.dev_group_list()[static_cast<std::size_t>(slot)]->device_widget();
    };
    // Two records, not three: the silent board's record must still be open.
    ASSERT_TRUE(wait_until([&] { return work_.records().size() == 2; }, 30s)) << tally->text().toStdString();
    // A wait of its own, because the label may be updated a little after the record file appears.
    EXPECT_TRUE(wait_until([&] { return tally->text() == "完成 1  失败 1  下载中 1  2 块/小时"; }, 5s))
        << tally->text().toStdString();
    // The whole map is compared, so the finished board must not appear among the failures and the
    // running one must not be counted yet.
    EXPECT_EQ(window.tally_field().tally().failed_by_status(), (std::map<int, std::size_t>{{3, 1}}));

    // The finished slot's bar is full and green, the failed one's red.
    EXPECT_EQ(panel(0)->form().progressShow->value(), 100);
    EXPECT_TRUE(panel(0)->form().progressShow->styleSheet().contains(QStringLiteral("#4CAF50")));
    EXPECT_TRUE(panel(1)->form().progressShow->styleSheet().contains(QStringLiteral("#F44336")));
    EXPECT_TRUE(panel(2)->records().board_open());

    // The global configuration's message keeps the left of the status bar.
    window.statusBar()->showMessage(QStringLiteral("    导入全局配置文件kuv.xml"));
    // A temporary message hides the ordinary widgets of a QStatusBar but not its permanent ones,
    // so the label has to be a permanent one. isVisibleTo gives an answer even if the window
    // itself is not on screen.
    EXPECT_EQ(tally->text(), "完成 1  失败 1  下载中 1  2 块/小时");
    EXPECT_TRUE(tally->isVisibleTo(&window));

    // Closing the window ends the board that still downloads, stopped.
    window.close();
    // Read straight after close() without a wait: the stopped board's record must be written
    // before close() returns.
    const std::vector<BoardRecord> records = work_.records();
    ASSERT_EQ(records.size(), 3U);
    // Keyed by port, so the comparison does not depend on the order in which the records are read.
    std::map<std::string, OutcomeKind> kinds;
    for (const BoardRecord& record : records) {
        kinds[record.port] = record.outcome.kind;
    }
    EXPECT_EQ(kinds, (std::map<std::string, OutcomeKind>{
                         {simulator_->device(0).force_load_address(), OutcomeKind::done},
                         {simulator_->device(1).force_load_address(), OutcomeKind::channel_failure},
                         {simulator_->device(2).force_load_address(), OutcomeKind::stopped}}));
}

// The window's result folder on a full disk: the slot's log view and the status bar say that the record was
// not written and that it waits; it is written with the next board once there is space; one still waiting
// when the window closes goes to the standard error stream as a JSON line, through the window's console
// writer (a console held by a selection cannot hold up the close).
TEST_F(WindowTallyTest, ARecordTheFullDiskDidNotTakeIsSaidKeptAndWrittenLater) {
    // Mounted over the results folder before the window exists, and declared before it, so the
    // window is destroyed first and the file system after it.
    test::SmallFileSystem disk(work_.path() / "runLogs" / "results", 64 * 1024);
    // Where the small file system cannot be mounted the test is skipped with the reason, not
    // failed.
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    start("{}");
    std::filesystem::create_directories(work_.path() / "fw");
    sim::testing::write_file(work_.path() / "fw" / "loader.img", sim::testing::pattern_bytes(40000, 1));
    StationSources sources = StationSources::platform();
    sources.end_process = [](int) {};
    // Declared before the window, which holds a callback that refers to it. The callback copies
    // each line, since a string_view does not own its text.
    std::vector<std::string> error_lines;
    sources.print_error = [&](std::string_view line) { error_lines.emplace_back(line); };
    MyWindow window(std::move(sources));
    window.form().configFileLineEdit->setText(work_.write_config("fw/kuv.xml", kSerialPlan));
    // Asks for the text in both places. The log view keeps its old lines while the status bar
    // shows just the current message, so in later rounds it is the status bar that tells a new
    // report from an old one.
    const auto said = [&](const char* text) {
        return window.statusBar()->currentMessage().contains(QString::fromUtf8(text)) &&
               window.dev_group_list()[0]->device_widget()->form().logShow->toPlainText().contains(
                   QString::fromUtf8(text));
    };
    // The first call finds no panel and dispatches the board into slot 0, and later calls press
    // Start on that panel. The threads must have ended first, or the click could act as a Stop.
    const auto one_board = [&] {
        if (MyDevPort* panel = window.dev_group_list()[0]->device_widget()) {
            ASSERT_TRUE(wait_until([&] { return panel->threads_ended(); }, 10s));
            panel->form().startRun->click();
        } else {
            window.dispatch_new_task(QString::fromStdString(simulator_->device(0).force_load_address()));
        }
    };

    disk.fill();
    one_board();
    ASSERT_TRUE(wait_until([&] { return said("结果记录未写入"); }, 30s))
        << window.statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(said("No space left on device（已保留，1 条记录等待写入）"))
        << window.statusBar()->currentMessage().toStdString();
    // One entry, so the failed write must not leave a partial or temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()), {}), 1) << "only the filler";

    disk.free_space();
    one_board();
    ASSERT_TRUE(wait_until([&] { return said("结果记录已补写"); }, 30s))
        << window.statusBar()->currentMessage().toStdString();
    // The second board's own record and the one kept from the first.
    EXPECT_EQ(work_.records().size(), 2U);

    disk.fill();
    one_board();
    // The first round showed this text too, but the message about the late write has replaced it
    // in the status bar since, so the wait is met by the third board's report.
    ASSERT_TRUE(wait_until([&] { return said("1 条记录等待写入"); }, 30s));
    window.close();
    // One line, for the third board: the first record was written in the second round and must not
    // be printed again. There is no wait, so the line must be out before close() returns.
    ASSERT_EQ(error_lines.size(), 1U);
    const BoardRecord printed = engine::parse_record(QByteArray::fromStdString(error_lines[0]));
    EXPECT_EQ(printed.port, simulator_->device(0).force_load_address());
    EXPECT_EQ(printed.outcome.kind, OutcomeKind::done);
    // Slots the window fills itself count from 0.
    EXPECT_EQ(printed.slot, std::optional<int>(0));
}

}  // namespace
}  // namespace kuv::station::testing
