#pragma once

// Emulated USB devices that the real libusb sees, without any USB in the kernel (umockdev).
//
// How a process uses it
// ---------------------
// 1. The process that emulates devices (kuv-devsim, or a test) must run under umockdev's preload library.
//    Call ensure_umockdev_preload(argv) early in main(), before any thread starts: without the preload it
//    re-executes the program with LD_PRELOAD=libumockdev-preload.so.0 (and ASAN_OPTIONS with
//    verify_asan_link_order=0, which sanitizer builds need behind a preload) and only returns in the
//    re-executed process. kuv-devsim calls it only when it is to emulate USB. A test executable calls it in
//    its own main():
//
//        int main(int argc, char** argv) {
//            kuv::sim::usb::ensure_umockdev_preload(argv);
//            testing::InitGoogleTest(&argc, argv);
//            return RUN_ALL_TESTS();
//        }
//
// 2. It creates one UsbTestbed, before it starts other threads, for as long as the devices should exist. The
//    testbed sets UMOCKDEV_DIR to its root folder, so children started afterwards (they inherit LD_PRELOAD
//    too) see the emulated devices. libusb in this process sees them as well: create the libusb context
//    after the testbed, and release every libusb context and device handle before the testbed ends.
//
// 3. plug() puts a device at a bus and port path and returns its link. The device's engine reads the host's
//    bulk OUT transfers with receive() and answers with send() (one send is what the next bulk IN
//    transfer(s) return). unplug() (or destroying the link) removes the device once the host has taken what
//    was sent (bounded): pending transfers end with LIBUSB_ERROR_NO_DEVICE and the host no longer finds it. A
//    new device may then be plugged at the same place; it gets a new device number, like a board that reboots
//    into its bootloader:
//
//        using namespace kuv::sim::usb;
//        UsbTestbed testbed;
//        auto rom = testbed.plug({1, {2, 4}}, force_load_device());  // KUV's /usb/1-2.4
//        ... rom->receive(...), rom->send(...) ...
//        rom->unplug();
//        auto fastboot = testbed.plug({1, {2, 4}}, fastboot_device("tcp:127.0.0.1:5554"));
//
// 4. A second process may join the same devices (for example KUV under test, started by a script): run it
//    with UMOCKDEV_DIR=<testbed.root()> and LD_PRELOAD=libumockdev-preload.so.0 (and, for a sanitizer build,
//    ASAN_OPTIONS=verify_asan_link_order=0). Its ioctls are served by the emulating process, which must
//    therefore outlive the other one's use of the devices: umockdev aborts a host whose emulating process
//    ends while the host is inside an ioctl.
//
// The emulated device node is always ready to libusb, which then reaps URBs in a loop while it waits for a
// transfer; the emulation answers such a waiting host after short pauses (at once when a URB completes), so
// it costs a few percent of a core rather than a whole one. ensure_umockdev_preload() and UsbTestbed set the
// timer slack of the calling thread to 1 ns, which makes short waits markedly faster; threads started later
// inherit it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sim/sim_link.h"
#include "sim/usb/usb_device_description.h"

namespace kuv::sim::usb {

class TestbedCore;
class UsbDeviceModel;

// Makes this program run under umockdev's preload library; see above. Returns when the preload is loaded
// (re-executing the program first if it is not). Throws kuv::Error when the re-execution fails or the
// re-executed program still lacks the preload.
void ensure_umockdev_preload(char** argv);

// Whether umockdev's preload library is loaded into this process.
bool umockdev_preload_loaded();

// The device side of one emulated USB device. Thread-safe: the engine may block in receive() on one thread
// while another unplugs.
class UsbSimLink final : public SimLink {
  public:
    UsbSimLink(std::shared_ptr<TestbedCore> core, std::shared_ptr<UsbDeviceModel> model, UsbPortPath place,
               int device_number);
    // Unplugs the device.
    ~UsbSimLink() override;

    UsbSimLink(const UsbSimLink&) = delete;
    UsbSimLink& operator=(const UsbSimLink&) = delete;

    // The bytes of the host's next bulk OUT transfer on the data endpoint, or nullopt after `timeout`.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override;
    // Bytes for the host's next bulk IN transfer(s) on the data endpoint. The device sends them as packets
    // of the endpoint's maximum size (512 bytes at high speed) and ends them with a short or zero-length
    // packet: a host transfer gets at most one send, and all of it when its buffer is large enough. A buffer
    // that fills up at a packet boundary leaves the rest for the next transfer; a packet that does not fit in
    // what is left of the buffer fails the transfer with LIBUSB_ERROR_OVERFLOW and the rest of that send is
    // lost. An empty send is a zero-length packet.
    void send(const Bytes& bytes) override;
    // Removes the device. First send and receive end (they throw LinkClosed) and the host gets up to a second
    // to take what the device sent and it has not reaped yet, as a real device's last answer reaches the host
    // before the device drops off the bus. Then pending host transfers end with "no device", the "remove"
    // event goes out and the device leaves the testbed. Idempotent.
    void unplug() override;

    const UsbPortPath& port_path() const { return place_; }
    int device_number() const { return device_number_; }
    // Whether a host has detached the device's kernel driver (see UsbDeviceDescription::kernel_driver).
    bool kernel_driver_was_detached() const;
    // "/dev/bus/usb/001/005"
    std::string device_node() const;

  private:
    const std::shared_ptr<TestbedCore> core_;
    const std::shared_ptr<UsbDeviceModel> model_;
    const UsbPortPath place_;
    const int device_number_;
};

// A umockdev testbed in a temporary folder (removed at the end) with USB buses, hubs and devices.
// The name that umockdev's thread serving the emulated devices' ioctls takes when the first host connects, so
// that a profile or a benchmark can tell it from the threads of the program under test.
inline constexpr const char* kServingThreadName = "umockdev-ioctl";

class UsbTestbed {
  public:
    // Throws kuv::Error when the process does not run under umockdev's preload (ensure_umockdev_preload).
    UsbTestbed();
    // Unplugs whatever is still plugged (without events) and removes the testbed.
    ~UsbTestbed();

    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // The testbed's root folder: the value of UMOCKDEV_DIR for a process that joins.
    const std::string& root() const;

    // Plugs a device at `place`. Missing hubs on the way are created (root hub usbB, then a hub at every
    // shorter prefix of the port path: 1-2 for a device at 1-2.4) and stay until the testbed ends; the host
    // gets an "add" event for each. The device gets the next free device number of its bus.
    // Throws kuv::Error for an invalid path or description, a place that is taken, or a hub position taken by
    // a device that is not a hub.
    std::unique_ptr<UsbSimLink> plug(const UsbPortPath& place, const UsbDeviceDescription& description);

  private:
    std::shared_ptr<TestbedCore> core_;
};

}  // namespace kuv::sim::usb
