// A panel at the edges of its download: payloads that end exactly on a frame boundary, Stop pressed before
// the port has opened, and Stop during a flash whose device never comes, with the time limits the panel's
// guard derives meanwhile.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTextBrowser>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <thread>

#include "sim_fixture.h"
#include "station/my_dev_group_port.h"
#include "station/my_dev_port.h"
#include "station/panel_worker.h"
#include "station_fixture.h"
#include "support/boundary_plan.h"
#include "support/child_processes.h"
#include "support/hang_guard.h"
#include "support/process_counts.h"
#include "ui_device.h"

namespace kuv::station::testing {
namespace {

using namespace std::chrono_literals;

class PanelEdgeTest : public sim::testing::SimulatorFixture {
  public:
    void bind(const QString& name) {
        slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("3"));
        slot_->_bind_device_(name);
        ASSERT_NE(slot_->device_widget(), nullptr);
        panel().burn_engine().set_command_pause(10ms);
    }
    QString port_name() const { return QString::fromStdString(simulator_->device(0).force_load_address()); }
    MyDevPort& panel() { return *slot_->device_widget(); }
    QPushButton& button() { return *panel().form().startRun; }
    QStringList log() { return lines_of(*panel().form().logShow->document()); }
    std::string log_text() { return log().join(QLatin1Char('\n')).toStdString(); }
    bool finished() { return button().text() == MyDevPort::startTxt && panel().threads_ended(); }

    // A file of `size` bytes that takes no room on the disk.
    void add_sparse_file(const std::string& name, std::uintmax_t size) const {
        const std::filesystem::path file = work_.path() / "fw" / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file).close();
        std::filesystem::resize_file(file, size);
    }

    // Binds a panel to the board's port with a configuration of one 40000-byte loader image (id 0x7), after
    // `before_image` (e.g. a delay command); returns the image's bytes.
    Bytes bind_with_loader(const std::string& before_image = {}) {
        const Bytes loader = sim::testing::pattern_bytes(40000, 5);
        std::filesystem::create_directories(work_.path() / "fw");
        sim::testing::write_file(work_.path() / "fw" / "loader.img", loader);
        work_.write_config("fw/kuv.xml",
                           R"(<bootrom tool="uart" baud="115200" cycle="1">)" + before_image +
                               R"(<image name="loader" id="0x7" path="loader.img"/></bootrom>)");
        bind(port_name());
        panel().load_config_file(work_.qpath("fw/kuv.xml"));
        return loader;
    }

    WorkingFolder work_;
    std::unique_ptr<MyDevGroupPort> slot_;
};

TEST_F(PanelEdgeTest, PayloadsOfWholeFramesEndWithoutAnEmptyFrame) {
    start(test::BoundaryPlan::kScenario);
    const test::BoundaryPlan plan = test::write_boundary_plan(work_.path() / "fw");
    bind(port_name());
    panel().load_config_file(work_.qpath("fw/kuv.xml"));
    panel().form().ufsParaCheckBox->setCheckState(Qt::Checked);
    button().click();
    ASSERT_TRUE(wait_until([&] { return log().contains(QStringLiteral("串口阶段镜像下载完成")); }, 30s))
        << log_text();
    ASSERT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));

    EXPECT_EQ(data_frame_lengths(), test::BoundaryPlan::frames());
    const auto transfers = plan.transfers();
    const auto orders = test::BoundaryPlan::transfer_orders();
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(orders[i]));
        EXPECT_EQ(stored_image(orders[i], transfers[i].first), transfers[i].second);
    }
}

TEST_F(PanelEdgeTest, StopBeforeThePortHasOpenedLeavesThePanelReadyForTheNextStart) {
    start(R"({"reboot": "never"})");
    const Bytes loader = bind_with_loader();

    // Stop a moment after Start, at delays that end in every step of the opening: before the serial thread
    // has looked at its task, while it opens the port, and after. After each stop, the next Start downloads
    // the board.
    const auto downloads = [&] { return log().filter(QStringLiteral("loader镜像0下载成功")).size(); };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("stopped " + std::to_string(250 * round) + " us after the start");
        button().click();
        std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
        button().click();
        ASSERT_EQ(button().text(), MyDevPort::startTxt);
        wait_until([] { return false; }, 20ms);  // the opening's queued signal arrives
        ASSERT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));

        const auto before = downloads();
        button().click();
        ASSERT_TRUE(wait_until([&] { return downloads() > before && finished(); }, 10s))
            << "the Start after the stop did not download the board:\n"
            << log_text();
    }
    EXPECT_EQ(stored_image(1, 7), loader);
}

// Stop pressed at the steps of the opening, told apart by what the window has seen of it: nothing yet (the
// Stop comes in the same turn of the event loop as the Start), a moment of the worker's own, and the
// worker's word that the port is open. Each time no port and no descriptor is left open, and the next Start
// downloads the board.
struct OpeningStop {
    const char* name;
    std::function<void(PanelEdgeTest&)> before_stop;
};

void PrintTo(const OpeningStop& c, std::ostream* out) {
    *out << c.name;
}

class PanelOpeningStopTest : public PanelEdgeTest, public ::testing::WithParamInterface<OpeningStop> {
  public:
    // Set on the worker's thread when it tells the window that the port is open.
    std::atomic<bool> port_open_told{false};
};

TEST_P(PanelOpeningStopTest, LeavesNoPortOpenAndTheNextStartDownloads) {
    start(R"({"reboot": "never"})");
    // A short pause before the first packet: a Stop right after the opening meets no exchange half done.
    const Bytes loader = bind_with_loader(R"(<command name="delay" value="0x1"/>)");
    // The simulator holds the port's device node open too.
    const std::string port = port_name().toStdString();
    const std::size_t held = test::descriptors_open_to(port);
    QObject::connect(
        &panel().worker(), &PanelWorker::serOpenSucMsg, &panel(), [this] { port_open_told = true; },
        Qt::DirectConnection);

    button().click();
    GetParam().before_stop(*this);
    button().click();
    ASSERT_EQ(button().text(), MyDevPort::startTxt);
    ASSERT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));
    wait_until([] { return false; }, 20ms);  // a word of the opening still queued arrives
    EXPECT_EQ(panel().ser(), nullptr);
    EXPECT_EQ(test::descriptors_open_to(port), held) << "the port stayed open";
    EXPECT_FALSE(log().contains(QStringLiteral("loader镜像0下载成功"))) << log_text();
    // The UFS check box, locked while a download runs, can be changed again.
    EXPECT_TRUE(panel().form().ufsParaCheckBox->isEnabled())
        << "the UFS check box stayed locked after the stop";

    button().click();
    ASSERT_TRUE(
        wait_until([&] { return log().contains(QStringLiteral("loader镜像0下载成功")) && finished(); }, 10s))
        << "the Start after the stop did not download the board:\n"
        << log_text();
    EXPECT_EQ(stored_image(1, 7), loader);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelOpeningStopTest,
    ::testing::Values(
        OpeningStop{"BeforeTheWorkerRuns", [](PanelEdgeTest&) {}},
        OpeningStop{"WhileThePortOpens", [](PanelEdgeTest&) { std::this_thread::sleep_for(200us); }},
        // The worker has told the window that the port is open, and the Stop comes before the window has
        // heard it: the word that arrives after the Stop begins nothing.
        OpeningStop{"OpenedButNotYetHeard",
                    [](PanelEdgeTest& test) {
                        auto& self = static_cast<PanelOpeningStopTest&>(test);
                        const auto deadline = std::chrono::steady_clock::now() + 5s;
                        while (!self.port_open_told && std::chrono::steady_clock::now() < deadline) {
                            std::this_thread::sleep_for(1ms);  // no events: the word stays queued
                        }
                        ASSERT_TRUE(self.port_open_told) << "the worker never said the port was open";
                    }},
        OpeningStop{"RightAfterItOpened",
                    [](PanelEdgeTest& test) {
                        ASSERT_TRUE(wait_until(
                            [&] { return test.log().filter(QStringLiteral("连接成功")).size() == 1; }, 5s));
                    }}),
    [](const ::testing::TestParamInfo<OpeningStop>& case_info) { return std::string(case_info.param.name); });

// Stop, or an unbinding without a Stop, in each stage of a download, round after round in one process: the
// panel's worker, its guard, the slot's scanner and any fastboot tool end, and every port is closed.
TEST_F(PanelEdgeTest, StopAndUnbindInEveryStageLeaveNoThreadNorDescriptorBehind) {
    enum class Stage { opening, serial, fastboot };
    enum class Leave { stop, unbind };
    start(R"({"reboot": "never"})");
    std::filesystem::create_directories(work_.path() / "fw");
    sim::testing::write_file(work_.path() / "fw" / "loader.img", sim::testing::pattern_bytes(4000, 5));
    // The serial stage pauses in its delay before any packet: the board is never touched.
    const QString config = work_.write_config("fw/kuv.xml", R"(<bootrom tool="uart" baud="115200">
  <command name="delay" value="0x5"/><image name="loader" id="0x7" path="loader.img"/></bootrom>
<bootloader tool="fastboot" cycle="0"><image name="boot" partition="boot" path="loader.img"/></bootloader>)");
    slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("3"));
    const int children = test::child_count();

    const auto download_and_leave = [&](Stage stage, Leave leave) {
        slot_->_bind_device_(stage == Stage::fastboot ? QStringLiteral("tcp:127.0.0.1:9") : port_name());
        ASSERT_NE(slot_->device_widget(), nullptr);
        panel().load_config_file(config);
        button().click();
        if (stage == Stage::serial) {
            ASSERT_TRUE(wait_until([&] { return log().contains(QStringLiteral("发送delay命令")); }, 5s))
                << log_text();
        } else if (stage == Stage::fastboot) {
            ASSERT_TRUE(wait_until([&] { return test::child_count() > children; }, 10s)) << log_text();
        }
        if (leave == Leave::stop) {
            button().click();
        }
        slot_->on_bindButton_clicked();
        ASSERT_EQ(slot_->device_widget(), nullptr);
    };

    struct Round {
        Stage stage;
        Leave leave;
        const char* name;
    };
    const Round kinds[] = {{Stage::opening, Leave::stop, "Stop while opening"},
                           {Stage::opening, Leave::unbind, "unbound while opening"},
                           {Stage::serial, Leave::stop, "Stop in the serial stage"},
                           {Stage::serial, Leave::unbind, "unbound in the serial stage"},
                           {Stage::fastboot, Leave::stop, "Stop in the fastboot stage"},
                           {Stage::fastboot, Leave::unbind, "unbound in the fastboot stage"}};
    // One round of each kind first makes what the process keeps once made (the run log's threads, Qt's).
    for (const Round& kind : kinds) {
        SCOPED_TRACE(std::string("first ") + kind.name);
        download_and_leave(kind.stage, kind.leave);
        ASSERT_TRUE(wait_until([&] { return test::child_count() == children; }, 5s));
    }
    wait_until([] { return false; }, 500ms);  // the last scanner and worker leave
    const std::size_t threads = test::thread_count();
    const std::size_t descriptors = test::descriptor_count();
    // Then 20 rounds, the kinds in turn: after each, every thread and descriptor it made is gone again.
    for (int round = 0; round < 20; ++round) {
        const Round& kind = kinds[static_cast<std::size_t>(round) % std::size(kinds)];
        SCOPED_TRACE("round " + std::to_string(round) + ": " + kind.name);
        download_and_leave(kind.stage, kind.leave);
        EXPECT_TRUE(wait_until(
            [&] {
                return test::thread_count() <= threads && test::descriptor_count() <= descriptors &&
                       test::child_count() == children;
            },
            5s))
            << test::thread_count() << " threads (" << threads << " before), " << test::descriptor_count()
            << " descriptors (" << descriptors << " before), " << test::child_count() << " children; "
            << test::what_runs();
    }
}

// A panel bound to a fastboot serial number whose device never comes: the tool waits until it is ended.
class PanelFlashTest : public PanelEdgeTest {
  protected:
    void SetUp() override {
        // Two force-load images of 51200 bytes in all, two partitions of 3 and 6 MiB.
        add_sparse_file("a.img", 25600);
        add_sparse_file("b.img", 25600);
        add_sparse_file("boot.img", 3 * 1048576);
        add_sparse_file("system.img", 6 * 1048576);
        work_.write_config("fw/kuv.xml", R"(<bootrom tool="uart" baud="115200" cycle="1">
  <image name="a" id="0x1" path="a.img"/>
  <image name="b" id="0x2" path="b.img"/>
</bootrom>
<bootloader tool="fastboot" cycle="0">
  <image name="boot" partition="boot" path="boot.img"/>
  <image name="system" partition="system" path="system.img"/>
</bootloader>)");
        children_before_ = test::child_count();
        bind(QStringLiteral("tcp:127.0.0.1:9"));
        panel().load_config_file(work_.qpath("fw/kuv.xml"));
        button().click();
        ASSERT_TRUE(wait_until([&] { return test::child_count() > children_before_; }, 10s))
            << "the fastboot tool did not start\n"
            << log_text();
    }

    // Presses Stop; a stop that cannot end the tool fails the test within seconds instead of hanging.
    void press_stop() {
        const test::HangGuard guard(5s, "Stop did not end the download: the fastboot tool kept it waiting");
        button().click();
    }

    int children_before_ = 0;
};

TEST_F(PanelFlashTest, StopEndsTheWaitingToolAndLeavesNoProcess) {
    press_stop();
    EXPECT_EQ(button().text(), MyDevPort::startTxt);
    EXPECT_TRUE(wait_until([&] { return panel().threads_ended(); }, 2s));
    EXPECT_EQ(test::child_count(), children_before_) << "a fastboot tool outlived the stop";
}

TEST_F(PanelFlashTest, TheGuardsLimitsFollowTheDefaultRatesAndAddUpEveryImage) {
    press_stop();
    const engine::TimingGuard& guard = panel().timing_guard();
    EXPECT_EQ(guard.totals().force_download_total_size, 51200U);
    EXPECT_EQ(guard.totals().fastboot_download_total_size, 9U * 1048576);
    // 120 s and 10240 bytes per second; 60 s and 3 MiB per second.
    EXPECT_DOUBLE_EQ(guard.force_download_time_limit(), 125.0);
    EXPECT_DOUBLE_EQ(guard.fastboot_download_time_limit(), 63.0);
}

}  // namespace
}  // namespace kuv::station::testing
