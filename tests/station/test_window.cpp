// The main window: its eight slots, the tool bar's global configuration, cache clearing and station name, the
// automatic detection's dispatch to vacant slots, closing.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSysInfo>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/loggers.h"
#include "station/my_window.h"
#include "station/slot_cache.h"
#include "station/window_records.h"
#include "station_fixture.h"
#include "ui_device.h"
#include "ui_group.h"
#include "ui_main_window.h"

namespace kuv::station::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSerialOnly =
    R"(<bootrom tool="uart" baud="115200"><image name="a" id="0x1" path="a.img"/></bootrom>)";

// Puts `name` in place of the tool bar's station name, as a user's typing does (QTest types ASCII only),
// and ends the editing with Return.
void type_station_name(MyWindow& window, const QString& name) {
    QLineEdit& field = window.station_name_field();
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Delete);
    field.insert(name);
    QTest::keyClick(&field, Qt::Key_Return);
}

class WindowTest : public ::testing::Test {
  protected:
    StationSources sources() {
        StationSources sources = StationSources::platform();
        sources.choose_config_file = [this](QWidget*) { return chosen_file_; };
        sources.confirm_cache_cleared = [this](QWidget*) { ++cache_messages_; };
        sources.end_process = [this](int status) { end_statuses_.push_back(status); };
        return sources;
    }

    WorkingFolder work_;
    QString chosen_file_;
    int cache_messages_ = 0;
    std::vector<int> end_statuses_;
};

TEST_F(WindowTest, EightSlotsInTwoRowsOfFourUnderTheVersionTitle) {
    MyWindow window(sources());
    EXPECT_EQ(window.windowTitle(), "KUV v6.2.0");
    EXPECT_EQ(window.windowIcon().availableSizes(), QList<QSize>{QSize(200, 200)});
    ASSERT_EQ(window.dev_group_list().size(), 8U);
    QGridLayout& grid = *window.form().gridLayout_2;
    for (int index = 0; index < 8; ++index) {
        MyDevGroupPort* slot = window.dev_group_list()[static_cast<std::size_t>(index)];
        SCOPED_TRACE(index);
        EXPECT_EQ(slot->objectName(), QString::number(index));
        EXPECT_EQ(slot->dev_group_name(), QString::number(index));
        EXPECT_EQ(slot->minimumSize(), QSize(255, 285));
        EXPECT_EQ(slot->maximumSize(), QSize(255, 285));
        EXPECT_EQ(grid.itemAtPosition(index / 4, index % 4)->widget(), slot);
        EXPECT_EQ(slot->form().deviceName->count(), 6);
    }
    EXPECT_EQ(window.slot_status(), std::vector<bool>(8, true));
    EXPECT_FALSE(window.form().autoEnableCheckBox->isEnabled());
    EXPECT_FALSE(window.form().ufsParaCheckBox->isEnabled());
}

TEST(WindowSize, SeventyPercentOfTheScreenTruncated) {
    EXPECT_EQ(window_size_for(QSize(1920, 1080)), QSize(1344, 756));
    // 1440 * 0.7 is a double just below 1008.
    EXPECT_EQ(window_size_for(QSize(2560, 1440)), QSize(1792, 1007));
    EXPECT_EQ(window_size_for(QSize(1366, 768)), QSize(956, 537));
}

TEST_F(WindowTest, TheGlobalConfigurationReachesBoundAndLaterPanels) {
    MyWindow window(sources());
    const QString global = work_.write_config("global/g.xml", kSerialOnly);
    MyDevGroupPort& slot0 = *window.dev_group_list()[0];
    slot0._bind_device_(QStringLiteral("/usb/1-4"));
    ASSERT_NE(slot0.device_widget(), nullptr);

    chosen_file_.clear();
    window.form().loadFile->trigger();
    EXPECT_FALSE(slot0.conFilePath.has_value());

    chosen_file_ = global;
    window.form().loadFile->trigger();
    EXPECT_EQ(window.form().statusbar->currentMessage(), "    导入全局配置文件g.xml");
    for (MyDevGroupPort* slot : window.dev_group_list()) {
        EXPECT_EQ(slot->conFilePath, std::optional<QString>(global));
    }
    EXPECT_EQ(slot0.device_widget()->form().configPath->text(), "g.xml");

    MyDevGroupPort& slot5 = *window.dev_group_list()[5];
    slot5._bind_device_(QStringLiteral("/usb/1-5"));
    EXPECT_EQ(slot5.device_widget()->form().configPath->text(), "g.xml");
}

TEST_F(WindowTest, ClearingTheCacheEmptiesAnExistingFileAndAlwaysConfirms) {
    MyWindow window(sources());
    window.form().clearCache->trigger();
    EXPECT_FALSE(QFile::exists(QStringLiteral("runLogs/cache.txt")));
    EXPECT_EQ(cache_messages_, 1);

    work_.write_cache("设备组0 设备序号0 文件路径：/a/b.xml\n");
    window.form().clearCache->trigger();
    EXPECT_TRUE(QFile::exists(QStringLiteral("runLogs/cache.txt")));
    EXPECT_EQ(work_.cache_bytes(), QByteArray());
    EXPECT_EQ(cache_messages_, 2);
}

// A file the user relies on that the disk does not take is said in the status bar (and, for a slot's, in
// its log view): the slot cache, and the run log itself.
TEST_F(WindowTest, FilesTheDiskDoesNotTakeAreSaidInTheStatusBar) {
    MyWindow window(sources());
    const auto status = [&] { return window.statusBar()->currentMessage().toStdString(); };

    // The cache file's place is taken by a folder: it cannot be replaced.
    std::filesystem::create_directories(work_.path() / "runLogs" / "cache.txt");
    window.dev_group_list()[0]->_bind_device_(QStringLiteral("/dev/kuv-no-such-tty"));
    chosen_file_ = work_.write_config("cfg/kuv.xml", kSerialOnly);
    window.form().loadFile->trigger();
    EXPECT_NE(status().find("配置缓存未写入: "), std::string::npos) << status();
    EXPECT_TRUE(window.dev_group_list()[0]->device_widget()->form().logShow->toPlainText().contains(
        QStringLiteral("配置缓存未写入")));
    // A station name the cache does not take is said, and is still the one the field shows and the records
    // carry.
    type_station_name(window, QStringLiteral("S-1"));
    EXPECT_NE(status().find("工位名称未保存: "), std::string::npos) << status();
    EXPECT_EQ(window.station_name_field().text(), "S-1");
    EXPECT_EQ(window_station_name()->get(), "S-1");

    RunLogSettings settings;
    settings.folder = work_.path() / "logs";
    settings.report_failure = [](const std::string&) {};
    std::filesystem::create_directories(settings.folder);
    std::filesystem::create_symlink("/dev/full", settings.folder / settings.file_name);
    logger().open(std::move(settings));
    logger().info("a record the disk does not take");
    logger().flush();
    const bool said =
        wait_until([&] { return status().find("运行日志: cannot write to ") != std::string::npos; }, 5s);
    shutdown_run_log();
    EXPECT_TRUE(said) << status();
    EXPECT_NE(status().find("No space left on device"), std::string::npos) << status();
}

TEST_F(WindowTest, TheDetectionConfigurationUnlocksTheSwitch) {
    MyWindow window(sources());
    chosen_file_ = work_.write_config("auto.xml", kSerialOnly);
    window.form().loadConfigPushButton->click();
    EXPECT_EQ(window.form().configFileLineEdit->text(), chosen_file_);
    EXPECT_TRUE(window.form().autoEnableCheckBox->isEnabled());
    EXPECT_TRUE(window.form().ufsParaCheckBox->isEnabled());

    window.form().autoEnableCheckBox->click();
    EXPECT_TRUE(window.new_dev_scanner().isRunning() || window.new_dev_scanner().isFinished());
    EXPECT_FALSE(window.form().ufsParaCheckBox->isEnabled());
    EXPECT_FALSE(window.form().loadConfigPushButton->isEnabled());

    window.form().autoEnableCheckBox->click();
    EXPECT_TRUE(window.new_dev_scanner().stop_event.is_set());
    EXPECT_TRUE(window.form().ufsParaCheckBox->isEnabled());
    EXPECT_TRUE(window.form().loadConfigPushButton->isEnabled());
    EXPECT_TRUE(window.new_dev_scanner().wait(2000));
}

TEST_F(WindowTest, NewPortsGoToTheFirstVacantSlotAndANinthOnlyWarns) {
    MyWindow window(sources());
    window.form().configFileLineEdit->setText(work_.write_config("auto.xml", kSerialOnly));

    window.dispatch_new_task(QStringLiteral("no port in here"));
    EXPECT_EQ(window.slot_status(), std::vector<bool>(8, true));

    for (int board = 0; board < 8; ++board) {
        window.dispatch_new_task(QStringLiteral("/usb/1-%1").arg(board + 1));
    }
    EXPECT_EQ(window.slot_status(), std::vector<bool>(8, false));
    for (int index = 0; index < 8; ++index) {
        MyDevGroupPort& slot = *window.dev_group_list()[static_cast<std::size_t>(index)];
        ASSERT_NE(slot.device_widget(), nullptr);
        EXPECT_EQ(slot.device_widget()->dev_name(), "/usb/1-" + std::to_string(index + 1));
        EXPECT_EQ(slot.device_widget()->form().configPath->text(), "auto.xml");
        EXPECT_EQ(slot.device_widget()->form().startRun->text(), MyDevPort::stopTxt);
    }

    window.dispatch_new_task(QStringLiteral("/usb/1-9"));
    // Unbinding a slot afterwards does not bring the dropped port back.
    MyDevGroupPort& slot3 = *window.dev_group_list()[3];
    slot3._bind_device_(QString());
    EXPECT_EQ(window.find_next_vacant_slot(), std::optional<int>(3));
    EXPECT_EQ(slot3.device_widget(), nullptr);

    window.dispatch_new_task(QStringLiteral("/usb/1-10"));
    ASSERT_NE(slot3.device_widget(), nullptr);
    EXPECT_EQ(slot3.device_widget()->dev_name(), "/usb/1-10");
}

TEST(NewDevicePort, CaptionsAndNames) {
    EXPECT_EQ(port_of_new_device(QStringLiteral("/usb/1-2.4")),
              std::optional<QString>(QStringLiteral("/usb/1-2.4")));
    EXPECT_EQ(port_of_new_device(QStringLiteral("/dev/ttyUSB0")),
              std::optional<QString>(QStringLiteral("/dev/ttyUSB0")));
    EXPECT_EQ(port_of_new_device(QStringLiteral("Boot COM (COM3) (COM12)")), std::nullopt);
    EXPECT_EQ(port_of_new_device(QStringLiteral("tcp:127.0.0.1:5554")), std::nullopt);
}

// The station name in the tool bar: the host name until one is typed; a typed name is kept in the slot cache
// beside the slots' lines (an older cache without it still reads) and shown by the next window; emptied, it
// is the host name again; clearing the cache forgets the slots' configurations, not the name.
TEST_F(WindowTest, TheStationNameIsTheHostNameUntilOneIsTypedAndIsKeptWithTheSlotCache) {
    const QString host = QSysInfo::machineHostName();
    const QByteArray slot_line = "设备组3 设备序号0 文件路径：/cfg/a.xml\n";
    work_.write_cache(slot_line);
    {
        MyWindow window(sources());
        EXPECT_EQ(window.station_name_field().text(), host);
        EXPECT_EQ(work_.cache_bytes(), slot_line);

        type_station_name(window, QStringLiteral("  线体7   工位3 "));
        EXPECT_EQ(window.station_name_field().text(), "线体7 工位3");
        EXPECT_EQ(work_.cache_bytes(), slot_line + "工位名称：线体7 工位3\n");
    }
    EXPECT_EQ(cached_config_paths(slot_cache_path(), QStringLiteral("3"), 0), QStringList{"/cfg/a.xml"});

    MyWindow again(sources());
    EXPECT_EQ(again.station_name_field().text(), "线体7 工位3");
    again.form().clearCache->trigger();
    EXPECT_EQ(work_.cache_bytes(), "工位名称：线体7 工位3\n");
    EXPECT_EQ(again.station_name_field().text(), "线体7 工位3");

    type_station_name(again, QString());
    EXPECT_EQ(again.station_name_field().text(), host);
    EXPECT_EQ(work_.cache_bytes(), QByteArray());
}

// Each board's record carries the station name the field held when the board began: a name changed between
// two boards is the next board's.
TEST_F(WindowTest, ABoardsRecordCarriesTheStationNameTypedBeforeItsStart) {
    MyWindow window(sources());
    MyDevGroupPort& slot = *window.dev_group_list()[2];
    slot._bind_device_(QStringLiteral("/dev/kuv-no-such-tty"));
    ASSERT_NE(slot.device_widget(), nullptr);
    MyDevPort& panel = *slot.device_widget();
    panel.load_config_file(work_.write_config("cfg/kuv.xml", kSerialOnly));
    // The port does not open: the board's record ends at once; Stop readies the panel for the next.
    const auto one_board = [&](std::size_t boards) {
        panel.form().startRun->click();
        ASSERT_TRUE(wait_until([&] { return work_.records().size() == boards; }, 10s));
        panel.form().startRun->click();
        ASSERT_TRUE(wait_until([&] { return panel.threads_ended(); }, 5s));
    };

    type_station_name(window, QStringLiteral("线体7 工位3"));
    one_board(1);
    type_station_name(window, QStringLiteral("line 8, \"B\""));
    one_board(2);
    type_station_name(window, QString());
    one_board(3);

    std::vector<std::string> stations;
    for (const engine::BoardRecord& record : work_.records()) {
        stations.push_back(record.station);
    }
    EXPECT_EQ(stations, (std::vector<std::string>{"线体7 工位3", "line 8, \"B\"",
                                                  QSysInfo::machineHostName().toStdString()}));
}

// A panel's stand-in for records made without one.
class NamedDevice : public engine::BurnHost {
  public:
    std::string dev_name() const override { return "COM9"; }
    engine::BurnChannel* ser() override { return nullptr; }
};

// The fastboot tool's version line in the window's records is read once per process on the reader's thread,
// which the window starts as it opens: a board's Start on the window's thread never runs the tool (this one
// answers only when the test lets it, long after a Start that ran it would have given up on it), and every
// record carries the line.
TEST_F(WindowTest, TheToolsVersionIsReadOnceOffTheWindowsThread) {
    const std::filesystem::path tool = work_.path() / "slow-fastboot";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "echo run >> \"$0.runs\"\n"
                           "while [ ! -e \"$0.go\" ]; do sleep 0.01; done\n"
                           "echo 'fastboot version 9.9.9-slow'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const auto runs = [&] {
        std::ifstream file(tool.string() + ".runs");
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(file), {}, '\n'));
    };

    FastbootVersionReader reader(tool.string());
    const RecordSettings settings{1, work_.path() / "results", "run.log", nullptr, tool.string()};
    std::filesystem::create_directories(settings.folder);
    std::vector<engine::BoardRecord> ended;
    NamedDevice device;
    WindowRecords first(device, settings,
                        {{}, [&](const engine::BoardRecord& r) { ended.push_back(r); }, {}});
    WindowRecords second(device, settings,
                         {{}, [&](const engine::BoardRecord& r) { ended.push_back(r); }, {}});
    first.begin();
    second.begin();
    ASSERT_TRUE(wait_until([&] { return runs() == 1; }, 5s)) << "the reader runs the tool";
    std::ofstream(tool.string() + ".go");
    first.stopped(PanelStop::user);
    second.stopped(PanelStop::user);
    first.begin();
    first.stopped(PanelStop::user);

    ASSERT_EQ(ended.size(), 3U);
    for (const engine::BoardRecord& record : ended) {
        EXPECT_EQ(record.fastboot_version, "fastboot version 9.9.9-slow");
        EXPECT_EQ(record.station, QSysInfo::machineHostName().toStdString());
    }
    reader.join();
    EXPECT_EQ(runs(), 1);
}

// Whatever closes the window, every panel is asked to stop and the run log is flushed before the panels are
// waited for (Windows may end the process while they end), flushed again at the end, and the process ended
// with status 0.
TEST_F(WindowTest, ClosingStopsEveryPanelFlushesTheRunLogFirstThenEndsTheProcess) {
    for (const CloseCause cause : {CloseCause::window, CloseCause::console_closed, CloseCause::session_end}) {
        SCOPED_TRACE(static_cast<int>(cause));
        end_statuses_.clear();
        StationSources with_flush = sources();
        MyWindow* closing = nullptr;
        struct Flush {
            bool every_panel_asked;
            bool process_ended;
        };
        std::vector<Flush> flushes;
        with_flush.flush_run_log = [&] {
            bool asked = true;
            for (MyDevGroupPort* slot : closing->dev_group_list()) {
                if (MyDevPort* panel = slot->device_widget()) {
                    asked = asked && panel->stop_flag();
                }
            }
            flushes.push_back({asked, !end_statuses_.empty()});
        };
        MyWindow window(with_flush);
        closing = &window;
        window.form().configFileLineEdit->setText(work_.write_config("auto.xml", kSerialOnly));
        window.dispatch_new_task(QStringLiteral("/usb/1-1"));
        window.dispatch_new_task(QStringLiteral("/usb/1-2"));
        window.show();

        window.close_for(cause);
        EXPECT_EQ(end_statuses_, std::vector<int>{0});
        ASSERT_EQ(flushes.size(), 2U);
        EXPECT_TRUE(flushes[0].every_panel_asked);
        EXPECT_FALSE(flushes[1].process_ended);
        EXPECT_TRUE(window.new_dev_scanner().stop_event.is_set());
        for (MyDevGroupPort* slot : window.dev_group_list()) {
            if (MyDevPort* panel = slot->device_widget()) {
                EXPECT_TRUE(panel->stop_flag());
                EXPECT_TRUE(wait_until([&] { return panel->threads_ended(); }, std::chrono::seconds(5)));
            }
        }
    }
}

// Windows ends the process about 5 s after a console close or at a session end: the panels' wait leaves time
// for the last flush there, while the close button waits longer for the panels.
TEST(CloseWait, FitsWithinTheTimeWindowsGivesWhereItEndsTheProcess) {
    using namespace std::chrono_literals;
    EXPECT_EQ(close_wait_for(CloseCause::window), 10s);
    for (const CloseCause cause : {CloseCause::console_closed, CloseCause::session_end}) {
        EXPECT_LE(close_wait_for(cause) + 1500ms, 5s);
        EXPECT_GE(close_wait_for(cause), 2s);  // long enough for a panel to end its fastboot tool
    }
}

}  // namespace
}  // namespace kuv::station::testing
