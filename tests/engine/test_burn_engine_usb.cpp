// The window's burn engine over the USB bulk channel of a "/usb/" port name, against a simulated board on
// emulated USB seen through the real libusb; then the fastboot stage with the real tool. The executable has
// its own main(): it restarts itself under umockdev's preload.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "burn_test_host.h"
#include "engine/burn_engine.h"
#include "plans/window_config.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "sim_test_support.h"

namespace kuv::engine::testing {
namespace {

using namespace std::chrono_literals;
using sim::testing::pattern_bytes;
using sim::testing::read_file;

class BurnEngineUsbTest : public ::testing::Test {
  protected:
    void start(const std::string& scenario_json) {
        sim::SimulatorOptions options;
        options.scenario = sim::parse_scenario(QByteArray::fromStdString(scenario_json), "test scenario");
        options.output = out_.path() / "out";
        simulator_ = std::make_unique<sim::Simulator>(
            std::move(options),
            std::make_unique<sim::usb::UsbTransport>(std::vector<sim::usb::UsbPortPath>{{1, {2, 4}}}));
        simulator_->start();
    }
    void TearDown() override {
        if (simulator_) {
            simulator_->stop();
        }
    }

    // One run up to its end, which stops the panel.
    void run_to_panel_stop() {
        engine_.clear_stop();
        const int before = panel_.stops();
        std::thread run([this, what = panel_.burn_run()] { panel_.run_engine(engine_, what); });
        EXPECT_TRUE(panel_.wait_for_stops(before + 1, 60s));
        engine_.request_stop();
        run.join();
    }

    sim::testing::TempDir out_;
    sim::testing::TempDir work_;
    std::unique_ptr<sim::Simulator> simulator_;
    TestPanel panel_;
    BurnEngine engine_{panel_, panel_, panel_.words};
};

TEST_F(BurnEngineUsbTest, TwoStageDownloadThroughTheBulkEndpoints) {
    start(R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})");
    const Bytes loader = pattern_bytes(100000, 21);
    const Bytes boot = pattern_bytes(70000, 22);
    sim::testing::write_file(work_.path() / "loader.img", loader);
    sim::testing::write_file(work_.path() / "boot.img", boot);
    const std::string config_path = (work_.path() / "kuv.xml").string();
    std::ofstream(config_path) << R"(<kuv><bootrom tool="uart" baud="115200" cycle="1">
<command name="auth"/><image name="loader" id="0x7" path="loader.img"/></bootrom>
<bootloader tool="fastboot" cycle="1"><image name="boot" partition="boot" path="boot.img"/></bootloader></kuv>)";
    const auto config =
        xml_parse_window_config(config_path, [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(config);
    panel_.set_config(config->config_data, config_path);
    engine_.set_command_pause(10ms);

    const std::string port = simulator_->device(0).force_load_address();
    ASSERT_EQ(port, "/usb/1-2.4");
    panel_.set_dev_name(port);
    panel_.set_channel(open_burn_channel(port, 115200));
    run_to_panel_stop();
    const auto first = panel_.lines();
    EXPECT_NE(std::find(first.begin(), first.end(), "loader镜像0下载成功\n"), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), "串口阶段镜像下载完成"), first.end());
    EXPECT_EQ(read_file(out_.path() / "out" / "dev0" / "images" / "001-id7.bin"), loader);

    ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 10s));
    panel_.set_channel(nullptr);
    panel_.set_dev_name(simulator_->device(0).fastboot_serial());
    panel_.clear_record();
    run_to_panel_stop();
    const auto second = panel_.lines();
    EXPECT_NE(std::find(second.begin(), second.end(), "boot镜像烧写成功.\n"), second.end());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().rfind(">>> xml命令执行完成，总耗时", 0), 0U) << second.back();
    EXPECT_EQ(read_file(out_.path() / "out" / "dev0" / "fastboot" / "boot.img"), boot);
}

// The window's Stop reaches the engine from the window's thread while a bulk transfer waits for a silent
// board: the stop cancels the transfer and returns at once, the run ends, and the port is released by the
// thread that owns it, not by the one that stopped it.
TEST_F(BurnEngineUsbTest, AStopDuringAPendingTransferDoesNotWaitForIt) {
    start(R"({"faults": [{"type": "CONN_START", "every": true, "action": "silent"}]})");
    sim::testing::write_file(work_.path() / "a.img", pattern_bytes(1000, 23));
    const std::string config_path = (work_.path() / "kuv.xml").string();
    std::ofstream(config_path) << R"(<kuv><bootrom tool="uart" baud="115200">
<image name="a" id="0x1" path="a.img"/></bootrom></kuv>)";
    const auto config =
        xml_parse_window_config(config_path, [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(config);
    panel_.set_config(config->config_data, config_path);
    const std::string port = simulator_->device(0).force_load_address();
    panel_.set_dev_name(port);
    panel_.set_channel(open_burn_channel(port, 115200));

    engine_.clear_stop();
    std::thread run([this, what = panel_.burn_run()] { panel_.run_engine(engine_, what); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto conn_start_sent = [this] {
        const std::vector<std::string> lines = panel_.lines();
        return std::find(lines.begin(), lines.end(), "开始下载a镜像0") != lines.end();
    };
    while (!conn_start_sent() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(conn_start_sent());
    std::this_thread::sleep_for(200ms);  // CONN_START is out; the read of its reply waits
    const auto stop_started = std::chrono::steady_clock::now();
    engine_.request_stop();
    const auto stop_took = std::chrono::steady_clock::now() - stop_started;
    run.join();
    EXPECT_LT(stop_took, 200ms) << "the stop waited for the cancelled transfer";
    panel_.set_channel(nullptr);  // the owner's close releases the device
    EXPECT_EQ(panel_.stops(), 0);
}

}  // namespace
}  // namespace kuv::engine::testing

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
