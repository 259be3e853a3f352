// The USB channel, Linux port discovery and fastboot matching through the real libusb, against emulated USB
// devices behind emulated hubs (umockdev). The executable restarts itself under umockdev's preload.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>

#include "captured_console.h"
#include "device/platform_dev_scan.h"
#include "device/port_discovery.h"
#include "device/usb_io.h"
#include "sim/usb/usb_testbed.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using sim::usb::fastboot_device;
using sim::usb::force_load_device;
using sim::usb::UsbSimLink;
using test::CapturedConsole;
using Clock = std::chrono::steady_clock;

// Where the tests' boards sit: port 4 of two hubs on bus 1, and root port 4 itself.
const sim::usb::UsbPortPath kHubOnePort4{1, {1, 4}};
const sim::usb::UsbPortPath kHubTwoPort4{1, {2, 4}};
const sim::usb::UsbPortPath kRootPort4{1, {4}};

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

sim::usb::UsbDeviceDescription force_load_named(const std::string& product) {
    auto spec = force_load_device();
    spec.product = product;
    return spec;
}

class UsbTest : public ::testing::Test {
  protected:
    // A channel configured for `port`; read time-out in seconds.
    std::unique_ptr<UsbIo> channel(const std::string& port, double timeout = 2, double write_timeout = 2) {
        auto io = std::make_unique<UsbIo>();
        io->configure({port, 115200, timeout, write_timeout});
        return io;
    }

    // A request through the channel reaches `device`, and the device's answer comes back.
    static void expect_round_trip(UsbIo& io, UsbSimLink& device, const Bytes& request, const Bytes& answer) {
        io.write(request);
        EXPECT_EQ(device.receive(2s), request);
        device.send(answer);
        EXPECT_EQ(io.read(29), answer);
    }

    // Declared first: every libusb handle and context of a test ends before the testbed.
    sim::usb::UsbTestbed testbed;
    CapturedConsole captured;
};

// ---- the channel

TEST_F(UsbTest, OpensTheDeviceAtBusAndWholePortPathWhateverItsIds) {
    auto board_one = testbed.plug(kHubOnePort4, force_load_device());
    auto board_two = testbed.plug(kHubTwoPort4, force_load_device());
    auto root_board = testbed.plug(kRootPort4, force_load_device());
    const Bytes ack(29, 0xA5);
    struct Case {
        const char* port;
        UsbSimLink* device;
    };
    for (const Case& c : {Case{"/usb/1-1.4", board_one.get()}, Case{"/usb/1-2.4", board_two.get()},
                          Case{"/usb/1-4", root_board.get()}, Case{"/usb/1-4-7", root_board.get()}}) {
        SCOPED_TRACE(c.port);
        auto io = channel(c.port);
        io->open();
        expect_round_trip(*io, *c.device, {1, 2, 3}, ack);
        io->close();
    }
    // No other board heard anything.
    for (UsbSimLink* device : {board_one.get(), board_two.get(), root_board.get()}) {
        EXPECT_FALSE(device->receive(0ms).has_value());
    }

    // The fastboot device the board becomes later, with other ids, is opened all the same.
    board_two->unplug();
    auto fastboot = testbed.plug(kHubTwoPort4, fastboot_device("FB0002"));
    auto io = channel("/usb/1-2.4");
    io->open();
    expect_round_trip(*io, *fastboot, {9}, {7, 7});
}

TEST_F(UsbTest, OpenFailures) {
    auto board = testbed.plug(kHubTwoPort4, force_load_device());
    auto in_only = force_load_device();
    in_only.endpoints = {{0x81, sim::usb::EndpointType::Bulk}};
    auto reader = testbed.plug({1, {3}}, in_only);
    auto out_only = force_load_device();
    out_only.endpoints = {{0x01, sim::usb::EndpointType::Bulk}};
    auto writer = testbed.plug({1, {5}}, out_only);
    struct Case {
        const char* port;
        const char* message;
    };
    const Case cases[] = {
        {"/usb/1-4", "device not found"},  // root port 4: only hubs' port 4s are taken
        {"/usb/1-1.4", "device not found"},        {"/usb/2-2.4", "device not found"},
        {"/usb/1-3", "cannot get write endpoint"}, {"/usb/1-5", "cannot get read endpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        try {
            channel(c.port)->open();
            ADD_FAILURE() << "opened";
        } catch (const DeviceIoBaseError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A kernel driver is detached only from a force-load device. Any other device at the named port (a mistyped
// port, say, with a USB stick on it) is left to its driver, and opening it fails.
TEST_F(UsbTest, DetachesAKernelDriverFromAForceLoadDeviceOnly) {
    auto board_spec = force_load_device();
    board_spec.kernel_driver = "usbserial_generic";
    auto board = testbed.plug(kHubOnePort4, board_spec);
    auto stick_spec = fastboot_device("STICK");
    stick_spec.vendor_id = 0x0781;
    stick_spec.product_id = 0x5581;
    stick_spec.kernel_driver = "usb-storage";
    auto stick = testbed.plug(kHubTwoPort4, stick_spec);

    auto io = channel("/usb/1-1.4");
    io->open();
    EXPECT_TRUE(board->kernel_driver_was_detached());
    expect_round_trip(*io, *board, {1, 2, 3}, Bytes(29, 0xA5));

    try {
        channel("/usb/1-2.4")->open();
        ADD_FAILURE() << "opened a device that a kernel driver holds";
    } catch (const DeviceIoBaseError& error) {
        EXPECT_NE(std::string(error.what()).find("0781:5581"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("not a force-load device"), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(stick->kernel_driver_was_detached());
}

TEST_F(UsbTest, TakesTheFirstOutAndTheFirstInEndpoint) {
    // The force-load function lists 0x01 OUT, 0x82 IN, then decoys 0x81 IN and 0x03 OUT.
    auto board = testbed.plug(kRootPort4, force_load_device());
    auto io = channel("/usb/1-4");
    io->open();
    EXPECT_EQ(io->ep_write(), 0x01);
    EXPECT_EQ(io->ep_read(), 0x82);
    // One packet is one transfer: a full data packet arrives whole; a 14-byte NAK returns at once.
    Bytes packet(16384);
    std::iota(packet.begin(), packet.end(), 0);
    const Bytes nak(14, 0x4E);
    const auto start = Clock::now();
    expect_round_trip(*io, *board, packet, nak);
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(UsbTest, TimeOutsInWholeMillisecondsAndASilentDevice) {
    auto board = testbed.plug(kRootPort4, force_load_device());
    EXPECT_EQ(channel("/usb/1-4", 5, 30)->timeout_ms(), 5000u);
    EXPECT_EQ(channel("/usb/1-4", 5, 30)->write_timeout_ms(), 30000u);
    EXPECT_EQ(channel("/usb/1-4", 0.0005)->timeout_ms(), 1u);

    auto io = channel("/usb/1-4", 0.2);
    io->open();
    const auto start = Clock::now();
    try {
        io->read(29);
        ADD_FAILURE() << "a silent device answered";
    } catch (const IoError& error) {  // a time-out is an input/output failure
        EXPECT_NE(dynamic_cast<const DeviceIoTimeoutError*>(&error), nullptr);
    }
    EXPECT_GE(Clock::now() - start, 200ms);
    // The channel stays usable after a time-out.
    expect_round_trip(*io, *board, {1}, {2});
}

TEST_F(UsbTest, PendingReadEndsOnCloseFromAnotherThreadOrOnUnplug) {
    for (const bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "closed");
        auto board = testbed.plug(kRootPort4, force_load_device());
        auto io = channel("/usb/1-4", 30);
        io->open();
        auto reading = std::async(std::launch::async, [&] { return io->read(29); });
        EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
        if (unplug) {
            board->unplug();
        } else {
            io->close();
        }
        ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
        EXPECT_THROW(reading.get(), DeviceIoBaseError);
        EXPECT_THROW(io->write({1}), DeviceIoBaseError);
        io->close();
        io->close();
    }
}

TEST_F(UsbTest, AnswerLongerThanAskedForFails) {
    auto board = testbed.plug(kRootPort4, force_load_device());
    auto io = channel("/usb/1-4");
    io->open();
    board->send(Bytes(600, 1));
    EXPECT_THROW(io->read(29), DeviceIoBaseError);
}

// ---- discovery

TEST_F(UsbTest, ListsForceLoadDevicesByFullPortNameWithTheirStrings) {
    auto board_one = testbed.plug(kHubOnePort4, force_load_named("Board One"));
    auto board_two = testbed.plug(kHubTwoPort4, force_load_named("Board Two"));
    auto root_board = testbed.plug(kRootPort4, force_load_named("Board Root"));
    auto fastboot = testbed.plug({1, {3}}, fastboot_device("FB0003"));
    auto listed = UsbPortDiscovery(captured.console(), open_usb_bus).list_device();
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/usb/1-1.4\t(KUV Simulated SoC Board One)",
                                                "/usb/1-2.4\t(KUV Simulated SoC Board Two)",
                                                "/usb/1-4\t(KUV Simulated SoC Board Root)"}));
}

TEST_F(UsbTest, PresenceIsAForceLoadDeviceAtBusAndWholePortPath) {
    auto board = testbed.plug(kHubTwoPort4, force_load_device());
    auto fastboot = testbed.plug(kHubOnePort4, fastboot_device("FB0001"));
    UsbPortDiscovery discovery(captured.console(), open_usb_bus);
    struct Case {
        const char* name;
        bool present;
    };
    const Case cases[] = {
        {"/usb/1-2.4", true},  {"/usb/1-2", false},  // the hub is a device, not a force-load port
        {"/usb/1-1.4", false},                       // a fastboot device holds the port
        {"/usb/1-4", false},   {"/usb/2-2.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery.check_com_existence(c.name), c.present);
    }
    EXPECT_THROW(discovery.check_com_existence("/usb/1-2x"), NumberFormatError);
}

TEST_F(UsbTest, WaitsForTheNamedDeviceToAppearAndToVanish) {
    UsbPortDiscovery discovery(captured.console(), open_usb_bus);
    auto appearing = std::async(std::launch::async, [&] { discovery.wait_for_dev("/usb/1-2.4", true, {}); });
    // A board behind the other hub is not this one.
    auto other = testbed.plug(kHubOnePort4, force_load_device());
    EXPECT_EQ(appearing.wait_for(700ms), std::future_status::timeout);
    auto board = testbed.plug(kHubTwoPort4, force_load_device());
    ASSERT_EQ(appearing.wait_for(3s), std::future_status::ready);
    appearing.get();

    // Gone already: back at once.
    discovery.wait_for_dev("/usb/1-3", false, {});

    auto vanishing = std::async(std::launch::async, [&] { discovery.wait_for_dev("/usb/1-2.4", false, {}); });
    EXPECT_EQ(vanishing.wait_for(700ms), std::future_status::timeout);
    // The board reboots into its bootloader with no gap a poll could see: its fastboot device takes the port
    // at once, and the board that was there has gone all the same.
    board->unplug();
    auto fastboot = testbed.plug(kHubTwoPort4, fastboot_device("FB0002"));
    ASSERT_EQ(vanishing.wait_for(3s), std::future_status::ready);
    vanishing.get();
    EXPECT_EQ(captured.printed(),
              (std::vector<std::string>{"wait for /usb/1-2.4 ready...", "wait for /usb/1-3 offline...",
                                        "wait for /usb/1-2.4 offline..."}));
}

TEST_F(UsbTest, WaitForOneDeviceTakesANewlyPluggedBoardOnly) {
    auto present = testbed.plug(kHubOnePort4, force_load_device());
    auto fastboot = testbed.plug(kRootPort4, fastboot_device("FB0004"));
    UsbPortDiscovery discovery(captured.console(), open_usb_bus);
    std::atomic<bool> give_up{false};
    auto waiting = std::async(std::launch::async,
                              [&] { return discovery.wait_for_one_device([&] { return give_up.load(); }); });
    // Whatever ends the test, the wait ends too: the future's destructor waits for it.
    const std::shared_ptr<void> end_wait(nullptr, [&](void*) { give_up = true; });
    EXPECT_EQ(waiting.wait_for(400ms), std::future_status::timeout);
    auto plugged = testbed.plug(kHubTwoPort4, force_load_device());
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready)
        << "the newly plugged board was not reported within 3 s";
    EXPECT_EQ(waiting.get(), "/usb/1-2.4");
    EXPECT_EQ(captured.printed(), (std::vector<std::string>{"existing serial device: {'/usb/1-1.4'}",
                                                            "found com device: /usb/1-2.4"}));
}

// ---- fastboot matching

TEST_F(UsbTest, EachScanFindsTheFastbootDeviceOnItsOwnPort) {
    auto board_one = testbed.plug(kHubOnePort4, force_load_device());
    auto board_two = testbed.plug(kHubTwoPort4, force_load_device());
    PlatformDevScan::Sources sources;
    sources.open_usb_bus = open_usb_bus;
    sources.poll = 50ms;
    CapturedConsole output_two;
    PlatformDevScan scan_one(parse_port_address(Os::Linux, "/usb/1-1.4"), captured.console(), sources);
    PlatformDevScan scan_two(parse_port_address(Os::Linux, "/usb/1-2.4"), output_two.console(), sources);
    scan_one.start();
    scan_two.start();
    ASSERT_TRUE(eventually([&] { return scan_one.props().is_usb_serial && scan_two.props().is_usb_serial; }));

    board_one->unplug();
    board_two->unplug();
    scan_one.event.set();
    scan_two.event.set();
    // Board two's bootloader comes up first; on root port 4 (same last number) sits an unrelated fastboot
    // device, and board one's port briefly holds a device with other ids.
    auto unrelated = testbed.plug(kRootPort4, fastboot_device("UNRELATED"));
    auto fastboot_two = testbed.plug(kHubTwoPort4, fastboot_device("FB0002"));
    auto stranger = testbed.plug(kHubOnePort4, force_load_device());
    ASSERT_TRUE(eventually([&] { return scan_two.finished(); }));
    EXPECT_EQ(scan_two.props().fastboot_sn, "FB0002");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(scan_one.finished());
    EXPECT_EQ(scan_one.props().fastboot_sn, "");

    stranger->unplug();
    auto fastboot_one = testbed.plug(kHubOnePort4, fastboot_device("FB0001"));
    ASSERT_TRUE(eventually([&] { return scan_one.finished(); }));
    EXPECT_EQ(scan_one.props().fastboot_sn, "FB0001");

    EXPECT_EQ(captured.printed(),
              (std::vector<std::string>{"the physical port this device connects to is bus 1 port 1.4",
                                        "start scanning fastboot device", "fastboot sn FB0001"}));
    EXPECT_EQ(captured.logged(),
              (std::vector<std::string>{"the physical port this device connects to is bus 1 port 1.4",
                                        "start scanning fastboot device", "fastboot sn: FB0001"}));
}

TEST_F(UsbTest, ScanOfARootPortAndAFastbootDeviceWithoutSerialNumber) {
    auto fastboot = testbed.plug(kRootPort4, fastboot_device(""));
    PlatformDevScan::Sources sources;
    sources.open_usb_bus = open_usb_bus;
    sources.poll = 50ms;
    PlatformDevScan scan(parse_port_address(Os::Linux, "/usb/1-4"), captured.console(), sources);
    scan.event.set();  // present before the event: found at the first poll
    scan.start();
    ASSERT_TRUE(eventually([&] { return scan.finished(); }));
    // The fastboot tool takes the device's port path instead.
    EXPECT_EQ(scan.props().fastboot_sn, "usb:1-4");
    EXPECT_EQ(captured.printed().front(), "the physical port this device connects to is bus 1 port 4");
}

}  // namespace
}  // namespace kuv

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
