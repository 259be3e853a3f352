#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kuv::sim::usb {

enum class UsbSpeed { Full, High, Super };

// bmAttributes transfer types of the endpoints an emulated interface may have.
enum class EndpointType : std::uint8_t { Bulk = 2, Interrupt = 3 };

struct UsbEndpoint {
    std::uint8_t address;  // bit 7 set: IN (device to host)
    EndpointType type;
};

// What the host sees of one emulated device: its descriptors and strings. The device has one configuration
// (value 1) with one interface (number 0, alternate setting 0) holding `endpoints` in this order.
//
// The device's data path is the first bulk OUT and the first bulk IN endpoint of the list: OUT transfers on
// it reach the device's link, and what the link sends comes back on it. Every other endpoint is a decoy: OUT
// transfers to it are accepted and dropped, IN transfers on it never complete (until cancelled or unplugged).
struct UsbDeviceDescription {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t device_release = 0x0100;  // bcdDevice
    std::string manufacturer;               // an empty string has no string descriptor (index 0)
    std::string product;
    std::string serial;
    UsbSpeed speed = UsbSpeed::High;
    std::uint8_t device_class = 0;  // 0: defined by the interface
    std::uint8_t device_protocol = 0;
    std::uint8_t interface_class = 0xFF;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::vector<UsbEndpoint> endpoints;
    // A kernel driver bound to interface 0 when the device is plugged in (e.g. "usb-storage"); empty: none.
    // Claiming the interface fails with EBUSY until the host detaches the driver.
    std::string kernel_driver;
};

// The boot ROM's USB function in force-load state (force-load vendor id, product 0xFF88), vendor-specific
// interface 0 with, in descriptor order:
//   0x01 bulk OUT       - the data path to the device (the first OUT endpoint)
//   0x82 bulk IN        - the data path from the device (the first IN endpoint)
//   0x81 interrupt IN   - decoy: a host that picks an IN endpoint by lowest address, takes the last IN
//                         endpoint of the list, or hard-codes 0x81 reads from here and never gets an answer
//   0x03 bulk OUT       - decoy: a host that takes the last OUT endpoint writes into the void
// A host that takes the first OUT and the first IN endpoint in descriptor order talks to the device.
// Strings: manufacturer "KUV Simulated SoC", product "USB Force Load", serial "0123456789ABCDEF"; high speed.
// Change any field of the result as a test needs (another serial, speed or endpoint list).
UsbDeviceDescription force_load_device();

// The bootloader's fastboot function (0x18D1:0xD00D; interface class 0xFF/0x42/0x03 with one bulk IN and one
// bulk OUT endpoint) with the given serial-number string.
UsbDeviceDescription fastboot_device(std::string serial);

// Where a device hangs: a bus and the chain of hub ports from the root hub down to the device. {bus 1, {4}}
// is root port 4 (sysfs name 1-4); {bus 1, {2, 4}} is port 4 of a hub on root port 2 (1-2.4).
struct UsbPortPath {
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;

    // The kernel's name for the device at this place: "1-2.4". Only for a valid path (see validate()).
    std::string sysfs_name() const;
    // Throws kuv::Error when the path cannot exist: bus 0, no ports, a port 0, or more than 7 ports.
    void validate() const;

    friend bool operator==(const UsbPortPath& a, const UsbPortPath& b) {
        return a.bus == b.bus && a.ports == b.ports;
    }
};

}  // namespace kuv::sim::usb
