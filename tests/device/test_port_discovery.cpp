/*
 * Runs two kinds of port discovery against controlled inputs: ComPortDiscovery over a port list
 * and a fake device inventory, and UsbPortDiscovery over a scripted bus or a pseudo-terminal. The
 * tests build a discovery on a capturing console, start a query or a wait, and compare the result
 * with the expected value, printed lines or number of enumerations. The fixture's port list is
 * shared between threads, because a wait polls it on a second thread while the test changes it.
 * Waits on a second thread are first seen to be pending, then released by changing what they
 * watch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "captured_console.h"
#include "core/usb_ids.h"
#include "device/port_discovery.h"
#include "fake_inventory.h"
#include "pty_peer.h"
#include "scripted_bus.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using test::CapturedConsole;
using test::FakeInventoryState;
using Steps = std::vector<FakeInventoryState::PortStep>;

// The caption is also the tail of the id, so equal captions in two script steps describe the same
// device and different captions describe different ones.
DeviceInventory::ForceLoadPort port(const std::string& caption) {
    return {"USB\\VID_12D1&PID_FF88\\" + caption, caption};
}

class ComPortDiscoveryTest : public ::testing::Test {
  protected:
    // The port source captures the fixture and reads the list at each call, so a wait already
    // running sees what set_ports stores later. The returned object must not outlive the fixture.
    ComPortDiscovery discovery() {
        return ComPortDiscovery(
            captured.console(),
            [this] {
                // The returned copy is made before the lock is released, so the caller gets a
                // consistent list even if set_ports runs at the same moment.
                const std::lock_guard<std::mutex> lock(mutex);
                return ports;
            },
            test::opener(inventory));
    }
    void set_ports(std::vector<SerialPortEntry> now) {
        const std::lock_guard<std::mutex> lock(mutex);
        ports = std::move(now);
    }

    CapturedConsole captured;
    std::shared_ptr<FakeInventoryState> inventory = std::make_shared<FakeInventoryState>();
    std::mutex mutex;
    // Guarded by the mutex. It starts empty, so a test that sets nothing sees no ports.
    std::vector<SerialPortEntry> ports;
};

// The ports as list_serial_ports gives them on Windows: Qt's descriptions replaced by the friendly names.
TEST_F(ComPortDiscoveryTest, ListsUsbSerialPortsByTheirFriendlyNames) {
    // COM7 and COM9 are kept in input order. COM1 is left out although its friendly name contains
    // "COM1", and COM4 and COM5 show that lower-case "usb" and "com" do not match.
    set_ports(with_friendly_names({{"COM1", "Communications Port"},
                                   {"COM7", "USB Serial Device"},
                                   {"COM9", "Boot COM 1.0"},
                                   {"COM4", "usb adapter"},
                                   {"COM5", "Boot com 1.0"}},
                                  {{"COM1", "Communications Port (COM1)"},
                                   {"COM7", "USB Serial Device (COM7)"},
                                   {"COM9", "Boot COM 1.0 (COM9)"},
                                   {"COM4", "usb adapter (COM4)"},
                                   {"COM5", "Boot com 1.0 (COM5)"}}));
    EXPECT_EQ(discovery().list_device(), (std::vector<std::string>{"\tCOM7\t(USB Serial Device (COM7))",
                                                                   "\tCOM9\t(Boot COM 1.0 (COM9))"}));
}

TEST_F(ComPortDiscoveryTest, ExistencePrintsThePortsAndComparesInUpperCase) {
    // One name is stored in lower case and the query "com7" is too, so both sides have to be
    // converted. The list is printed once per check, whatever the answer, hence two equal lines.
    set_ports({{"com3", ""}, {"COM7", ""}});
    auto ports_now = discovery();
    EXPECT_TRUE(ports_now.check_com_existence("com7"));
    EXPECT_FALSE(ports_now.check_com_existence("COM1"));
    EXPECT_EQ(captured.printed(), (std::vector<std::string>{"['COM3', 'COM7']", "['COM3', 'COM7']"}));
}

TEST_F(ComPortDiscoveryTest, WaitForOneDeviceReturnsTheNewlyPluggedPort) {
    struct Case {
        const char* name;
        Steps script;
        std::string port;
        std::vector<std::string> printed;
    };
    // A step with no ports and the failure flag set; unlike the empty step {}, it must not be
    // taken as "no ports present".
    const FakeInventoryState::PortStep failed{{}, true};
    // In the first case the starting set comes from the first query that succeeds, so COM3 is
    // listed and not returned. The second failure must not clear that set, or COM3 would look new
    // afterwards. The new caption holds both (COM3) and (COM12), and the last one gives the
    // result. In the second case COM3 is present, absent, then present: the comparison is with the
    // latest successful query, not just the first, so its return counts as new.
    const Case cases[] = {
        {"a port already there is listed and never returned; failed queries are reported with their recovery "
         "and repeated",
         {failed,
          {{port("Boot (COM3)")}},
          failed,
          {{port("Boot (COM3)")}},
          {{port("Boot (COM3)"), port("Boot (COM3) (COM12)")}}},
         "COM12",
         {"error: the device inventory failed: query failed; connecting again every 1 ms",
          "the device inventory answers again after 1 failed attempt(s)",
          "existing serial device: {'Boot (COM3)'}",
          "error: the device inventory failed: query failed; connecting again every 1 ms",
          "the device inventory answers again after 1 failed attempt(s)",
          "found com device: Boot (COM3) (COM12)"}},
        {"a port unplugged and plugged in again is new",
         {{{port("Boot (COM3)")}}, {}, {{port("Boot (COM3)")}}},
         "COM3",
         {"existing serial device: {'Boot (COM3)'}", "found com device: Boot (COM3)"}},
        {"nothing there at the start: nothing listed",
         {{}, {}, {{port("Boot (COM8)")}}},
         "COM8",
         {"found com device: Boot (COM8)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A console and an inventory for each case keep the printed lines of one case out of the
        // next comparison.
        CapturedConsole output;
        auto state = std::make_shared<FakeInventoryState>();
        state->script_ports(c.script);
        // The 1 ms interval also appears in the expected text "connecting again every 1 ms", so
        // the two must change together. The plain port list is empty, which leaves the inventory
        // as the source of the found port.
        ComPortDiscovery waiting(
            output.console(), [] { return std::vector<SerialPortEntry>{}; }, test::opener(state), 1ms);
        // Bounded: a wait that never takes the new port fails here within seconds.
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        std::string found;
        // Catching the stop here lets the remaining cases run; found stays empty, and the
        // comparisons below still show what was printed.
        try {
            found = waiting.wait_for_one_device([&] { return std::chrono::steady_clock::now() > give_up; });
        } catch (const WaitStopped&) {
            ADD_FAILURE() << "the newly plugged port was not reported within 3 s";
        }
        EXPECT_EQ(found, c.port);
        EXPECT_EQ(output.printed(), c.printed);
    }
}

TEST_F(ComPortDiscoveryTest, NewDeviceWithoutPortNameIsReportedAndFails) {
    // The empty first step is the starting set, so the device in the second step is new. Its
    // caption has no port in parentheses, and both lines are printed before the exception leaves
    // the wait.
    inventory->script_ports({{}, {{port("Unknown device")}}});
    EXPECT_THROW(discovery().wait_for_one_device({}), NoPortNameError);
    EXPECT_EQ(captured.printed(),
              (std::vector<std::string>{"found com device: Unknown device",
                                        "error: the device name does not contain port name"}));
}

TEST_F(ComPortDiscoveryTest, WaitForDevFollowsThePortsPresence) {
    set_ports({{"COM7", ""}});
    auto waiting = discovery();
    // Already in the state asked for: back at once.
    waiting.wait_for_dev("com7", true, {});
    waiting.wait_for_dev("COM8", false, {});

    // The async policy forces a separate thread; a deferred call would not run until get and
    // wait_for would not report a time-out.
    auto gone = std::async(std::launch::async, [&] { waiting.wait_for_dev("COM7", false, {}); });
    EXPECT_EQ(gone.wait_for(700ms), std::future_status::timeout);
    // The whole list is replaced, so COM7 disappears and the pending wait can finish.
    set_ports({{"COM3", ""}});
    EXPECT_EQ(gone.wait_for(2s), std::future_status::ready);
    gone.get();

    // The messages repeat the name as the caller wrote it, so "com7" stays in lower case although
    // it matches COM7.
    const std::vector<std::string> said{"wait for com7 ready...", "wait for COM8 offline...",
                                        "wait for COM7 offline..."};
    EXPECT_EQ(captured.printed(), said);
    EXPECT_EQ(captured.logged(), said);
}

TEST_F(ComPortDiscoveryTest, WaitsEndWhenAskedToStop) {
    std::atomic<bool> stop{false};
    auto waiting = discovery();
    // The port list is empty, so COM7 cannot appear and the stop flag is the one way out of this
    // wait.
    auto pending = std::async(std::launch::async,
                              [&] { waiting.wait_for_dev("COM7", true, [&] { return stop.load(); }); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    stop = true;
    EXPECT_EQ(pending.wait_for(2s), std::future_status::ready);
    // The exception thrown on the other thread is stored in the future and thrown again by get.
    EXPECT_THROW(pending.get(), WaitStopped);
}

using test::ScriptedBus;

TEST(UsbPortDiscoveryOffline, TheDeviceThatWasThereHasGoneEvenWhenAnotherTookThePort) {
    const UsbLocation port4{1, {4}};
    const UsbDevice rom{port4, 5, kForceLoadVendorId, kForceLoadProductId};
    const UsbDevice rom_elsewhere{{1, {3}}, 6, kForceLoadVendorId, kForceLoadProductId};
    const UsbDevice bootloader{port4, 7, kFastbootVendorId, kFastbootProductId};
    using Look = std::optional<std::vector<UsbDevice>>;
    struct Case {
        const char* name;
        std::vector<Look> looks;
        std::size_t looks_taken;
    };
    // Offline means that no force-load device is at port 1-4, so a bootloader there ends the wait
    // just as an empty port does. In the last case the looks are failed, rom, failed, failed,
    // bootloader: five in all. Taking a failure for an empty port would end the wait at the first
    // look.
    const Case cases[] = {
        {"nothing at the port: back at once", {Look{{rom_elsewhere}}}, 1},
        {"the bootloader is there already: back at once", {Look{{bootloader}}}, 1},
        {"the port seen empty", {Look{{rom}}, Look{{rom}}, Look{std::vector<UsbDevice>{}}}, 3},
        {"the bootloader took the port between two polls",
         {Look{{rom}}, Look{{bootloader, rom_elsewhere}}},
         2},
        {"failed enumerations are repeated at once",
         {std::nullopt, Look{{rom}}, std::nullopt, std::nullopt, Look{{bootloader}}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedConsole captured;
        ScriptedBus bus(c.looks);
        UsbPortDiscovery discovery(captured.console(), bus.opener());
        discovery.wait_for_dev("/usb/1-4", false, {});
        EXPECT_EQ(bus.opened(), c.looks_taken);  // one fresh enumeration per look
    }
}

TEST(UsbPortDiscoveryOffline, ExistenceCountsAForceLoadDeviceOnly) {
    const UsbLocation port4{1, {4}};
    CapturedConsole captured;
    // Both buses have a device at the same location; the differing vendor and product ids decide
    // the answer.
    ScriptedBus rom({std::vector<UsbDevice>{{port4, 5, kForceLoadVendorId, kForceLoadProductId}}});
    EXPECT_TRUE(UsbPortDiscovery(captured.console(), rom.opener()).check_com_existence("/usb/1-4"));
    ScriptedBus bootloader({std::vector<UsbDevice>{{port4, 7, kFastbootVendorId, kFastbootProductId}}});
    EXPECT_FALSE(UsbPortDiscovery(captured.console(), bootloader.opener()).check_com_existence("/usb/1-4"));
}

TEST(UsbPortDiscoveryTty, TtyNamesArePresentWhileTheirPathExists) {
    CapturedConsole captured;
    // A tty needs no USB bus at all.
    UsbPortDiscovery discovery(captured.console(), []() -> std::unique_ptr<UsbBus> {
        throw UsbBusError("no USB bus in this test");
    });
    // Held by pointer so that the test can destroy the terminal at a chosen moment; the name is
    // copied because it is needed after that.
    auto device = std::make_unique<test::PtyPeer>();
    const std::string name = device->slave_path();
    EXPECT_TRUE(discovery.check_com_existence(name));
    discovery.wait_for_dev(name, true, {});

    auto gone = std::async(std::launch::async, [&] { discovery.wait_for_dev(name, false, {}); });
    EXPECT_EQ(gone.wait_for(700ms), std::future_status::timeout);
    // Destroying the peer removes the slave path, which is what the pending wait watches.
    device.reset();
    EXPECT_EQ(gone.wait_for(2s), std::future_status::ready);
    gone.get();
    EXPECT_FALSE(discovery.check_com_existence(name));
    // Two existence checks were made as well, yet just the two waits left lines: checking a tty
    // name prints nothing.
    EXPECT_EQ(captured.printed(), (std::vector<std::string>{"wait for " + name + " ready...",
                                                            "wait for " + name + " offline..."}));
}

}  // namespace
}  // namespace kuv
