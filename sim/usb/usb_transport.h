#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/transport.h"
#include "sim/usb/usb_testbed.h"

namespace kuv::sim::usb {

// "1-2.4" or KUV's port name "/usb/1-2.4" as a place on the bus. Throws kuv::Error for anything else, naming
// the text.
UsbPortPath parse_port_path(std::string_view text);

// KUV's name of the port a device hangs at: "/usb/1-2.4".
std::string port_name(const UsbPortPath& place);

// Where `count` devices go when nobody says: device n at root port 4 + n of bus 1 (1-4, 1-5, ...).
std::vector<UsbPortPath> default_port_paths(int count);

// Every device appears as emulated USB (umockdev) that the real libusb of any process under the testbed sees:
// device n's force-load face (force_load_device()) at its own bus and port path, and after the reboot, at the
// same place, its fastboot face (fastboot_device()) whose serial "tcp:127.0.0.1:PORT" sends the fastboot tool
// to the device's TCP port.
//
// The process must run under umockdev's preload (ensure_umockdev_preload) and create the transport before it
// starts other threads: the testbed sets UMOCKDEV_DIR for this process and the programs it starts.
class UsbTransport : public Transport {
  public:
    // Device n hangs at places[n]. Throws kuv::Error for an invalid place, one given twice, or one that lies
    // behind another device's place (a device cannot be the hub of another), and when the testbed cannot be
    // made.
    explicit UsbTransport(std::vector<UsbPortPath> places);
    ~UsbTransport() override;
    UsbTransport(const UsbTransport&) = delete;
    UsbTransport& operator=(const UsbTransport&) = delete;

    std::string name() const override { return "usb"; }
    std::unique_ptr<SimLink> plug_force_load(int device_index) override;
    // "/usb/1-4": KUV's port name of the device's place. Known from construction on.
    std::string force_load_address(int device_index) const override;
    void plug_fastboot(int device_index, std::uint16_t tcp_port) override;
    void unplug_fastboot(int device_index) override;

    int device_count() const { return static_cast<int>(places_.size()); }
    // Throws kuv::RangeError for an index without a place.
    const UsbPortPath& port_path(int device_index) const;
    // The testbed's root: another process joins with UMOCKDEV_DIR=<root> and
    // LD_PRELOAD=libumockdev-preload.so.0.
    const std::string& testbed_root() const { return testbed_.root(); }

  private:
    const std::vector<UsbPortPath> places_;
    UsbTestbed testbed_;  // before the links, which must end first
    std::mutex fastboot_mutex_;
    std::map<int, std::unique_ptr<UsbSimLink>> fastboot_links_;
};

}  // namespace kuv::sim::usb
