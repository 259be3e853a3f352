// Both window scanners through the real libusb against a simulated board on emulated USB: the new-port
// scanner reports the board when it is plugged, and the slot scanner follows it from its force-load port to
// the fastboot device it reboots into on the same port. The executable has its own main(): it restarts
// itself under umockdev's preload, then runs the tests in a QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/burn_engine.h"
#include "engine/burn_test_host.h"
#include "plans/window_config.h"
#include "scanner_test_support.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "sim_test_support.h"
#include "station/dev_scanner.h"
#include "station/new_dev_scanner.h"

namespace kuv::station {
namespace {

using namespace std::chrono_literals;
using test::CapturedOutput;
using test::wait_until;

class ScannersUsbTest : public ::testing::Test {
  protected:
    // The simulator's emulated USB exists from here on; its board is plugged by start().
    void create_board(const std::string& scenario_json) {
        sim::SimulatorOptions options;
        options.scenario = sim::parse_scenario(QByteArray::fromStdString(scenario_json), "test scenario");
        options.output = out_.path() / "out";
        simulator_ = std::make_unique<sim::Simulator>(
            std::move(options),
            std::make_unique<sim::usb::UsbTransport>(std::vector<sim::usb::UsbPortPath>{{1, {2, 4}}}));
    }
    void TearDown() override {
        if (simulator_) {
            simulator_->stop();
        }
    }

    sim::testing::TempDir out_;
    sim::testing::TempDir work_;
    std::unique_ptr<sim::Simulator> simulator_;
};

TEST_F(ScannersUsbTest, NewDevScannerReportsABoardPluggedAfterItStarted) {
    create_board(R"({})");
    CapturedOutput captured;
    std::vector<std::string> reported;
    {
        NewDevScanner scanner(
            {}, [] { return open_usb_bus(); }, captured.output());
        QObject::connect(&scanner, &NewDevScanner::new_dev_signal, &scanner,
                         [&](const QString& name) { reported.push_back(name.toStdString()); });
        scanner.start();
        ASSERT_TRUE(wait_until([&] { return captured.has("print: dev scan start"); }, 2s));
        wait_until([] { return false; }, 300ms);  // the baseline, with no board
        simulator_->start();
        EXPECT_TRUE(wait_until([&] { return !reported.empty(); }, 3s));
        scanner.stop_event.set();
        EXPECT_TRUE(wait_until([&] { return scanner.runs_ended() == 1; }, 1s));
    }  // every libusb context is gone before the simulator stops
    EXPECT_EQ(reported, std::vector<std::string>{"/usb/1-2.4"});
}

TEST_F(ScannersUsbTest, DevScannerFollowsTheBoardToItsFastbootDevice) {
    create_board(R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})");
    simulator_->start();
    const std::string port = simulator_->device(0).force_load_address();
    ASSERT_EQ(port, "/usb/1-2.4");

    sim::testing::write_file(work_.path() / "loader.img", sim::testing::pattern_bytes(20000, 21));
    const std::string config_path = (work_.path() / "kuv.xml").string();
    std::ofstream(config_path) << R"(<kuv><bootrom tool="uart" baud="115200" cycle="1">
<command name="auth"/><image name="loader" id="0x7" path="loader.img"/></bootrom></kuv>)";
    const auto config =
        xml_parse_window_config(config_path, [](const std::string& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(config);

    CapturedOutput captured;
    std::vector<std::string> reported;
    {
        DevScannerSources sources;
        sources.os = Os::Linux;
        sources.open_usb_bus = [] { return open_usb_bus(); };
        sources.poll = 50ms;
        sources.output = captured.output();
        DevScanner scanner(sources);
        QObject::connect(&scanner, &DevScanner::found_fastboot_device_sig, &scanner,
                         [&](const QString& serial) { reported.push_back(serial.toStdString()); });
        scanner.set_com_no(port);
        scanner.start();
        ASSERT_TRUE(wait_until([&] { return captured.has("print: scan thread sleep"); }, 2s));

        // The serial stage through the board's bulk endpoints; the board then reboots into its bootloader.
        engine::testing::TestPanel panel;
        engine::BurnEngine engine{panel, panel, panel.words};
        panel.set_config(config->config_data, config_path);
        panel.set_dev_name(port);
        panel.set_channel(engine::open_burn_channel(port, 115200));
        engine.set_command_pause(10ms);
        std::thread serial_stage([&, what = panel.burn_run()] { panel.run_engine(engine, what); });
        const bool stage_done = panel.wait_for_stops(1, 30s);
        engine.request_stop();
        serial_stage.join();
        panel.set_channel(nullptr);
        ASSERT_TRUE(stage_done);
        EXPECT_EQ(panel.wakeups, 1);

        scanner.wake_up();
        EXPECT_TRUE(wait_until([&] { return !reported.empty(); }, 10s));
        scanner.end();
        EXPECT_TRUE(wait_until([&] { return scanner.runs_ended() == 1; }, 2s));
    }
    EXPECT_EQ(reported, std::vector<std::string>{simulator_->device(0).fastboot_serial()});
    EXPECT_TRUE(captured.has("info: the physical port /usb/1-2.4 connects to is 1-2.4"));
}

}  // namespace
}  // namespace kuv::station

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
