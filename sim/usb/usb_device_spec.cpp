/*
 * Fills in UsbDeviceSpec values for a force-load and a fastboot device, and gives USB port paths
 * their text form and their checks. The two builders are independent of each other and return a
 * fresh value per call, so a caller can alter its result freely.
 */
#include "sim/usb/usb_device_spec.h"

#include <utility>

#include "core/errors.h"
#include "core/usb_ids.h"

namespace kuv::sim::usb {

UsbDeviceSpec force_load_device_spec() {
    UsbDeviceSpec spec;
    spec.vendor_id = kForceLoadVendorId;
    spec.product_id = kForceLoadProductId;
    spec.manufacturer = "KUV Simulated SoC";
    spec.product = "USB Force Load";
    spec.serial = "0123456789ABCDEF";
    // Bit 7 of an address marks IN, so this list has two bulk OUT entries. A search in list order
    // meets 0x01 before 0x03.
    spec.endpoints = {
        {0x01, EndpointType::Bulk},
        {0x82, EndpointType::Bulk},
        {0x81, EndpointType::Interrupt},
        {0x03, EndpointType::Bulk},
    };
    return spec;
}

UsbDeviceSpec fastboot_device_spec(std::string serial) {
    UsbDeviceSpec spec;
    spec.vendor_id = kFastbootVendorId;
    spec.product_id = kFastbootProductId;
    spec.manufacturer = "KUV Simulated SoC";
    spec.product = "Android Bootloader";
    spec.serial = std::move(serial);
    spec.interface_class = 0xFF;
    spec.interface_subclass = 0x42;
    spec.interface_protocol = 0x03;
    spec.endpoints = {
        {0x81, EndpointType::Bulk},
        {0x01, EndpointType::Bulk},
    };
    return spec;
}

std::string UsbPortPath::sysfs_name() const {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Dots go only between ports: bus 1 with ports 2 and 4 grows from "1-" to "1-2" and then
        // "1-2.4".
        if (i > 0) {
            name += '.';
        }
        name += std::to_string(ports[i]);
    }
    return name;
}

void UsbPortPath::validate() const {
    if (bus == 0) {
        throw Error("USB bus numbers start at 1");
    }
    if (ports.empty()) {
        throw Error("a USB device on bus " + std::to_string(bus) + " needs at least one port number");
    }
    if (ports.size() > 7) {
        throw Error("USB port path " + sysfs_name() + " is deeper than 7 ports");
    }
    // Seven ports are still accepted; here each must also be non-zero.
    for (std::uint8_t port : ports) {
        if (port == 0) {
            throw Error("USB port numbers start at 1, not in " + sysfs_name());
        }
    }
}

}  // namespace kuv::sim::usb
