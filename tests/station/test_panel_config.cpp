// A device panel's configuration: the slot cache that remembers it per slot, the global configuration, and
// what the panel shows while loading; the log view's limit, the progress bar and the UFS option.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QTextBrowser>

#include "station/my_dev_group_port.h"
#include "station/my_dev_port.h"
#include "station_fixture.h"
#include "ui_device.h"
#include "ui_group.h"

namespace kuv::station::testing {
namespace {

// Binds slots and panels to device names and checks panel text, cache bytes and log lines after
// each load, click or signal. A configuration can reach a panel from the slot's cache line at
// binding, from the slot's global path, or from a direct load; a load that succeeds is written
// back under the slot's number. The cache file is therefore the state that slots share, and a test
// must fill it before it binds the slot that should read it. Results of a worker thread are
// awaited with wait_until, while effects of a click or call on the button are checked at once. The
// last two tests build a panel directly, without a slot.
const std::string kSerialOnly =
    R"(<bootrom tool="uart" baud="115200"><image name="a" id="0x1" path="a.img"/></bootrom>)";

// "设备组{group} 设备序号0 文件路径：{path}" and the platform's line break.
QByteArray cache_line(const QString& group, const QString& path) {
    // The result is UTF-8 bytes because the tests compare the cache file byte for byte, so a
    // changed space or colon fails them.
    return (QStringLiteral("设备组") + group + QStringLiteral(" 设备序号0 文件路径\uFF1A") + path).toUtf8() +
           "\n";
}

// A test binds a slot through bound_slot and reads the panel's log through count_lines. The slots
// are locals of the test body, so they are destroyed before the working folder held here.
class PanelConfigTest : public ::testing::Test {
  protected:
    // A slot with a bound device, as the user binds one.
    std::unique_ptr<MyDevGroupPort> bound_slot(const QString& slot_name,
                                               const QString& device = "/dev/ttyUSB0") {
        auto slot = std::make_unique<MyDevGroupPort>(slot_name);
        slot->_bind_device_(device);
        // An ASSERT cannot stand in a function that returns a value, so a missing panel is
        // recorded as a failure and the slot is returned all the same.
        EXPECT_NE(slot->device_widget(), nullptr);
        return slot;
    }
    static int count_lines(const MyDevPort& panel, const QString& line) {
        // The cast is there only to reach form(); the log is read, not changed.
        MyDevPort& view = const_cast<MyDevPort&>(panel);
        // Counts lines equal to the whole text: a line with anything added before or after it does
        // not count.
        return lines_of(*view.form().logShow->document()).count(line);
    }

    WorkingFolder work_;
};

TEST_F(PanelConfigTest, ABoundPanelTakesItsSlotsCachedConfigurationWithoutRewritingTheCache) {
    const QString zero = work_.write_config("zero/kuv.xml", kSerialOnly);
    const QString three = work_.write_config("three/slot3.xml", kSerialOnly);
    const QByteArray cache = cache_line("0", zero) + cache_line("3", three);
    // The cache has to be in place before the slot is bound, because binding is what makes the
    // panel take its line.
    work_.write_cache(cache);

    const auto slot3 = bound_slot("3");
    MyDevPort& panel = *slot3->device_widget();
    // No load was asked for here, so the configuration can only have come from the cache line of
    // slot 3, not from that of slot 0 before it.
    EXPECT_FALSE(panel.not_load_xml());
    EXPECT_EQ(panel.form().configPath->text(), "slot3.xml");
    EXPECT_EQ(QString::fromStdString(panel.con_path()), three);
    EXPECT_EQ(panel.config()->folder, work_.path().string() + "/three/");
    EXPECT_EQ(count_lines(panel, "添加设备配置文件slot3.xml"), 1);
    // Taking a configuration from the cache must leave the file as it was, down to the order of
    // its lines.
    EXPECT_EQ(work_.cache_bytes(), cache);

    // Slot 5 has no line in the cache, so its panel stays without a configuration instead of
    // borrowing another slot's.
    const auto slot5 = bound_slot("5");
    EXPECT_TRUE(slot5->device_widget()->not_load_xml());
    EXPECT_EQ(slot5->device_widget()->form().configPath->text(), "");
}

TEST_F(PanelConfigTest, LoadingReplacesTheSlotsLineAndKeepsTheOthers) {
    const QString zero = work_.write_config("zero.xml", kSerialOnly);
    const QString three = work_.write_config("three.xml", kSerialOnly);
    const QString other = work_.write_config("other.xml", kSerialOnly);
    // Slot 3 stands between two others, so the check after the load shows that its line is
    // replaced in place rather than removed and appended.
    work_.write_cache(cache_line("0", zero) + cache_line("3", three) + cache_line("6", zero));

    const auto slot3 = bound_slot("3");
    slot3->device_widget()->load_config_file(other);
    EXPECT_EQ(work_.cache_bytes(), cache_line("0", zero) + cache_line("3", other) + cache_line("6", zero));

    // A slot without a line gets one at the end; a missing file is created.
    const auto slot1 = bound_slot("1");
    slot1->device_widget()->load_config_file(three);
    EXPECT_EQ(work_.cache_bytes(), cache_line("0", zero) + cache_line("3", other) + cache_line("6", zero) +
                                       cache_line("1", three));

    // The path is relative, so it depends on the working folder being the current directory.
    QFile::remove(QStringLiteral("runLogs/cache.txt"));
    slot1->device_widget()->load_config_file(zero);
    // Only slot 1's line comes back: the lines of slots 0, 3 and 6 went with the file, so a load
    // builds on what the file holds at that moment.
    EXPECT_EQ(work_.cache_bytes(), cache_line("1", zero));
}

TEST_F(PanelConfigTest, TheSameFileNameFromAnotherFolderChangesTheImageFolderOnly) {
    // Cutting the path at the first "kuv.xml" would leave the working folder itself; the right
    // folder is two levels deeper, "kuv.xml/a/".
    const QString first = work_.write_config("kuv.xml/a/kuv.xml", kSerialOnly);
    const QString second = work_.write_config("b/kuv.xml", kSerialOnly);
    const auto slot = bound_slot("0");
    MyDevPort& panel = *slot->device_widget();

    panel.load_config_file(first);
    // The folder ends at the last "/", although the file's name also names a folder higher up.
    EXPECT_EQ(panel.config()->folder, work_.path().string() + "/kuv.xml/a/");
    panel.load_config_file(second);
    EXPECT_EQ(panel.config()->folder, work_.path().string() + "/b/");
    // Both loads show the same file name, and the log line is written once, not twice. The folder
    // and the path must still follow the second file.
    EXPECT_EQ(count_lines(panel, "添加设备配置文件kuv.xml"), 1);
    EXPECT_EQ(QString::fromStdString(panel.con_path()), second);
}

TEST_F(PanelConfigTest, AnUnreadableConfigurationKeepsThePlanButTakesThePath) {
    const QString good = work_.write_config("good.xml", kSerialOnly);
    // The text breaks off inside its first tag, so it cannot be parsed as XML.
    const QString broken = work_.write_config("elsewhere/broken.xml", "<bootrom");
    const auto slot = bound_slot("2");
    MyDevPort& panel = *slot->device_widget();
    panel.load_config_file(good);
    // Taken after the good load, so it already holds slot 2's line for good.xml; the failed load
    // must not replace that line.
    const QByteArray cache = work_.cache_bytes();
    const auto plan = panel.config();

    panel.load_config_file(broken);
    EXPECT_EQ(panel.config(), plan);
    EXPECT_EQ(panel.form().configPath->text(), "good.xml");
    // After a failed load the two paths differ: con_path() names the file last asked for, while
    // the panel's text and the plan's own path still name good.xml.
    EXPECT_EQ(QString::fromStdString(panel.con_path()), broken);
    EXPECT_EQ(work_.cache_bytes(), cache);
    // The next run takes the plan with its own folder: the plan's images are not looked up beside the file
    // that could not be read.
    EXPECT_EQ(panel.config()->folder, work_.path().string() + "/");
    EXPECT_EQ(QString::fromStdString(panel.config()->path), good);
}

TEST_F(PanelConfigTest, TheGlobalConfigurationReachesOnlyPanelsWithoutOne) {
    const QString cached = work_.write_config("cached.xml", kSerialOnly);
    const QString global = work_.write_config("global.xml", kSerialOnly);
    const QString own = work_.write_config("own.xml", kSerialOnly);
    work_.write_cache(cache_line("4", cached));

    // Set before binding: the slot hands it to each new panel, unless the cache configured that panel.
    MyDevGroupPort slot4(QStringLiteral("4"));
    MyDevGroupPort slot5(QStringLiteral("5"));
    // The global path is set on the slot, since there is no panel yet; binding passes it on. Slot
    // 4 has a cache line and slot 5 has none, which decides the two results below.
    slot4.conFilePath = global;
    slot5.conFilePath = global;
    slot4._bind_device_(QStringLiteral("/dev/ttyUSB4"));
    slot5._bind_device_(QStringLiteral("/dev/ttyUSB5"));
    EXPECT_EQ(slot4.device_widget()->form().configPath->text(), "cached.xml");
    EXPECT_EQ(slot5.device_widget()->form().configPath->text(), "global.xml");
    EXPECT_FALSE(slot5.device_widget()->not_load_xml());

    // Given to bound panels: one configured by hand keeps its file.
    MyDevGroupPort slot6(QStringLiteral("6"));
    slot6._bind_device_(QStringLiteral("/dev/ttyUSB6"));
    slot6.device_widget()->load_config_file(own);
    // Here the panel already exists, so the path is given to it directly. It has own.xml and
    // ignores the offer.
    slot6.device_widget()->global_config_path(global);
    EXPECT_EQ(slot6.device_widget()->form().configPath->text(), "own.xml");
    // A global configuration that a panel accepts is cached like a loaded one: slot 5 gains a line
    // for global.xml, while slot 4 keeps its old line and slot 6 has the file loaded by hand.
    EXPECT_EQ(work_.cache_bytes(), cache_line("4", cached) + cache_line("5", global) + cache_line("6", own));
}

TEST_F(PanelConfigTest, StartWithoutAConfigurationOrABaudRateDoesNotBegin) {
    const auto slot = bound_slot("0", QStringLiteral("/dev/ttyUSB9"));
    MyDevPort& panel = *slot->device_widget();
    // With no configuration the click only logs a request for one, and the button never changes to
    // Stop.
    panel.form().startRun->click();
    EXPECT_EQ(count_lines(panel, "请加载xml脚本"), 1);
    EXPECT_EQ(panel.form().startRun->text(), MyDevPort::startTxt);

    panel.load_config_file(work_.write_config(
        "nobaud.xml", R"(<bootrom tool="uart"><image name="a" id="0x1" path="a"/></bootrom>)"));
    panel.form().startRun->click();
    // A configuration without a baud rate does get past the click: the button offers Stop, and the
    // missing rate is reported later, so that message has to be waited for.
    EXPECT_EQ(panel.form().startRun->text(), MyDevPort::stopTxt);
    EXPECT_TRUE(wait_until([&] { return count_lines(panel, "未找到串口波特率，请检查配置文件！") == 1; },
                           std::chrono::seconds(5)));
    // The button still offers Stop after the report, so this click is a Stop; it brings back the
    // Start text, and the threads may end a little later.
    panel.form().startRun->click();
    EXPECT_EQ(panel.form().startRun->text(), MyDevPort::startTxt);
    EXPECT_TRUE(wait_until([&] { return panel.threads_ended(); }, std::chrono::seconds(5)));
}

TEST_F(PanelConfigTest, APortThatCannotBeOpenedIsReportedAndTheButtonStaysOnStop) {
    // A port that is not there, and a USB port name whose numbers are out of range: both are bound, and
    // their opening fails with the reason.
    struct PortCase {
        const char* name;
        const char* reason;  // part of the failure's text
    };
    const PortCase cases[] = {{"/dev/kuv-no-such-port", ""},
                              {"/usb/1-999", "invalid USB port name '/usb/1-999'"}};
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = bound_slot("0", QString::fromUtf8(c.name));
        ASSERT_NE(slot->device_widget(), nullptr);
        EXPECT_EQ(slot->form().deviceName->currentText(), QString::fromUtf8(c.name));
        MyDevPort& panel = *slot->device_widget();
        panel.load_config_file(work_.write_config("kuv.xml", kSerialOnly));
        panel.form().startRun->click();
        // The port's name is part of the text searched for, so the line found belongs to this
        // case's port.
        const QString failure = QString::fromUtf8(c.name) + QStringLiteral(" 连接失败. ");
        EXPECT_TRUE(wait_until(
            [&] { return lines_of(*panel.form().logShow->document()).filter(failure).size() == 1; },
            std::chrono::seconds(5)));
        const QStringList said = lines_of(*panel.form().logShow->document()).filter(failure);
        // Ends the test here if the line is missing, since front() on an empty list is undefined.
        ASSERT_EQ(said.size(), 1);
        EXPECT_TRUE(said.front().contains(QString::fromUtf8(c.reason))) << said.front().toStdString();
        EXPECT_EQ(panel.form().startRun->text(), MyDevPort::stopTxt);
        EXPECT_EQ(panel.ser(), nullptr);
        // The failed opening left the button on Stop, so this click is the Stop that must let the
        // threads end before the slot is destroyed.
        panel.form().startRun->click();
        EXPECT_TRUE(wait_until([&] { return panel.threads_ended(); }, std::chrono::seconds(5)));
    }
}

TEST(PanelViewTest, TheLogViewKeepsTheLast10000Lines) {
    WorkingFolder work;
    // Declared before the panel that is given it, so it is destroyed after the panel.
    DevScanner scanner;
    MyDevPort panel(QStringLiteral("/dev/ttyUSB0"), 0, QStringLiteral("0"), scanner);
    // One line more than the limit: of 1 to 10001 the oldest is dropped, which leaves 2 to 10001,
    // exactly 10000 lines.
    for (int line = 1; line <= 10001; ++line) {
        panel._log_info_show_(QString::number(line));
    }
    const QStringList lines = lines_of(*panel.form().logShow->document());
    ASSERT_EQ(lines.size(), 10000);
    EXPECT_EQ(lines.front(), "2");
    EXPECT_EQ(lines.back(), "10001");
}

TEST(PanelViewTest, ProgressBarStylesAndTheUfsOption) {
    WorkingFolder work;
    DevScanner scanner;
    MyDevPort panel(QStringLiteral("/dev/ttyUSB0"), 0, QStringLiteral("0"), scanner);
    QProgressBar& bar = *panel.form().progressShow;
    const QString normal = bar.styleSheet();

    // A value other than 0 is set first, so that the checks can tell a look that keeps the
    // progress from one that resets it.
    panel._set_progress_value_(40);
    panel._set_progress_bar_color_(BarLook::failed);
    EXPECT_TRUE(bar.styleSheet().contains("QProgressBar::chunk{background-color: #F44336;width: 10px;}"));
    EXPECT_EQ(bar.value(), 40);
    // The worker's signal carries the look as a number: one that names no look changes nothing.
    for (const int number : {-1, 3}) {
        emit panel.worker().progressColor(number);
        EXPECT_EQ(bar.value(), 40);
        EXPECT_TRUE(bar.styleSheet().contains("#F44336"));
    }
    panel._set_progress_bar_color_(BarLook::normal);
    EXPECT_EQ(bar.styleSheet(), normal);
    // Going back to the normal look also resets the progress from 40 to 0, which the failed look
    // did not do.
    EXPECT_EQ(bar.value(), 0);

    EXPECT_FALSE(panel.burn_engine().load_ufs_para());
    // Changing the box is enough to switch the engine's option: it is read back on the next line,
    // with no Start in between.
    panel.form().ufsParaCheckBox->setCheckState(Qt::Checked);
    EXPECT_TRUE(panel.burn_engine().load_ufs_para());
    panel.form().ufsParaCheckBox->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(panel.burn_engine().load_ufs_para());
    const QStringList lines = lines_of(*panel.form().logShow->document());
    // Only the last two lines are compared, so whatever the panel logged earlier does not matter;
    // enabling must come before disabling.
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{QStringLiteral("已启用传输ufs开卡镜像功能"),
                                                        QStringLiteral("已禁用传输ufs开卡镜像功能")}));
}

}  // namespace
}  // namespace kuv::station::testing
