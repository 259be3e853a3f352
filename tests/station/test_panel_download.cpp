// A slot with a bound panel downloads a simulated board: the serial stage over a pty, the hand-over to the
// fastboot serial number that the slot's scanner reports, the fastboot stage with the real fastboot tool.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>

#include <chrono>

#include "sim_fixture.h"
#include "station/my_dev_group_port.h"
#include "station/my_dev_port.h"
#include "station_fixture.h"
#include "support/child_processes.h"
#include "support/lines.h"
#include "ui_device.h"
#include "ui_group.h"

namespace kuv::station::testing {
namespace {

using namespace std::chrono_literals;
using sim::testing::pattern_bytes;
using sim::testing::read_file;

std::vector<std::string> std_lines(const QStringList& lines) {
    std::vector<std::string> result;
    for (const QString& line : lines) {
        result.push_back(line.toStdString());
    }
    return result;
}

// The seconds of a ">>> xml命令执行完成，总耗时{m}m{s}s" line.
std::chrono::seconds total_time_shown(const QString& line) {
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("总耗时(\\d+)m(\\d+)s$")).match(line);
    if (!match.hasMatch()) {
        ADD_FAILURE() << "no total time in " << line.toStdString();
        return std::chrono::seconds::max();
    }
    return std::chrono::seconds(match.captured(1).toLongLong() * 60 + match.captured(2).toLongLong());
}

class PanelDownloadTest : public sim::testing::SimulatorFixture {
  protected:
    // Binds the board's port in a new slot with short engine pauses, loads the configuration and presses
    // Start.
    void bind_and_start(const std::string& sections) {
        const QString config = work_.write_config("fw/kuv.xml", sections);
        slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("2"));
        slot_->_bind_device_(port_name());
        ASSERT_NE(slot_->device_widget(), nullptr);
        panel().burn_engine().set_command_pause(10ms);
        panel().load_config_file(config);
        panel().form().startRun->click();
    }
    QString port_name() const { return QString::fromStdString(simulator_->device(0).force_load_address()); }
    MyDevPort& panel() { return *slot_->device_widget(); }
    QStringList log() { return lines_of(*panel().form().logShow->document()); }
    bool log_has(const QString& line) { return log().contains(line); }
    QString button() { return panel().form().startRun->text(); }
    Bytes add_image(const std::string& name, std::size_t size, std::uint32_t seed) {
        const Bytes content = pattern_bytes(size, seed);
        std::filesystem::create_directories(work_.path() / "fw");
        sim::testing::write_file(work_.path() / "fw" / name, content);
        return content;
    }
    Bytes partition(const std::string& name) const {
        return read_file(device_folder() / "fastboot" / (name + ".img"));
    }

    WorkingFolder work_;
    std::unique_ptr<MyDevGroupPort> slot_;
};

const std::string kTwoStages = R"(<bootrom tool="uart" baud="115200" cycle="1">
  <image name="loader" id="0x7" path="loader.img"/>
</bootrom>
<bootloader tool="fastboot" cycle="1">
  <image name="boot" partition="boot" path="boot.img"/>
</bootloader>)";

// Whether the user presses Stop while the board reboots into its bootloader: the scanner goes on looking
// all the same, and the fastboot stage starts when it reports the board.
class TwoStageDownloadTest : public PanelDownloadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoStageDownloadTest, TheSlotHandsTheFastbootSerialNumberToThePanel) {
    const bool stop_during_reboot = GetParam();
    start(R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})");
    const Bytes loader = add_image("loader.img", 40000, 3);
    const Bytes boot = add_image("boot.img", 150000, 4);
    const auto started = std::chrono::steady_clock::now();
    bind_and_start(kTwoStages);

    // The serial stage ends with the switch-over: the engine stops, the button still offers Stop.
    ASSERT_TRUE(wait_until([&] { return log_has("串口阶段镜像下载完成") && panel().stop_flag(); }, 30s))
        << log().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(button(), MyDevPort::stopTxt);
    EXPECT_TRUE(slot_->dev_scanner().wakeup_event.is_set());
    EXPECT_EQ(stored_image(1, 7), loader);
    if (stop_during_reboot) {
        panel().form().startRun->click();
        EXPECT_EQ(button(), MyDevPort::startTxt);
    }

    // The scanner reports the board in fastboot mode (from its own thread, as the scanner does).
    ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 10s));
    const QString serial = QString::fromStdString(simulator_->device(0).fastboot_serial());
    std::thread([&] { emit slot_->dev_scanner().found_fastboot_device_sig(serial); }).join();

    ASSERT_TRUE(wait_until(
        [&] {
            return log().filter(QStringLiteral(">>> xml命令执行完成，总耗时")).size() == 1 &&
                   panel().stop_flag();
        },
        60s));
    EXPECT_TRUE(wait_until([&] { return button() == MyDevPort::startTxt; }, 5s));
    // The total time counts from this board's Start, also after a Stop pressed meanwhile.
    const QStringList total = log().filter(QStringLiteral(">>> xml命令执行完成，总耗时"));
    ASSERT_EQ(total.size(), 1);
    const std::chrono::seconds shown = total_time_shown(total.front());
    EXPECT_LE(shown,
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started))
        << total.front().toStdString();
    EXPECT_EQ(QString::fromStdString(panel().dev_name()), serial);
    EXPECT_EQ(slot_->form().deviceName->currentText(), serial);
    EXPECT_EQ(partition("boot"), boot);
    EXPECT_TRUE(test::appear_in_order(
        std_lines(log()),
        {"添加设备配置文件kuv.xml", simulator_->device(0).force_load_address() + "连接成功",
         "开始下载loader镜像0", "loader镜像0下载成功", "串口阶段镜像下载完成", "fastboot阶段开始"}));
    EXPECT_FALSE(slot_->dev_scanner().isRunning());
    EXPECT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));
    EXPECT_EQ(panel().ser(), nullptr);
    EXPECT_EQ(test::child_count(), 0);

    // A Stop during the reboot ends the board's record; the fastboot stage that follows all the same has one
    // of its own, under the serial number.
    const std::vector<engine::BoardRecord> records = work_.records();
    ASSERT_EQ(records.size(), stop_during_reboot ? 2U : 1U);
    const engine::BoardRecord& last = records.back();
    EXPECT_EQ(last.outcome.kind, engine::OutcomeKind::done);
    EXPECT_EQ(last.fastboot_serial, serial.toStdString());
    ASSERT_FALSE(last.images.empty());
    EXPECT_EQ(last.images.back().name, "boot");
    EXPECT_EQ(last.images.back().size, 150000);
    if (stop_during_reboot) {
        EXPECT_EQ(records[0].outcome.kind, engine::OutcomeKind::stopped);
        EXPECT_EQ(records[0].images.size(), 1U);
        EXPECT_EQ(last.port, serial.toStdString());
    } else {
        EXPECT_EQ(last.port, simulator_->device(0).force_load_address());
        EXPECT_EQ(last.images.size(), 2U);
    }
}

INSTANTIATE_TEST_SUITE_P(StopDuringReboot, TwoStageDownloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "stop_pressed_during_reboot" : "left_running";
                         });

TEST_F(PanelDownloadTest, APlanWithASerialSectionOnlyFinishesAfterIt) {
    start(R"({})");
    const Bytes loader = add_image("loader.img", 20000, 5);
    // As the window's automatic detection starts a download: on a vacant slot.
    const QString config = work_.write_config(
        "fw/kuv.xml",
        R"(<bootrom tool="uart" baud="115200"><image name="loader" id="0x7" path="loader.img"/></bootrom>)");
    slot_ = std::make_unique<MyDevGroupPort>(QStringLiteral("2"));
    slot_->start_download(port_name(), config, true);
    ASSERT_NE(slot_->device_widget(), nullptr);
    EXPECT_EQ(slot_->form().deviceName->count(), 1);
    EXPECT_EQ(slot_->form().deviceName->currentText(), port_name());
    EXPECT_TRUE(panel().burn_engine().load_ufs_para());
    EXPECT_EQ(button(), MyDevPort::stopTxt);

    ASSERT_TRUE(wait_until([&] { return button() == MyDevPort::startTxt; }, 30s));
    EXPECT_TRUE(wait_until([&] { return panel().threads_ended(); }, 5s));
    EXPECT_EQ(log().filter(QStringLiteral(">>> xml命令执行完成，总耗时")).size(), 1);
    EXPECT_FALSE(slot_->dev_scanner().isRunning());
    EXPECT_EQ(panel().dev_name(), simulator_->device(0).force_load_address());
    EXPECT_EQ(stored_image(1, 7), loader);
    EXPECT_TRUE(panel().form().ufsParaCheckBox->isEnabled());
}

TEST_F(PanelDownloadTest, StopDuringTheSerialStageEndsEveryThreadAndClosesThePort) {
    // A board that answers slowly: the download is still in its frames when Stop is pressed.
    start(R"({"faults": [{"every": true, "action": "slow", "delay_ms": 20}]})");
    add_image("loader.img", 2000000, 6);
    bind_and_start(kTwoStages);
    ASSERT_TRUE(wait_until([&] { return log_has(">> 开始发送镜像数据包"); }, 30s));

    panel().form().startRun->click();
    EXPECT_EQ(button(), MyDevPort::startTxt);
    EXPECT_TRUE(panel().stop_flag());
    EXPECT_TRUE(wait_until([&] { return panel().threads_ended() && panel().ser() == nullptr; }, 5s));
    EXPECT_TRUE(panel().form().ufsParaCheckBox->isEnabled());
    EXPECT_FALSE(log_has("串口阶段镜像下载完成"));
}

TEST_F(PanelDownloadTest, UnbindingDuringADownloadLeavesNoThreadRunning) {
    start(R"({"faults": [{"every": true, "action": "slow", "delay_ms": 20}]})");
    add_image("loader.img", 2000000, 7);
    bind_and_start(kTwoStages);
    ASSERT_TRUE(wait_until([&] { return log_has(">> 开始发送镜像数据包"); }, 30s));

    slot_->_bind_device_(QString());
    EXPECT_EQ(slot_->device_widget(), nullptr);
    EXPECT_FALSE(slot_->dev_scanner().isRunning());
    EXPECT_EQ(slot_->form().bindButton->text(), MyDevGroupPort::bindTxt);
    EXPECT_TRUE(slot_->form().deviceName->isEnabled());
    EXPECT_EQ(slot_->form().deviceName->count(), 6);
}

}  // namespace
}  // namespace kuv::station::testing
