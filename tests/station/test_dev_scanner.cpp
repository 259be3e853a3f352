// The slot's device scanner: the device list, and following a bound port to its board's fastboot device
// through a scripted device inventory (the Windows branch) and a scripted USB bus (the Linux branch).
#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/usb_ids.h"
#include "device/fake_inventory.h"
#include "device/fake_sysfs.h"
#include "device/scripted_bus.h"
#include "scanner_test_support.h"
#include "station/dev_scanner.h"
#include "support/temp_folder.h"

namespace kuv::station {
namespace {

using namespace std::chrono_literals;
using kuv::test::FakeInventoryState;
using kuv::test::ScriptedBus;
using test::CapturedOutput;
using test::wait_until;

using PortStep = FakeInventoryState::PortStep;
using FastbootStep = FakeInventoryState::FastbootStep;

DeviceInventory::ForceLoadPort force_load_port(const std::string& port, const std::string& id) {
    return {"USB\\VID_12D1&PID_FF88\\" + id, "Boot Device (" + port + ")"};
}

DeviceInventory::FastbootDevice fastboot_device(const std::string& serial) {
    return {"USB\\VID_18D1&PID_D00D\\" + serial, serial};
}

// A scanner bound to one port, with what it reported. found_fastboot_device_sig goes through the default
// (queued) connection into this thread, as it does into the window's.
class ScannerRun {
  public:
    ScannerRun(DevScannerSources sources, const std::string& port) : scanner_(prepared(std::move(sources))) {
        scanner_.set_com_no(port);
        QObject::connect(&scanner_, &DevScanner::found_fastboot_device_sig, &scanner_,
                         [this](const QString& serial) {
                             EXPECT_EQ(QThread::currentThread(), scanner_.thread());
                             reported_.push_back(serial.toStdString());
                         });
        restart();
    }
    // The thread's runs end before the scanner is destroyed: ThreadSanitizer sees a run's end through
    // runs_ended(), not through QThread's own wait.
    ~ScannerRun() {
        scanner_.end();
        EXPECT_TRUE(wait_until([&] { return scanner_.runs_ended() == starts_; }, 3s));
    }

    void restart() {
        ++starts_;
        scanner_.start();
    }
    DevScanner& scanner() { return scanner_; }
    const CapturedOutput& captured() const { return captured_; }
    const std::vector<std::string>& reported() const { return reported_; }
    // Waits for the thread's end, then for its queued report.
    bool ends_within(std::chrono::milliseconds limit) {
        const bool ended = wait_until([&] { return scanner_.runs_ended() == starts_; }, limit);
        QCoreApplication::processEvents();
        return ended;
    }
    bool reported_within(std::chrono::milliseconds limit) {
        return wait_until([&] { return !reported_.empty(); }, limit);
    }
    bool printed_or_logged(const std::string& line) const { return captured_.has(line); }

  private:
    DevScannerSources prepared(DevScannerSources sources) {
        sources.output = captured_.output();
        return sources;
    }

    CapturedOutput captured_;
    std::vector<std::string> reported_;
    int starts_ = 0;
    DevScanner scanner_;
};

class InventoryScannerTest : public ::testing::Test {
  protected:
    DevScannerSources sources() {
        DevScannerSources chosen;
        chosen.os = Os::Windows;
        chosen.open_inventory = kuv::test::opener(inventory);
        chosen.inventory_retry_pause = 1ms;
        chosen.poll = 20ms;
        return chosen;
    }
    // COM12's board comes first in the inventory's answer; COM1's sits at its own location.
    void two_boards() {
        inventory->script_ports({PortStep{{force_load_port("COM12", "B12"), force_load_port("COM1", "B1")}}});
        inventory->set_location("USB\\VID_12D1&PID_FF88\\B12", "Port_#0012.Hub_#0001");
        inventory->set_location("USB\\VID_12D1&PID_FF88\\B1", "Port_#0001.Hub_#0001");
    }

    std::shared_ptr<FakeInventoryState> inventory = std::make_shared<FakeInventoryState>();
};

TEST_F(InventoryScannerTest, Com1BesideCom12TakesItsOwnBoardsFastbootDevice) {
    two_boards();
    // The other board's fastboot device is up first and stays; this board's comes two polls later.
    inventory->script_fastboot({FastbootStep{{fastboot_device("SN12")}},
                                FastbootStep{{fastboot_device("SN12")}},
                                FastbootStep{{fastboot_device("SN12"), fastboot_device("SN1")}}});
    inventory->set_location(fastboot_device("SN12").device_id, "Port_#0012.Hub_#0001");
    inventory->set_location(fastboot_device("SN1").device_id, "Port_#0001.Hub_#0001");

    ScannerRun run(sources(), "COM1");
    ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
    // Located before the wake-up: the location is printed as the scanner notes it.
    EXPECT_TRUE(run.printed_or_logged("print: Port_#0001.Hub_#0001"));
    run.scanner().wake_up();
    ASSERT_TRUE(run.ends_within(3s));
    EXPECT_EQ(run.reported(), std::vector<std::string>{"SN1"});
    // Each fastboot device's key is read once, however many polls see it.
    EXPECT_EQ(inventory->location_reads(fastboot_device("SN12").device_id), 1);
    EXPECT_TRUE(run.printed_or_logged("info: pnp device id USB\\VID_12D1&PID_FF88\\B1"));
    EXPECT_TRUE(run.printed_or_logged("info: the physical port COM1 connects to is Port_#0001.Hub_#0001"));
}

TEST_F(InventoryScannerTest, ALocationThatAppearsOnlyAtALaterPollIsMatchedThen) {
    two_boards();
    const std::string id = fastboot_device("SN1").device_id;
    inventory->script_fastboot({FastbootStep{{fastboot_device("SN1")}}});
    inventory->set_location(id, std::nullopt);

    ScannerRun run(sources(), "COM1");
    ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
    run.scanner().wake_up();
    ASSERT_TRUE(wait_until([&] { return inventory->location_reads(id) >= 3; }, 3s));
    EXPECT_TRUE(run.reported().empty());
    inventory->set_location(id, "Port_#0001.Hub_#0001");
    ASSERT_TRUE(run.ends_within(2s));
    EXPECT_EQ(run.reported(), std::vector<std::string>{"SN1"});
}

// Runs that end without a fastboot serial number.
TEST_F(InventoryScannerTest, RunsThatEndWithoutAReport) {
    struct Case {
        const char* name;
        std::string port;
        std::vector<PortStep> ports;
        bool broken_fastboot_key;
        std::vector<std::string> expected_lines;
    };
    const PortStep failed{{}, true};
    const PortStep com12_only{{force_load_port("COM12", "B12")}};
    const Case cases[] = {
        {"a fastboot serial number is not followed",
         "0123ABCD",
         {com12_only},
         false,
         {"info: not serial com"}},
        // "COM" as written: a serial number holding "com" in lower case is no serial port.
        {"a fastboot serial number with com in it is not followed",
         "8com7a1",
         {com12_only},
         false,
         {"info: not serial com"}},
        {"COM1 is not COM12", "COM1", {com12_only}, false, {"print: COM1", "print: cannot find device"}},
        {"failed port queries are recorded once, and the recovery",
         "COM12",
         {failed, failed, com12_only},
         true,
         {"print: COM12", "error: the device inventory failed: query failed; connecting again every 1 ms",
          "info: the device inventory answers again after 2 failed attempt(s)",
          "info: pnp device id USB\\VID_12D1&PID_FF88\\B12", "print: scan thread sleep",
          "info: scan thread sleep", "print: scan thread wakeup", "info: scan thread wakeup",
          "error: scan of COM12 ended: cannot open registry key USB\\VID_18D1&PID_D00D\\SN12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inventory = std::make_shared<FakeInventoryState>();
        inventory->script_ports(c.ports);
        inventory->script_fastboot({FastbootStep{{fastboot_device("SN12")}}});
        if (c.broken_fastboot_key) {
            inventory->break_key(fastboot_device("SN12").device_id);
        }
        ScannerRun run(sources(), c.port);
        ASSERT_TRUE(wait_until(
            [&] { return run.scanner().isFinished() || run.printed_or_logged("print: scan thread sleep"); },
            2s));
        run.scanner().wake_up();
        ASSERT_TRUE(run.ends_within(2s));
        EXPECT_EQ(run.captured().lines(), c.expected_lines);
        EXPECT_TRUE(run.reported().empty());
    }
}

// A stop while the scanner sleeps or polls ends it within a second, without a report; a fastboot device on
// another board's port is never taken, however long the poll runs.
TEST_F(InventoryScannerTest, StopWhileSleepingOrPollingEndsWithinASecond) {
    for (const bool woken : {false, true}) {
        SCOPED_TRACE(woken ? "polling" : "sleeping");
        inventory = std::make_shared<FakeInventoryState>();
        two_boards();
        inventory->script_fastboot({FastbootStep{{fastboot_device("SN12")}}});
        inventory->set_location(fastboot_device("SN12").device_id, "Port_#0012.Hub_#0001");
        ScannerRun run(sources(), "COM1");
        ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
        if (woken) {
            run.scanner().wake_up();
            ASSERT_TRUE(wait_until([&] { return inventory->fastboot_queries() >= 5; }, 3s));
        }
        const auto stopped_at = std::chrono::steady_clock::now();
        run.scanner().end();
        ASSERT_TRUE(run.ends_within(2s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
        EXPECT_TRUE(run.reported().empty());
        EXPECT_TRUE(run.printed_or_logged("info: scan thread stop"));
    }
}

// The inventory may spell the serial number in another letter case than the board's USB serial string,
// which the fastboot tool matches exactly: the spelling `fastboot devices` lists wins.
TEST_F(InventoryScannerTest, TheSerialNumberIsSpelledAsTheFastbootToolListsIt) {
    kuv::test::TempFolder folder;
    const std::string tool = (folder.path() / "fastboot").string();
    std::ofstream(tool) << "#!/bin/sh\nprintf 'sn0\\tfastboot\\nsn1ab\\tfastboot\\n'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    two_boards();
    inventory->script_fastboot({FastbootStep{{fastboot_device("SN1AB")}}});
    inventory->set_location(fastboot_device("SN1AB").device_id, "Port_#0001.Hub_#0001");
    DevScannerSources with_tool = sources();
    with_tool.fastboot_path = [tool] { return tool; };

    ScannerRun run(with_tool, "COM1");
    ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
    run.scanner().wake_up();
    ASSERT_TRUE(run.ends_within(3s));
    EXPECT_EQ(run.reported(), std::vector<std::string>{"sn1ab"});
    EXPECT_TRUE(run.printed_or_logged("info: fastboot lists SN1AB as sn1ab"));
}

TEST_F(InventoryScannerTest, ARunStartedAgainClearsTheFlagsOfTheLastOne) {
    two_boards();
    inventory->script_fastboot({FastbootStep{{fastboot_device("SN1")}}});
    inventory->set_location(fastboot_device("SN1").device_id, "Port_#0001.Hub_#0001");
    ScannerRun run(sources(), "COM1");
    ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
    run.scanner().end();
    ASSERT_TRUE(run.ends_within(2s));
    run.restart();
    ASSERT_TRUE(wait_until([&] { return run.captured().count("print: scan thread sleep") == 2; }, 2s));
    run.scanner().wake_up();
    EXPECT_TRUE(run.reported_within(3s));
}

// A port whose key has lost its location by the next run: that run matches only a fastboot device whose key
// has no location either, not the one at the location the last run read.
TEST_F(InventoryScannerTest, ASecondRunOfAPortWithoutALocationMatchesOnlyADeviceWithoutOne) {
    two_boards();
    inventory->script_fastboot({FastbootStep{{fastboot_device("SN1"), fastboot_device("SNX")}}});
    inventory->set_location(fastboot_device("SN1").device_id, "Port_#0001.Hub_#0001");
    inventory->set_location(fastboot_device("SNX").device_id, "");
    ScannerRun run(sources(), "COM1");
    ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
    run.scanner().wake_up();
    ASSERT_TRUE(run.ends_within(3s));
    ASSERT_EQ(run.reported(), std::vector<std::string>{"SN1"});

    inventory->set_location("USB\\VID_12D1&PID_FF88\\B1", std::nullopt);
    run.restart();
    ASSERT_TRUE(wait_until([&] { return run.captured().count("print: scan thread sleep") == 2; }, 2s));
    run.scanner().wake_up();
    ASSERT_TRUE(run.ends_within(3s));
    EXPECT_EQ(run.reported(), (std::vector<std::string>{"SN1", "SNX"}));
}

TEST_F(InventoryScannerTest, AnEndRightAfterTheStartIsNotLost) {
    two_boards();
    ScannerRun run(sources(), "COM1");
    run.scanner().end();
    EXPECT_TRUE(run.ends_within(2s));
    EXPECT_TRUE(run.reported().empty());
}

// ---- Linux branch

const UsbLocation kBoardPort{1, {2, 4}};
const UsbLocation kOtherPort{1, {2, 3}};

UsbDevice fastboot_at(const UsbLocation& location, std::uint8_t address) {
    return {location, address, kFastbootVendorId, kFastbootProductId};
}
UsbDevice force_load_at(const UsbLocation& location, std::uint8_t address) {
    return {location, address, kForceLoadVendorId, kForceLoadProductId};
}

class UsbScannerTest : public ::testing::Test {
  protected:
    DevScannerSources sources(ScriptedBus& bus) {
        DevScannerSources chosen;
        chosen.os = Os::Linux;
        chosen.open_usb_bus = bus.opener();
        chosen.sysfs_root = sysfs_.root().string();
        chosen.poll = 20ms;
        return chosen;
    }

    // ttyUSB0 presented by the board's boot ROM at kBoardPort, as sysfs shows it.
    void board_tty() { sysfs_.usb_tty("ttyUSB0", "1", "2.4", "1-2.4"); }

    kuv::test::FakeSysfs sysfs_;
};

// The board's bootloader comes up on its port after a failed enumeration and after another board's
// bootloader came up on the next port; only this board's is taken, by the port name or its adapter's tty.
TEST_F(UsbScannerTest, FindsTheFastbootDeviceAtTheBoundPortsLocation) {
    board_tty();
    for (const std::string port : {"/usb/1-2.4", "/dev/ttyUSB0"}) {
        SCOPED_TRACE(port);
        ScriptedBus bus({ScriptedBus::Look{{force_load_at(kBoardPort, 5)}}, std::nullopt,
                         ScriptedBus::Look{{fastboot_at(kOtherPort, 6)}},
                         ScriptedBus::Look{{fastboot_at(kOtherPort, 6), fastboot_at(kBoardPort, 7)}}});
        bus.set_serial(kOtherPort, "OTHER");
        bus.set_serial(kBoardPort, "BOARD");
        ScannerRun run(sources(bus), port);
        run.scanner().wake_up();
        ASSERT_TRUE(wait_until([&] { return run.printed_or_logged("print: scan thread sleep"); }, 2s));
        run.scanner().wake_up();
        ASSERT_TRUE(run.ends_within(3s));
        EXPECT_EQ(run.reported(), std::vector<std::string>{"BOARD"});
        EXPECT_TRUE(run.printed_or_logged("print: 1-2.4"));
        EXPECT_TRUE(run.printed_or_logged("info: the physical port " + port + " connects to is 1-2.4"));
        EXPECT_TRUE(run.printed_or_logged("error: enumeration failed"));
    }
}

TEST_F(UsbScannerTest, PortsWithoutAUsbLocationAreNotFollowed) {
    struct Case {
        const char* name;
        std::string port;
        std::string line;
    };
    const Case cases[] = {
        {"a tty that is not on USB", "/dev/pts/3", "print: cannot find device"},
        {"a USB serial adapter's tty", "/dev/ttyUSB1", "print: cannot find device"},
        {"a tty of the boot ROM's vendor with another product", "/dev/ttyUSB2", "print: cannot find device"},
        {"a vendor id with trailing junk", "/dev/ttyUSB3", "print: cannot find device"},
        {"a product id with trailing junk", "/dev/ttyUSB4", "print: cannot find device"},
        {"a fastboot serial number", "0123ABCD", "info: not serial com"},
        {"a COM name is no Linux port", "COM1", "info: not serial com"},
    };
    sysfs_.usb_tty("ttyUSB1", "1", "2.3", "1-2.3", "0403", "6001");
    sysfs_.usb_tty("ttyUSB2", "1", "2.5", "1-2.5", "12d1", "1001");
    sysfs_.usb_tty("ttyUSB3", "1", "2.6", "1-2.6", "12d1x", "ff88");
    sysfs_.usb_tty("ttyUSB4", "1", "2.7", "1-2.7", "12d1", "ff88x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBus bus({ScriptedBus::Look{{fastboot_at(kBoardPort, 7)}}});
        ScannerRun run(sources(bus), c.port);
        ASSERT_TRUE(run.ends_within(2s));
        EXPECT_TRUE(run.printed_or_logged(c.line));
        EXPECT_TRUE(run.reported().empty());
    }
}

// ---- The device list

TEST(DevScannerList, UsbPortsSerialPortsThenFastbootDevicesWithoutATool) {
    ScriptedBus bus({ScriptedBus::Look{
        {force_load_at(kBoardPort, 5), fastboot_at(kOtherPort, 6), force_load_at({1, {3}}, 7)}}});
    CapturedOutput captured;
    DevScannerSources sources;
    sources.os = Os::Linux;
    sources.open_usb_bus = bus.opener();
    sources.serial_port_names = [] { return std::vector<std::string>{"/dev/ttyUSB10", "/dev/ttyUSB2"}; };
    sources.fastboot_path = [] { return std::string("/nonexistent/fastboot"); };
    sources.output = captured.output();
    DevScanner scanner(sources);
    QStringList emitted;
    QObject::connect(&scanner, &DevScanner::populate_combo_box_sig,
                     [&](const QStringList& names) { emitted = names; });
    scanner.scan_ports();
    const QStringList expected{QStringLiteral("/usb/1-2.4"), QStringLiteral("/usb/1-3"),
                               QStringLiteral("/dev/ttyUSB2"), QStringLiteral("/dev/ttyUSB10")};
    EXPECT_EQ(emitted, expected);
    EXPECT_EQ(scanner.device_list(), expected);
}

TEST(DevScannerList, WindowsNamesWithTheRealFastbootTool) {
    DevScannerSources sources;
    sources.os = Os::Windows;
    sources.serial_port_names = [] { return std::vector<std::string>{"COM10", "ttyX1", "COM9"}; };
    sources.fastboot_path = [] { return std::string("fastboot"); };
    DevScanner scanner(sources);
    scanner.scan_ports();
    // No fastboot device is plugged here: the tool runs and lists nothing.
    EXPECT_EQ(scanner.device_list(),
              (QStringList{QStringLiteral("COM_ttyX1"), QStringLiteral("COM9"), QStringLiteral("COM10")}));
}

// A hung fastboot tool (on Windows: one whose AdbWinApi.dll is missing may never answer) must not freeze the
// window, on whose thread the list is made: the list comes without fastboot devices once the limit passes.
TEST(DevScannerList, AHungFastbootToolIsGivenUpAfterTheLimit) {
    kuv::test::TempFolder folder;
    const std::string tool = (folder.path() / "fastboot").string();
    std::ofstream(tool) << "#!/bin/sh\necho early\nexec sleep 30\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    CapturedOutput captured;
    DevScannerSources sources;
    sources.os = Os::Windows;
    sources.serial_port_names = [] { return std::vector<std::string>{"COM3"}; };
    sources.fastboot_path = [tool] { return tool; };
    sources.fastboot_list_limit = 300ms;
    sources.output = captured.output();
    DevScanner scanner(sources);
    const auto started = std::chrono::steady_clock::now();
    scanner.scan_ports();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(scanner.device_list(), QStringList{QStringLiteral("COM3")});
    EXPECT_TRUE(captured.has(
        "error: fastboot devices did not answer within 300 ms: the list holds the serial ports only"));
}

}  // namespace
}  // namespace kuv::station
