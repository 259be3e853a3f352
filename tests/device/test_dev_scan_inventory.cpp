// The console's fastboot device matching: on Windows against a scripted device inventory; on Linux the scan
// of a tty, against a scripted sysfs tree and USB bus.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "captured_console.h"
#include "core/usb_ids.h"
#include "device/platform_dev_scan.h"
#include "fake_inventory.h"
#include "fake_sysfs.h"
#include "scripted_bus.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using test::CapturedConsole;
using test::FakeInventoryState;
using Fastboot = DeviceInventory::FastbootDevice;

// Board A on COM12 at hub port 1, board B on COM1 at hub port 2: COM1 is a part of the text COM12.
const DeviceInventory::ForceLoadPort kBoardA{"USB\\VID_12D1&PID_FF88\\A", "Boot ROM (COM12)"};
const DeviceInventory::ForceLoadPort kBoardB{"USB\\VID_12D1&PID_FF88\\B", "Boot ROM (COM1)"};
// The fastboot ids share nothing with the boot ROM ids above; only the location set for each id
// ties a fastboot device to its board.
const Fastboot kFastbootA{"USB\\VID_18D1&PID_D00D\\SERIALA", "SERIALA"};
const Fastboot kFastbootB{"USB\\VID_18D1&PID_D00D\\SERIALB", "SERIALB"};

// A port name as the console reads it on `os`.
PortAddress port_on(Os os, const std::string& name) {
    return parse_port_address(os, name);
}

// Polls until `done` holds, at most `timeout`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 3000ms) {
    // A steady clock, so a change of the system time cannot shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Sets up two boards on one hub: board A and its fastboot device share port 1, board B and its own
// share port 2. Tests script the fastboot queries themselves; without a script these return
// nothing.
class InventoryScanTest : public ::testing::Test {
  protected:
    InventoryScanTest() {
        // One step that lists both ports; being the last, it repeats for each later query.
        inventory->script_ports({{{kBoardA, kBoardB}}});
        inventory->set_location(kBoardA.device_id, "Port_#0001.Hub_#0003");
        inventory->set_location(kBoardB.device_id, "Port_#0002.Hub_#0003");
        inventory->set_location(kFastbootA.device_id, "Port_#0001.Hub_#0003");
        inventory->set_location(kFastbootB.device_id, "Port_#0002.Hub_#0003");
    }

    // Returns the scan unstarted, so a test can set the event before or after start(). The scan
    // reports to captured and queries inventory, both fixture members that outlive it.
    std::unique_ptr<PlatformDevScan> scan(const std::string& com_name) {
        PlatformDevScan::Sources sources;
        sources.os = Os::Windows;
        sources.open_inventory = test::opener(inventory);
        sources.poll = 20ms;
        // This pause also appears in the failure message, as "every 1 ms"; change both together.
        sources.inventory_retry_pause = 1ms;
        return std::make_unique<PlatformDevScan>(port_on(Os::Windows, com_name), captured.console(), sources);
    }

    std::shared_ptr<FakeInventoryState> inventory = std::make_shared<FakeInventoryState>();
    CapturedConsole captured;
};

TEST_F(InventoryScanTest, FindsTheFastbootDeviceOnItsOwnPortWhenTheOtherBoardsComesFirst) {
    const FakeInventoryState::FastbootStep failed{{}, true};
    // In order: nothing yet, a failed query, board A's device alone twice, then both. The scan is
    // for COM1, so it must pass over SERIALA and go on polling until SERIALB appears.
    inventory->script_fastboot({{}, failed, {{kFastbootA}}, {{kFastbootA}}, {{kFastbootA, kFastbootB}}});
    auto scanning = scan("COM1");
    scanning->start();
    // The port part of the scan runs without the event. Waiting for it here shows that the scan
    // had started when the query count is checked.
    ASSERT_TRUE(eventually([&] { return scanning->props().is_usb_serial; }));
    EXPECT_EQ(scanning->props().physical_port, "Port_#0002.Hub_#0003");
    EXPECT_EQ(inventory->fastboot_queries(), 0) << "looked for the fastboot device before the event";

    // Lets the scan go on to the fastboot part.
    scanning->event.set();
    ASSERT_TRUE(eventually([&] { return scanning->finished(); }));
    EXPECT_EQ(scanning->props().fastboot_sn, "SERIALB");
    // Each fastboot device's location is read once, however many polls see it.
    EXPECT_EQ(inventory->location_reads(kFastbootA.device_id), 1);
    // The failed query is told once, and so is the recovery.
    const std::string failure = "the device inventory failed: query failed; connecting again every 1 ms";
    const std::string recovery = "the device inventory answers again after 1 failed attempt(s)";
    // The failure is missing here because it goes to the error sink; the log below holds it along
    // with the other lines.
    const std::vector<std::string> printed{
        "the physical port this device connects to is Port_#0002.Hub_#0003", "start scanning fastboot device",
        recovery, "fastboot sn SERIALB"};
    EXPECT_EQ(captured.printed(), printed);
    EXPECT_EQ(captured.errors(), std::vector<std::string>{failure});
    // The log words the last line with a colon, "fastboot sn: SERIALB", where the printed line has
    // none.
    const std::vector<std::string> logged{"the physical port this device connects to is Port_#0002.Hub_#0003",
                                          "start scanning fastboot device", failure, recovery,
                                          "fastboot sn: SERIALB"};
    EXPECT_EQ(captured.logged(), logged);
}

// Each row is a complete scan of COM12, board A's port, so the device expected is one at
// Port_#0001. The rows differ in which devices are present, where they are, and how the fastboot
// tool spells their serials.
TEST_F(InventoryScanTest, MatchingRules) {
    struct Case {
        const char* name;
        std::vector<Fastboot> present;
        // Applied after the default locations, so a row can add a device or override one; nullopt
        // stands for a device without a location.
        std::map<std::string, std::optional<std::string>> locations;
        // What `fastboot devices` prints; nothing when it cannot be had.
        std::optional<std::string> listed;
        std::string expected_sn;
    };
    // Neither device has a default location; the rows that use them set it.
    const Fastboot twin{"USB\\VID_18D1&PID_D00D\\TWIN", "TWIN"};
    const Fastboot late{"USB\\VID_18D1&PID_D00D\\LATE", "LATE"};
    const Case cases[] = {
        {"present before the event, found at the first poll",
         {kFastbootA, kFastbootB},
         {},
         std::nullopt,
         "SERIALA"},
        {"two on the port: the last in the result wins",
         {kFastbootA, twin},
         {{twin.device_id, "Port_#0001.Hub_#0003"}},
         std::nullopt,
         "TWIN"},
        {"a device without a location is left out",
         {late, kFastbootA},
         {{late.device_id, std::nullopt}},
         std::nullopt,
         "SERIALA"},
        // The inventory's letter case may differ from the USB serial string that fastboot -s compares.
        {"the fastboot tool's spelling wins",
         {kFastbootA},
         {},
         "serialb\tfastboot\nSerialA\tfastboot\n",
         "SerialA"},
        {"a serial the tool does not list keeps the inventory's spelling",
         {kFastbootA},
         {},
         "SERIALAX\tfastboot\n",
         "SERIALA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedConsole output;
        // A fresh state for each row instead of the fixture's, so that the query count starts at
        // zero.
        auto state = std::make_shared<FakeInventoryState>();
        state->script_ports({{{kBoardA, kBoardB}}});
        state->set_location(kBoardA.device_id, "Port_#0001.Hub_#0003");
        state->set_location(kFastbootA.device_id, "Port_#0001.Hub_#0003");
        state->set_location(kFastbootB.device_id, "Port_#0002.Hub_#0003");
        for (const auto& [id, location] : c.locations) {
            state->set_location(id, location);
        }
        state->script_fastboot({{c.present}});
        PlatformDevScan::Sources sources;
        sources.os = Os::Windows;
        sources.open_inventory = test::opener(state);
        sources.poll = 20ms;
        if (c.listed) {
            // The lambda owns a copy of the text. Serials match without regard to case but as a
            // whole: "SerialA" replaces SERIALA, while "SERIALAX", which merely begins with it,
            // does not.
            sources.list_fastboot_devices = [listed = *c.listed] {
                return std::optional<std::string>(listed);
            };
        }
        // Declared after output, so it is destroyed first, while the sinks it was given still
        // exist.
        PlatformDevScan scanning(port_on(Os::Windows, "COM12"), output.console(), sources);
        // Set before start(), so the scan need not wait between finding the port and its first
        // fastboot query.
        scanning.event.set();
        scanning.start();
        ASSERT_TRUE(eventually([&] { return scanning.finished(); }));
        EXPECT_EQ(scanning.props().fastboot_sn, c.expected_sn);
        // One query is enough: the device is there at the first poll, and the scan must end with
        // it.
        EXPECT_EQ(state->fastboot_queries(), 1);
    }
}

// A device can be listed before its location can be read. A missing location must therefore not be
// remembered, unlike a known one, which is read once.
TEST_F(InventoryScanTest, LocationReadAgainUntilItIsThere) {
    // Overrides the location that the fixture set.
    inventory->set_location(kFastbootA.device_id, std::nullopt);
    inventory->script_fastboot({{{kFastbootA}}});
    auto scanning = scan("COM12");
    scanning->event.set();
    scanning->start();
    // The second read proves that the scan asked again after it got no location.
    ASSERT_TRUE(eventually([&] { return inventory->location_reads(kFastbootA.device_id) >= 2; }));
    // Without a location the device must not be taken, although it is the only one present.
    EXPECT_EQ(scanning->props().fastboot_sn, "");
    // Changes the table while the scan runs; a later poll picks it up.
    inventory->set_location(kFastbootA.device_id, "Port_#0001.Hub_#0003");
    ASSERT_TRUE(eventually([&] { return scanning->finished(); }));
    EXPECT_EQ(scanning->props().fastboot_sn, "SERIALA");
}

// The event is never set in these rows: a scan that cannot follow its port must finish by itself
// instead of waiting for it.
TEST_F(InventoryScanTest, PortNotFoundOrUnreadableLeavesItNotAUsbSerialPort) {
    struct Case {
        const char* name;
        std::string com_name;
        bool break_key;
        std::vector<std::string> printed;
        // Just the number of error lines is compared, not their text.
        std::size_t errors;
    };
    const Case cases[] = {
        {"a port that has vanished", "COM5", false, {"cannot find device"}, 0},
        {"a port whose key cannot be read", "COM12", true, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedConsole output;
        auto state = std::make_shared<FakeInventoryState>();
        state->script_ports({{{kBoardA, kBoardB}}});
        if (c.break_key) {
            // COM12 is still listed, but reading its location throws, so this row fails one step
            // later than the one for COM5.
            state->break_key(kBoardA.device_id);
        }
        PlatformDevScan::Sources sources;
        sources.os = Os::Windows;
        sources.open_inventory = test::opener(state);
        PlatformDevScan scanning(port_on(Os::Windows, c.com_name), output.console(), sources);
        scanning.start();
        ASSERT_TRUE(eventually([&] { return scanning.finished(); }));
        EXPECT_FALSE(scanning.props().is_usb_serial);
        EXPECT_EQ(scanning.props().fastboot_sn, "");
        EXPECT_EQ(output.printed(), c.printed);
        EXPECT_EQ(output.errors().size(), c.errors);
    }
}

TEST_F(InventoryScanTest, StopEndsAWaitingPollingOrReconnectingScanAtOnce) {
    // The three places where the scan can be waiting: for the event, between two polls, and
    // between two attempts after a failed query.
    enum class Phase { waiting, polling, reconnecting };
    for (const Phase phase : {Phase::waiting, Phase::polling, Phase::reconnecting}) {
        SCOPED_TRACE(static_cast<int>(phase));
        // The single step repeats, so the scan never finds a device and cannot finish before it is
        // stopped: the queries either return nothing or always fail.
        inventory->script_fastboot({FakeInventoryState::FastbootStep{{}, phase == Phase::reconnecting}});
        PlatformDevScan::Sources sources;
        sources.os = Os::Windows;
        sources.open_inventory = test::opener(inventory);  // the real one-second poll
        sources.inventory_retry_pause = 60s;               // a failed query waits far longer than the test
        auto scanning =
            std::make_unique<PlatformDevScan>(port_on(Os::Windows, "COM12"), captured.console(), sources);
        // In the waiting phase the event stays unset, which holds the scan before its first
        // fastboot query.
        if (phase != Phase::waiting) {
            scanning->event.set();
        }
        scanning->start();
        ASSERT_TRUE(eventually([&] { return scanning->props().is_usb_serial; }));
        // Gives the scan time to get from the port part into the wait under test.
        std::this_thread::sleep_for(50ms);
        const auto start = std::chrono::steady_clock::now();
        // Destroying the scan has to stop it, and this is the call being timed.
        scanning.reset();
        // The limit tells an interrupted wait from one that ran out: after the 50 ms above, a
        // one-second poll would still have some 950 ms to go, and the retry pause nearly 60 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
}

TEST(TtyScan, ATtyIsNotAUsbSerialPort) {
    CapturedConsole output;
    // Without a class/tty entry for ttyUSB0, nothing leads from the tty to a USB device.
    const test::FakeSysfs sysfs;  // no tty at all
    PlatformDevScan::Sources sources;
    // Opening the bus throws, and the test expects an empty error list: no bus failure may be
    // reported for a tty that is not followed.
    sources.open_usb_bus = []() -> std::unique_ptr<UsbBus> { throw UsbBusError("no USB bus in this test"); };
    sources.sysfs_root = sysfs.root().string();
    PlatformDevScan scanning(port_on(Os::Linux, "/dev/ttyUSB0"), output.console(), sources);
    scanning.start();
    ASSERT_TRUE(eventually([&] { return scanning.finished(); }));
    EXPECT_FALSE(scanning.props().is_usb_serial);
    EXPECT_TRUE(output.errors().empty());
}

// A board whose boot ROM shows up as a USB serial tty is followed from its tty to the USB port that holds
// it, and its fastboot device found there; a tty without a USB device behind it is not followed.
TEST(TtyScan, ATtyOnUsbIsFollowedToTheFastbootDeviceOnItsPort) {
    struct Case {
        const char* name;
        std::string tty;
        // Whether the scan should go on to look for a fastboot device; it also decides whether the
        // test sets the event.
        bool followed;
        std::vector<std::string> printed;
    };
    const Case cases[] = {
        {"a tty on USB",
         "/dev/ttyACM0",
         true,
         {"the physical port this device connects to is bus 1 port 2.4", "start scanning fastboot device",
          "fastboot sn BOARD"}},
        {"a tty without a USB device",
         "/dev/ttyS0",
         false,
         {"/dev/ttyS0 is not a USB device, its fastboot device is not looked for"}},
        // A USB serial adapter wired to the board's UART: its port is not where the bootloader comes up, and
        // its tty never goes away.
        {"a USB serial adapter's tty",
         "/dev/ttyUSB0",
         false,
         {"/dev/ttyUSB0 is a USB device other than the board's own USB port, its fastboot device is not "
          "looked "
          "for"}},
    };
    // Bus 1, port 4 of the hub on port 2. This must agree with busnum "1" and devpath "2.4" in the
    // sysfs tree below.
    const UsbLocation board{1, {2, 4}};
    const UsbLocation other{1, {2, 3}};
    const UsbDevice fastboot_board{board, 7, kFastbootVendorId, kFastbootProductId};
    const UsbDevice fastboot_other{other, 6, kFastbootVendorId, kFastbootProductId};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::FakeSysfs sysfs;
        // Takes the default ids of a board in its boot ROM, so this tty may be followed.
        sysfs.usb_tty("ttyACM0", "1", "2.4", "1-2.4");
        // This tty does have a USB device behind it, so its ids must be what rules it out. ttyS0
        // gets no entry at all.
        sysfs.usb_tty("ttyUSB0", "1", "2.3", "1-2.3", "0403", "6001");
        // The other board's bootloader comes up first.
        test::ScriptedBus bus({test::ScriptedBus::Look{{fastboot_other}},
                               test::ScriptedBus::Look{{fastboot_other, fastboot_board}}});
        // The serials are kept by location, so the one that the scan reports shows which port it
        // matched.
        bus.set_serial(board, "BOARD");
        bus.set_serial(other, "OTHER");
        CapturedConsole output;
        PlatformDevScan::Sources sources;
        sources.os = Os::Linux;
        sources.open_usb_bus = bus.opener();
        sources.sysfs_root = sysfs.root().string();
        sources.poll = 20ms;
        // Declared after bus, output and sysfs, so it is destroyed before them; the bus opener and
        // the sinks point into the first two.
        PlatformDevScan scanning(port_on(Os::Linux, c.tty), output.console(), sources);
        scanning.start();
        // A tty that is not followed must finish without the event, so setting it there would hide
        // a scan that waits.
        if (c.followed) {
            ASSERT_TRUE(eventually([&] { return scanning.props().is_usb_serial; }));
            EXPECT_EQ(bus.opened(), 0U) << "looked for the fastboot device before the event";
            scanning.event.set();
        }
        ASSERT_TRUE(eventually([&] { return scanning.finished(); }));
        EXPECT_EQ(scanning.props().is_usb_serial, c.followed);
        // OTHER is alone on the bus at the first look, so BOARD shows that the scan matched the
        // port and did not take the first fastboot device.
        EXPECT_EQ(scanning.props().fastboot_sn, c.followed ? "BOARD" : "");
        EXPECT_EQ(output.printed(), c.printed);
        EXPECT_TRUE(output.errors().empty());
    }
}

}  // namespace
}  // namespace kuv
