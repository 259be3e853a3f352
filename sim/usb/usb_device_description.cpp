/*
 * Builds ready-made descriptions for two emulated devices and handles the port path that says
 * where a device is plugged in. Both builders start from a default UsbDeviceDescription and set
 * only some fields, so speed, release number and kernel driver keep their defaults. A path can be
 * filled with anything; validate() is what rejects impossible ones.
 */
#include "sim/usb/usb_device_description.h"

#include <utility>

#include "core/errors.h"
#include "core/usb_ids.h"

namespace kuv::sim::usb {

UsbDeviceDescription force_load_device() {
    UsbDeviceDescription description;
    description.vendor_id = kForceLoadVendorId;
    description.product_id = kForceLoadProductId;
    description.manufacturer = "KUV Simulated SoC";
    description.product = "USB Force Load";
    description.serial = "0123456789ABCDEF";
    // UsbDeviceModel takes the first bulk entry of each direction as its data path, here 0x01 and
    // 0x82. Putting 0x03 ahead of 0x01 would make 0x03 the data endpoint.
    description.endpoints = {
        {0x01, EndpointType::Bulk},
        {0x82, EndpointType::Bulk},
        {0x81, EndpointType::Interrupt},
        {0x03, EndpointType::Bulk},
    };
    return description;
}

UsbDeviceDescription fastboot_device(std::string serial) {
    UsbDeviceDescription description;
    description.vendor_id = kFastbootVendorId;
    description.product_id = kFastbootProductId;
    description.manufacturer = "KUV Simulated SoC";
    description.product = "Android Bootloader";
    description.serial = std::move(serial);
    description.interface_class = 0xFF;
    description.interface_subclass = 0x42;
    description.interface_protocol = 0x03;
    description.endpoints = {
        {0x81, EndpointType::Bulk},
        {0x01, EndpointType::Bulk},
    };
    return description;
}

std::string UsbPortPath::sysfs_name() const {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) {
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
    // The empty list is ruled out above, so sysfs_name() has at least one port to print in this
    // message.
    if (ports.size() > 7) {
        throw Error("USB port path " + sysfs_name() + " is deeper than 7 ports");
    }
    for (std::uint8_t port : ports) {
        if (port == 0) {
            throw Error("USB port numbers start at 1, not in " + sysfs_name());
        }
    }
}

}  // namespace kuv::sim::usb
