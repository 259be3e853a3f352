// Two slots download two simulated boards on emulated USB through the real libusb: each slot's scanner
// follows its own board from the force-load port to the fastboot device on the same port, also when the
// other board reaches its bootloader first, and the slot hands that serial number to its panel. The
// executable has its own main(): it restarts itself under umockdev's preload, then runs the tests in a
// QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QPushButton>
#include <QTextBrowser>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "sim_test_support.h"
#include "station/my_dev_group_port.h"
#include "station_fixture.h"
#include "support/child_processes.h"
#include "ui_device.h"
#include "ui_group.h"

namespace kuv::station::testing {
namespace {

using namespace std::chrono_literals;
using sim::testing::pattern_bytes;
using sim::testing::read_file;

const std::string kTwoStages = R"(<bootrom tool="uart" baud="115200" cycle="1">
  <image name="loader" id="0x7" path="loader.img"/>
</bootrom>
<bootloader tool="fastboot" cycle="1">
  <image name="boot" partition="boot" path="boot.img"/>
</bootloader>)";

class SlotsUsbTest : public ::testing::Test {
  protected:
    void TearDown() override {
        slots_.clear();
        if (simulator_) {
            simulator_->stop();
        }
    }
    void start_boards(int count) {
        sim::SimulatorOptions options;
        options.scenario = sim::parse_scenario(R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})",
                                               "test scenario");
        options.device_count = count;
        options.output = out_.path() / "out";
        std::vector<sim::usb::UsbPortPath> ports;
        for (int board = 0; board < count; ++board) {
            ports.push_back({1, {2, static_cast<std::uint8_t>(4 + board)}});
        }
        simulator_ = std::make_unique<sim::Simulator>(
            std::move(options), std::make_unique<sim::usb::UsbTransport>(std::move(ports)));
        simulator_->start();
    }
    // A slot bound to a board's /usb/ port with short engine pauses and a fast scanner, started.
    MyDevGroupPort& start_slot(int board, const QString& config) {
        DevScannerSources sources = DevScannerSources::platform();
        sources.poll = 100ms;
        slots_.push_back(std::make_unique<MyDevGroupPort>(QString::number(board), sources));
        MyDevGroupPort& slot = *slots_.back();
        QObject::connect(
            &slot.dev_scanner(), &DevScanner::found_fastboot_device_sig, &slot,
            [this, board](const QString& serial) { found_[board].push_back(serial.toStdString()); });
        slot._bind_device_(QString::fromStdString(simulator_->device(board).force_load_address()));
        MyDevPort& panel = *slot.device_widget();
        panel.burn_engine().set_command_pause(10ms);
        panel.load_config_file(config);
        panel.form().startRun->click();
        return slot;
    }
    static bool finished(MyDevGroupPort& slot) {
        MyDevPort& panel = *slot.device_widget();
        return panel.form().startRun->text() == MyDevPort::startTxt && panel.threads_ended() &&
               lines_of(*panel.form().logShow->document()).filter(QStringLiteral("xml命令执行完成")).size() ==
                   1;
    }
    Bytes partition(int board, const std::string& name) const {
        return read_file(out_.path() / "out" / ("dev" + std::to_string(board)) / "fastboot" /
                         (name + ".img"));
    }

    sim::testing::TempDir out_;
    WorkingFolder work_;
    std::unique_ptr<sim::Simulator> simulator_;
    std::vector<std::unique_ptr<MyDevGroupPort>> slots_;
    // The serial numbers each board's slot scanner reported, by board.
    std::map<int, std::vector<std::string>> found_;
};

TEST_F(SlotsUsbTest, EachSlotTakesTheFastbootDeviceOnItsOwnPort) {
    const Bytes loader = pattern_bytes(60000, 11);
    const Bytes boot = pattern_bytes(120000, 12);
    std::filesystem::create_directories(work_.path() / "fw");
    sim::testing::write_file(work_.path() / "fw" / "loader.img", loader);
    sim::testing::write_file(work_.path() / "fw" / "boot.img", boot);
    const QString config = work_.write_config("fw/kuv.xml", kTwoStages);
    start_boards(2);

    // The board on 1-2.5 starts first and is in its bootloader before the other has finished its serial
    // stage: slot 0's scanner polls beside it and must not take it.
    MyDevGroupPort& second = start_slot(1, config);
    ASSERT_TRUE(wait_until([&] { return simulator_->device(1).phase() >= sim::DevicePhase::Fastboot; }, 20s));
    MyDevGroupPort& first = start_slot(0, config);

    ASSERT_TRUE(wait_until([&] { return finished(first) && finished(second); }, 60s));
    for (int board = 0; board < 2; ++board) {
        SCOPED_TRACE(board);
        MyDevGroupPort& slot = board == 0 ? first : second;
        const std::string serial = simulator_->device(board).fastboot_serial();
        EXPECT_EQ(slot.device_widget()->dev_name(), serial);
        EXPECT_EQ(slot.form().deviceName->currentText().toStdString(), serial);
        EXPECT_EQ(found_[board], std::vector<std::string>{serial});
        EXPECT_EQ(partition(board, "boot"), boot);
        EXPECT_FALSE(slot.dev_scanner().isRunning());
    }
    EXPECT_EQ(test::child_count(), 0);
}

}  // namespace
}  // namespace kuv::station::testing

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
