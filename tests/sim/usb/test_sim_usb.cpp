// Emulated USB devices as the real libusb sees them: topology, descriptors and strings, bulk traffic,
// time-outs, cancellation, unplug and re-plug, and a second process joining the testbed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/usb_ids.h"
#include "device/libusb_support_linux.h"
#include "sim/usb/usb_testbed.h"

// Runs emulated USB devices and a real libusb host in one process and checks what each side sees
// of the other. A test plugs a device description into the testbed, waits until libusb lists it at
// its bus and port path, then moves bytes between the device's link and the host's handle. The
// host learns of changes through hotplug events, so lookups poll instead of asking once. The
// testbed must exist before the libusb context and outlive it. The same executable also serves as
// a second host process: an environment variable set by the parent test sends main() to the
// child's code instead of the tests.
extern char** environ;

namespace kuv::sim::usb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bit 7 of an endpoint address gives the direction: 0x01 is endpoint 1 towards the device, 0x82 is
// endpoint 2 towards the host.
constexpr unsigned char kDataOut = 0x01;
constexpr unsigned char kDataIn = 0x82;
// Set by spawn_host() for the child alone. Its mere presence makes main() act as a host, and its
// value is also the text that the child writes to the device.
constexpr const char* kChildModeVariable = "KUV_SIM_USB_TEST_CHILD";
constexpr const char* kChildPlaceVariable = "KUV_SIM_USB_TEST_PLACE";

// Polls `condition` every 5 ms for up to `limit`: the host learns of plugged and unplugged devices through
// hotplug events, a moment after the testbed changes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and a success found late still counts.
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

using kuv::libusb::ContextPtr;
using kuv::libusb::DevicePtr;
using kuv::libusb::HandlePtr;

// USB allows at most seven ports in a path, so eight bytes suffice. A root hub has no port numbers
// and gives an empty vector; an error gives the same.
std::vector<std::uint8_t> port_numbers(libusb_device* device) {
    std::uint8_t ports[8];
    const int count = libusb_get_port_numbers(device, ports, sizeof ports);
    return count < 0 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(ports, ports + count);
}

libusb_device_descriptor descriptor_of(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    return descriptor;
}

// The device at `place` now, as libusb lists it, or null.
DevicePtr device_at(libusb_context* context, const UsbPortPath& place) {
    for (libusb_device* device : kuv::libusb::DeviceList::of<std::runtime_error>(context)) {
        if (libusb_get_bus_number(device) == place.bus && port_numbers(device) == place.ports) {
            // The extra reference belongs to the returned DevicePtr, so the device stays usable
            // after the list is gone.
            return DevicePtr(libusb_ref_device(device));
        }
    }
    return nullptr;
}

// A failure becomes readable text, so a comparison shows the libusb code. Index 0 means that the
// device has no such string: libusb refuses it with -2, which gives "<error -2>".
std::string string_of(libusb_device_handle* handle, std::uint8_t index) {
    unsigned char text[256];
    const int length = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return length < 0 ? "<error " + std::to_string(length) + ">"
                      : std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}

// The bytes run 5, 18, 31 and so on modulo 256: byte 19 is 252 and byte 20 wraps from 265 to 9. As
// 13 is odd, 256 neighbouring bytes all differ, so a shifted or missing piece shows up in a
// comparison.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    return bytes;
}

// The libusb result code, and the bytes that really moved, which can be fewer than asked for.
struct Transfer {
    int result;
    Bytes bytes;
};

// The bytes come by value because libusb wants a writable buffer even for output. They are then
// cut to the count transferred, so a failed write that moved nothing returns an empty vector.
Transfer bulk_write(libusb_device_handle* handle, Bytes bytes, unsigned timeout_ms = 1000) {
    int done = 0;
    const int result = libusb_bulk_transfer(handle, kDataOut, bytes.data(), static_cast<int>(bytes.size()),
                                            &done, timeout_ms);
    bytes.resize(static_cast<std::size_t>(done));
    return {result, bytes};
}

// The host offers exactly `length` bytes of room, so a longer answer from the device is an
// overflow and not a partial read.
Transfer bulk_read(libusb_device_handle* handle, int length, unsigned timeout_ms = 1000) {
    Bytes bytes(static_cast<std::size_t>(length));
    int done = 0;
    const int result = libusb_bulk_transfer(handle, kDataIn, bytes.data(), length, &done, timeout_ms);
    bytes.resize(static_cast<std::size_t>(done));
    return {result, bytes};
}

// Gives each test its own testbed and libusb context. Links, handles and devices are locals of the
// test body, so they are gone before TearDown() ends the context, and the testbed member goes
// last.
class EmulatedUsb : public ::testing::Test {
  protected:
    void SetUp() override { context_ = kuv::libusb::make_context<std::runtime_error>(); }
    void TearDown() override { context_.reset(); }

    // Waits until the host sees a device at `place`.
    DevicePtr await_device(const UsbPortPath& place) {
        // Each poll overwrites `device`, so the value returned is that of the last look: null if
        // nothing appeared within the default 3 s. Callers must check it.
        DevicePtr device;
        eventually([&] { return (device = device_at(context_.get(), place)) != nullptr; });
        return device;
    }

    // Opens the device at `place` and claims its interface.
    HandlePtr open_claimed(const UsbPortPath& place) {
        DevicePtr device = await_device(place);
        if (!device) {
            ADD_FAILURE() << "no device at " << place.sysfs_name();
            return nullptr;
        }
        libusb_device_handle* handle = nullptr;
        EXPECT_EQ(libusb_open(device.get(), &handle), 0);
        // Ownership is taken even after a failed open, when the handle is still null, so the
        // caller gets null. A failed claim is recorded as a test failure, but the open handle is
        // still returned.
        HandlePtr owned(handle);
        if (owned) {
            EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
        }
        return owned;
    }

    UsbTestbed testbed_;  // before the libusb context, which must end first
    ContextPtr context_;
};

UsbDeviceDescription force_load_with_serial(std::string serial) {
    UsbDeviceDescription description = force_load_device();
    description.serial = std::move(serial);
    return description;
}

// Three of the four places end in port 4 or share a bus, so a match on the last port number alone
// would pick the wrong device. The serial number proves which one was found.
TEST_F(EmulatedUsb, HostFindsEachDeviceAtItsBusAndPortPath) {
    // `parent_ports` is the path of the hub directly above the device. It is empty for 1-4, which
    // hangs on the root hub, and {3, 1} for 2-3.1.2.
    struct Place {
        UsbPortPath place;
        const char* serial;
        std::vector<std::uint8_t> parent_ports;
        UsbSpeed speed;
        libusb_speed host_speed;
    };
    const Place places[] = {
        {{1, {4}}, "ROOT-PORT-4", {}, UsbSpeed::High, LIBUSB_SPEED_HIGH},
        {{1, {1, 4}}, "HUB-1-PORT-4", {1}, UsbSpeed::Full, LIBUSB_SPEED_FULL},
        {{1, {2, 4}}, "HUB-2-PORT-4", {2}, UsbSpeed::High, LIBUSB_SPEED_HIGH},
        {{2, {3, 1, 2}}, "BUS-2-DEEP", {3, 1}, UsbSpeed::Super, LIBUSB_SPEED_SUPER},
    };
    // Everything is plugged in before anything is looked up, so each lookup has to choose among
    // all the devices. links[i] belongs to places[i].
    std::vector<std::unique_ptr<UsbSimLink>> links;
    for (const Place& p : places) {
        UsbDeviceDescription device = force_load_with_serial(p.serial);
        device.speed = p.speed;
        links.push_back(testbed_.plug(p.place, device));
    }
    for (std::size_t i = 0; i < links.size(); ++i) {
        const Place& p = places[i];
        SCOPED_TRACE(p.place.sysfs_name());
        const DevicePtr device = await_device(p.place);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(libusb_get_device_address(device.get()), links[i]->device_number());
        EXPECT_EQ(libusb_get_device_speed(device.get()), p.host_speed);
        const libusb_device_descriptor descriptor = descriptor_of(device.get());
        EXPECT_EQ(descriptor.idVendor, kForceLoadVendorId);
        EXPECT_EQ(descriptor.idProduct, kForceLoadProductId);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(device.get(), &config), 0);
        EXPECT_EQ(config->interface[0].altsetting[0].bNumEndpoints, 4);
        libusb_free_config_descriptor(config);

        // The hubs on the way are devices of their own, so libusb derives the port path from its parents.
        libusb_device** list = nullptr;
        // libusb_get_parent() gives a pointer without a reference of its own, valid only while a
        // device list is held. The list must therefore be freed after the last use of `parent`.
        ASSERT_GE(libusb_get_device_list(context_.get(), &list), 0);
        libusb_device* parent = libusb_get_parent(device.get());
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(port_numbers(parent), p.parent_ports);
        EXPECT_EQ(descriptor_of(parent).bDeviceClass, LIBUSB_CLASS_HUB);
        libusb_free_device_list(list, 1);

        libusb_device_handle* raw = nullptr;
        ASSERT_EQ(libusb_open(device.get(), &raw), 0);
        const HandlePtr handle(raw);
        EXPECT_EQ(string_of(raw, descriptor.iManufacturer), "KUV Simulated SoC");
        EXPECT_EQ(string_of(raw, descriptor.iProduct), "USB Force Load");
        EXPECT_EQ(string_of(raw, descriptor.iSerialNumber), p.serial);
    }
}

// The comparison covers the order as well as the contents, so a host that takes the first bulk
// endpoint in each direction finds 0x01 and 0x82, ahead of 0x03.
TEST_F(EmulatedUsb, ActiveConfigurationListsTheEndpointsInDescriptorOrder) {
    const auto link = testbed_.plug({1, {4}}, force_load_device());
    const DevicePtr device = await_device({1, {4}});
    ASSERT_NE(device, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device.get(), &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
    std::vector<std::pair<int, int>> endpoints;
    for (int i = 0; i < interface.bNumEndpoints; ++i) {
        // The low two bits of bmAttributes hold the transfer type; the higher bits mean other
        // things and are masked off. The values are copied because `interface` points into the
        // configuration that is freed below.
        endpoints.emplace_back(interface.endpoint[i].bEndpointAddress,
                               interface.endpoint[i].bmAttributes & 3);
    }
    libusb_free_config_descriptor(config);
    const std::vector<std::pair<int, int>> expected = {{0x01, LIBUSB_TRANSFER_TYPE_BULK},
                                                       {0x82, LIBUSB_TRANSFER_TYPE_BULK},
                                                       {0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT},
                                                       {0x03, LIBUSB_TRANSFER_TYPE_BULK}};
    EXPECT_EQ(endpoints, expected);
}

// Checks both directions on one claimed handle: the host writes and the link receives, then the
// link sends and the host reads.
TEST_F(EmulatedUsb, BulkTransfersCarryTheDevicesTraffic) {
    const UsbPortPath place{1, {2, 4}};
    const auto link = testbed_.plug(place, force_load_device());
    const HandlePtr handle = open_claimed(place);
    ASSERT_NE(handle, nullptr);

    // A full data packet goes out in one transfer and reaches the device whole.
    const Bytes packet = counting(16384);
    const Transfer written = bulk_write(handle.get(), packet);
    EXPECT_EQ(written.result, 0);
    EXPECT_EQ(written.bytes.size(), packet.size());
    EXPECT_EQ(link->receive(1s), packet);

    // `received` is how many leading bytes of `sent` the host should get from a read of 29 bytes.
    struct Answer {
        const char* name;
        Bytes sent;
        int result;
        std::size_t received;
    };
    // The rows share one link, so their order matters. The 40-byte answer does not fit into 29
    // bytes and yields nothing; the row after it proves that neither its first 29 bytes nor its
    // remaining 11 turn up in the next read.
    const Answer answers[] = {
        {"29-byte ACK", counting(29), 0, 29},
        {"14-byte NAK comes back at once", counting(14), 0, 14},
        {"more than asked for", counting(40), LIBUSB_ERROR_OVERFLOW, 0},
        {"the next answer after an overflow", counting(29), 0, 29},
    };
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        // The answer is sent before the host asks, so the device side has to keep it until a read
        // arrives.
        link->send(answer.sent);
        const Transfer read = bulk_read(handle.get(), 29);
        EXPECT_EQ(read.result, answer.result);
        EXPECT_EQ(read.bytes,
                  Bytes(answer.sent.begin(), answer.sent.begin() + static_cast<long>(answer.received)));
    }
}

// A read that has ended must no longer be waiting on the device side, or it would swallow the
// answer meant for its successor. Both ways of ending early are tried on the same handle.
TEST_F(EmulatedUsb, AReadThatEndsUnansweredLeavesTheNextAnswerToTheNextRead) {
    const UsbPortPath place{1, {4}};
    const auto link = testbed_.plug(place, force_load_device());
    const HandlePtr handle = open_claimed(place);
    ASSERT_NE(handle, nullptr);

    // By time-out: it ends when its time is up.
    const auto start = Clock::now();
    EXPECT_EQ(bulk_read(handle.get(), 29, 300).result, LIBUSB_ERROR_TIMEOUT);
    const auto waited = Clock::now() - start;
    // The lower bound shows that the read really waited its 300 ms; the upper one leaves room for
    // a slow machine but catches a read that hangs.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    link->send({1, 2, 3});
    EXPECT_EQ(bulk_read(handle.get(), 29).bytes, (Bytes{1, 2, 3}));

    // By cancellation from another thread, as a channel closed by a watchdog does.
    Bytes buffer(29);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    // libusb's transfer states start at 0 for completed, so -1 can only mean that the callback has
    // not run yet.
    std::atomic<int> status{-1};
    // The callback has no captures, as a C function pointer requires, and reaches `status` through
    // user_data. The time-out of 0 means no limit, so time alone cannot end this read.
    libusb_fill_bulk_transfer(
        transfer, handle.get(), kDataIn, buffer.data(), 29,
        [](libusb_transfer* done) { static_cast<std::atomic<int>*>(done->user_data)->store(done->status); },
        &status, 0);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    std::thread canceller([transfer] {
        std::this_thread::sleep_for(50ms);
        libusb_cancel_transfer(transfer);
    });
    // Cancelling only requests the end; the callback runs while this thread handles events. Slices
    // of 10 ms let the loop return to its own 3 s deadline.
    const auto deadline = Clock::now() + 3s;
    while (status.load() == -1 && Clock::now() < deadline) {
        timeval slice{0, 10000};
        libusb_handle_events_timeout(context_.get(), &slice);
    }
    // The thread uses `transfer`, so it must be finished before the transfer is freed.
    canceller.join();
    EXPECT_EQ(status.load(), LIBUSB_TRANSFER_CANCELLED);
    libusb_free_transfer(transfer);
    link->send({4, 5});
    EXPECT_EQ(bulk_read(handle.get(), 29).bytes, (Bytes{4, 5}));
}

// Follows one port through a reboot: the first device leaves during a read, the port becomes free,
// and a device with another identity and address appears there.
TEST_F(EmulatedUsb, UnplugEndsAPendingReadAndTheFastbootDeviceTakesThePort) {
    const UsbPortPath place{1, {2, 4}};
    auto rom = testbed_.plug(place, force_load_device());
    // Kept now for the comparison at the end, when the first device has left the bus.
    const int rom_address = rom->device_number();
    {
        const HandlePtr handle = open_claimed(place);
        ASSERT_NE(handle, nullptr);
        // The pause lets the read below get under way first. That read may last 10 s, so an end
        // after about 100 ms with NO_DEVICE comes from the unplugging and not from its time-out.
        std::thread unplugger([&rom] {
            std::this_thread::sleep_for(100ms);
            rom->unplug();
        });
        const Transfer read = bulk_read(handle.get(), 29, 10000);
        unplugger.join();
        EXPECT_EQ(read.result, LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(bulk_write(handle.get(), {1}).result, LIBUSB_ERROR_NO_DEVICE);
        EXPECT_THROW(rom->send({1}), LinkClosed);
        EXPECT_THROW(rom->receive(0ms), LinkClosed);
    }
    // The handle was closed with the block above. The host drops the device only after the removal
    // event arrives, hence the polling.
    EXPECT_TRUE(eventually([&] { return device_at(context_.get(), place) == nullptr; }))
        << "the port stays taken";
    EXPECT_NE(device_at(context_.get(), {1, {2}}), nullptr) << "the hub stays";

    const auto fastboot = testbed_.plug(place, fastboot_device("tcp:127.0.0.1:5554"));
    const DevicePtr device = await_device(place);
    ASSERT_NE(device, nullptr);
    const libusb_device_descriptor descriptor = descriptor_of(device.get());
    EXPECT_EQ(descriptor.idVendor, kFastbootVendorId);
    EXPECT_EQ(descriptor.idProduct, kFastbootProductId);
    EXPECT_NE(libusb_get_device_address(device.get()), rom_address);
    libusb_device_handle* raw = nullptr;
    ASSERT_EQ(libusb_open(device.get(), &raw), 0);
    const HandlePtr handle(raw);
    EXPECT_EQ(string_of(raw, descriptor.iSerialNumber), "tcp:127.0.0.1:5554");
}

// The steps build on each other: 1-2 first holds a device, so nothing can hang behind it; once
// that is unplugged, plugging in at 1-2.4 puts a hub at 1-2, which then blocks a device there. An
// empty port path is refused too.
TEST_F(EmulatedUsb, RefusesPlacesThatAreTaken) {
    const auto device = testbed_.plug({1, {2}}, force_load_device());
    EXPECT_THROW(testbed_.plug({1, {2}}, force_load_device()), Error);
    EXPECT_THROW(testbed_.plug({1, {2, 4}}, force_load_device()), Error) << "no hub at 1-2";
    EXPECT_THROW(testbed_.plug({1, {}}, force_load_device()), Error);
    device->unplug();
    const auto behind_hub = testbed_.plug({1, {2, 4}}, force_load_device());
    EXPECT_THROW(testbed_.plug({1, {2}}, force_load_device()), Error) << "the hub holds 1-2 now";
    EXPECT_NE(await_device({1, {2, 4}}), nullptr);
}

TEST_F(EmulatedUsb, HostThatDetachesKernelDriversFindsNone) {
    const UsbPortPath place{1, {4}};
    const auto link = testbed_.plug(place, force_load_device());
    const DevicePtr device = await_device(place);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* first = nullptr;
    libusb_device_handle* second = nullptr;
    ASSERT_EQ(libusb_open(device.get(), &first), 0);
    ASSERT_EQ(libusb_open(device.get(), &second), 0);
    const HandlePtr first_handle(first);
    const HandlePtr second_handle(second);

    // 0 means that no kernel driver holds the interface, which is why detaching one reports
    // NOT_FOUND.
    EXPECT_EQ(libusb_kernel_driver_active(first, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(first, 0), LIBUSB_ERROR_NOT_FOUND);
    // With automatic detaching on, a claim also tries to remove a driver. Finding none must not
    // make the claim fail.
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(first, 1), 0);
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
    // Claims belong to an open handle, not to the process: the second handle is refused until the
    // first releases the interface.
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
}

// A burst of plugs and unplugs (more events than a listener's queue holds) while the host's hotplug thread
// takes its time: every event must arrive, in libudev's format, and the emulating process must live on.
TEST_F(EmulatedUsb, EveryDeviceEventReachesASlowListener) {
    // The listener's socket must be bound in the testbed's folder before the first plug, as events
    // sent earlier would not reach it.
    const std::string socket_path = testbed_.root() + "/event999";
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    constexpr int kDevices = 12;
    // With 12 devices this is 1 + 2 * 12 = 25 events.
    constexpr int kEvents = 1 + 2 * kDevices;  // the root hub of bus 3, then each device added and removed
    // Needs no lock: only the listener thread touches it until the join, and the test reads it
    // afterwards.
    std::vector<std::string> events;
    std::thread slow_host([&] {
        while (static_cast<int>(events.size()) < kEvents) {
            // Five seconds of silence end the thread, so a lost event shows up as a shorter list
            // in the comparison and not as a test that hangs.
            pollfd readable{listener, POLLIN, 0};
            if (poll(&readable, 1, 5000) <= 0) {
                return;
            }
            char message[2048];
            const ssize_t length = recv(listener, message, sizeof message, 0);
            // Eight bytes include the zero after "libudev". A malformed message is recorded too,
            // so it counts towards the total and spoils the comparison.
            if (length < 40 || std::memcmp(message, "libudev", 8) != 0) {
                events.push_back("<not a libudev message>");
                continue;
            }
            std::string action;
            std::string devname;
            // The properties start at byte 40, each ended by a zero byte. "ACTION=add" has 10
            // characters, so the next property starts at 40 + 10 + 1 = 51.
            for (std::size_t at = 40; at < static_cast<std::size_t>(length);) {
                const std::string property(message + at);
                at += property.size() + 1;
                if (property.rfind("ACTION=", 0) == 0) {
                    action = property.substr(7);
                } else if (property.rfind("DEVNAME=", 0) == 0) {
                    devname = property.substr(8);  // libudev takes it with or without /dev/
                    if (devname.rfind("/dev/", 0) != 0) {
                        devname = "/dev/" + devname;
                    }
                }
            }
            events.push_back(action + " " + devname);
            // At 50 ms an event, 25 events take at least 1.25 s to read, so the testbed can get
            // well ahead of the listener.
            std::this_thread::sleep_for(50ms);
        }
    });

    // The first device on bus 3 brings the bus's root hub with it, and that hub is announced first
    // as device 001.
    std::vector<std::string> expected{"add /dev/bus/usb/003/001"};
    std::vector<std::unique_ptr<UsbSimLink>> links;
    for (int port = 1; port <= kDevices; ++port) {
        links.push_back(testbed_.plug({3, {static_cast<std::uint8_t>(port)}}, force_load_device()));
        expected.push_back("add " + links.back()->device_node());
    }
    for (auto& link : links) {
        expected.push_back("remove " + link->device_node());
        link->unplug();
    }
    // Only after the join is `events` complete and free to read, and the socket no longer in use.
    slow_host.join();
    close(listener);
    EXPECT_EQ(events, expected);
}

// A host that is not libusb may wait in USBDEVFS_REAPURB until a URB completes.
TEST_F(EmulatedUsb, BlockingReapWaitsForTheDevice) {
    const auto link = testbed_.plug({1, {4}}, force_load_device());
    const int fd = open(link->device_node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << link->device_node();
    unsigned interface = 0;
    ASSERT_EQ(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface), 0);
    // A device without a kernel driver answers this query with ENODATA; after the unplug below the
    // same query gives ENODEV.
    usbdevfs_getdriver driver{};
    EXPECT_EQ(ioctl(fd, USBDEVFS_GETDRIVER, &driver), -1);
    EXPECT_EQ(errno, ENODATA);

    unsigned char buffer[29] = {};
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = kDataIn;
    urb.buffer = buffer;
    urb.buffer_length = sizeof buffer;
    // Returns the finished URB and 0, or null and the error. errno belongs to the thread, so it is
    // read here, in the thread that made the call, and carried out in the pair.
    const auto reap = [fd] {
        usbdevfs_urb* done = nullptr;
        const int result = ioctl(fd, USBDEVFS_REAPURB, &done);
        return std::make_pair(result == 0 ? done : nullptr, result == 0 ? 0 : errno);
    };

    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    auto waiting = std::async(std::launch::async, reap);
    // Still unfinished after 100 ms: the call is blocking, not returning at once with nothing to
    // reap.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    link->send({7, 8, 9});
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // The host gets back the very address it submitted, which is how it tells its URBs apart. The
    // 3 bytes sent are fewer than the 29 offered, and that is no error.
    EXPECT_EQ(waiting.get(), std::make_pair(&urb, 0));
    EXPECT_EQ(urb.status, 0);
    EXPECT_EQ(urb.actual_length, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{7, 8, 9}));

    // Unplugged while waiting: the URB comes back with ENODEV, then the file has nothing more.
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
    waiting = std::async(std::launch::async, reap);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    link->unplug();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Reaping itself succeeds; the loss of the device is reported in the status of the URB. Only
    // the next reap, with no URB left, fails with ENODEV.
    EXPECT_EQ(waiting.get(), std::make_pair(&urb, 0));
    EXPECT_EQ(urb.status, -ENODEV);
    EXPECT_EQ(reap(), std::make_pair(static_cast<usbdevfs_urb*>(nullptr), ENODEV));
    EXPECT_EQ(ioctl(fd, USBDEVFS_GETDRIVER, &driver), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);
}

// --- a second process that joins the testbed ---

// Runs this test program as a host process (see child_main): it sends `mode` to the device at `place` and
// prints the answer. Returns the child's pid; its output comes through `output_fd`.
pid_t spawn_host(const std::string& mode, const UsbPortPath& place, int& output_fd) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and it drops the read end,
    // which only the parent needs.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The child needs the parent's whole environment to join the testbed, so the two variables are
    // added to a copy and the parent's own stays unchanged.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kChildModeVariable) + "=" + mode);
    // Bus 1, port 3 becomes "1:3". Only the first port is passed on, so the place must be directly
    // on a root hub; an empty path throws.
    environment.push_back(std::string(kChildPlaceVariable) + "=" + std::to_string(place.bus) + ":" +
                          std::to_string(place.ports.at(0)));
    std::vector<char*> env_pointers;
    // The pointers are taken once the list is complete, because adding another entry could move
    // the strings and leave them dangling.
    for (std::string& entry : environment) {
        env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held its own write end open, read_all() would never see the end of the
    // output.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return -1;
    }
    // The caller now owns the read end and must close it, either itself or through read_all().
    output_fd = pipe_fds[0];
    return pid;
}

// Returns when every write end is closed, normally at the child's exit, and closes `fd` itself. A
// read error ends it the same way, with the text so far.
std::string read_all(int fd) {
    std::string text;
    char chunk[256];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// A thread plays the device: it notes every request but answers only "ask". Had the killed host's
// read stayed pending, it would take that answer, and the second host would get nothing.
TEST_F(EmulatedUsb, SecondProcessJoinsAndAKilledHostTakesNoAnswerWithIt) {
    const UsbPortPath place{1, {3}};
    const auto link = testbed_.plug(place, force_load_device());
    std::mutex heard_mutex;
    std::vector<std::string> heard;
    std::atomic<bool> stop{false};
    std::thread device([&] {
        try {
            while (!stop) {
                // The short limit lets the thread notice `stop` within about 20 ms when no host is
                // writing.
                const std::optional<Bytes> request = link->receive(20ms);
                if (!request) {
                    continue;
                }
                const std::string text(request->begin(), request->end());
                {
                    std::lock_guard lock(heard_mutex);
                    heard.push_back(text);
                }
                if (text == "ask") {
                    const std::string answer = "answer";
                    link->send(Bytes(answer.begin(), answer.end()));
                }
            }
        } catch (const LinkClosed&) {
        }
    });
    const auto heard_text = [&](const std::string& text) {
        std::lock_guard lock(heard_mutex);
        return std::find(heard.begin(), heard.end(), text) != heard.end();
    };

    // The first host waits for an answer that does not come, and dies waiting.
    int hang_output = -1;
    const pid_t hang = spawn_host("hang", place, hang_output);
    ASSERT_GT(hang, 0);
    // The child submits its read before it writes, so once "hang" has been heard, that read is
    // already pending when the kill strikes.
    EXPECT_TRUE(eventually([&] { return heard_text("hang"); }, 10s)) << "the first host never wrote";
    kill(hang, SIGKILL);
    int status = 0;
    // Waits until the killed process is really gone, so the next host cannot compete with it for
    // the interface.
    waitpid(hang, &status, 0);
    close(hang_output);

    // The next host gets the interface and the device's answer.
    int ask_output = -1;
    const pid_t ask = spawn_host("ask", place, ask_output);
    ASSERT_GT(ask, 0);
    // The output is drained first, so the child can never block on a full pipe while the parent
    // waits for its exit.
    const std::string printed = read_all(ask_output);
    waitpid(ask, &status, 0);
    stop = true;
    device.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "host exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
    EXPECT_EQ(printed, "answer");
}

// The host side of the test above, in its own process: joins the testbed through the inherited UMOCKDEV_DIR,
// submits a read, writes `mode`, waits for the read (forever for "hang") and prints what it got.
int child_main(const std::string& mode) {
    // Each failing step returns a code of its own, from 10 to 16, and the parent test prints it,
    // which tells where the child stopped.
    const char* place_text = std::getenv(kChildPlaceVariable);
    if (place_text == nullptr) {
        return 10;
    }
    const std::string text = place_text;
    // Undoes the form made by spawn_host(): "1:3" is cut at the colon into bus 1 and the single
    // port 3.
    const UsbPortPath place{static_cast<std::uint8_t>(std::stoi(text.substr(0, text.find(':')))),
                            {static_cast<std::uint8_t>(std::stoi(text.substr(text.find(':') + 1)))}};
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return 11;
    }
    DevicePtr device;
    eventually([&] { return (device = device_at(context, place)) != nullptr; });
    libusb_device_handle* handle = nullptr;
    if (!device || libusb_open(device.get(), &handle) != 0) {
        return 12;
    }
    if (libusb_claim_interface(handle, 0) != 0) {
        return 13;
    }
    Bytes answer(64);
    std::atomic<bool> done{false};
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    // For "hang" the time-out is 0, so the read waits until the process is killed. Otherwise it
    // ends after 10 s, and the child exits with 16.
    libusb_fill_bulk_transfer(
        transfer, handle, kDataIn, answer.data(), static_cast<int>(answer.size()),
        [](libusb_transfer* finished) { static_cast<std::atomic<bool>*>(finished->user_data)->store(true); },
        &done, mode == "hang" ? 0 : 10000);
    if (libusb_submit_transfer(transfer) != 0) {
        return 14;
    }
    Bytes request(mode.begin(), mode.end());
    int written = 0;
    // The blocking write handles libusb events while it waits, so the read's callback may already
    // run in here. That is why the loop below checks `done` before it waits for events.
    if (libusb_bulk_transfer(handle, kDataOut, request.data(), static_cast<int>(request.size()), &written,
                             5000) != 0) {
        return 15;
    }
    while (!done) {
        libusb_handle_events(context);
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        return 16;
    }
    std::fwrite(answer.data(), 1, static_cast<std::size_t>(transfer->actual_length), stdout);
    // Everything that depends on the context goes first: the transfer, the interface, the handle
    // and the device reference, then the context itself.
    libusb_free_transfer(transfer);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    device.reset();
    libusb_exit(context);
    return 0;
}

}  // namespace
}  // namespace kuv::sim::usb

int main(int argc, char** argv) {
    // Comes first because it may restart the program: nothing has been set up yet, and argv still
    // has the options that InitGoogleTest() removes.
    kuv::sim::usb::ensure_umockdev_preload(argv);
    // A spawned host runs no tests; its return code becomes the exit status that the parent test
    // checks.
    if (const char* mode = std::getenv(kuv::sim::usb::kChildModeVariable)) {
        return kuv::sim::usb::child_main(mode);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
