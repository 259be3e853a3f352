/*
 * Picks the force-load and fastboot devices out of the bus's list by their ids and names them for
 * the callers. Both queries go through devices(), which turns a failed listing into
 * InventoryQueryError, while unreadable strings of a single device only make its name plainer.
 * location() works on the id's text alone and does not ask the bus.
 */
#include "device/usb_inventory.h"

#include "core/usb_ids.h"

namespace kuv {

std::string fastboot_serial_of(const UsbStrings& strings, const UsbLocation& location) {
    return strings.serial_number.empty() ? "usb:" + location.kernel_name() : strings.serial_number;
}

std::string describe(const UsbStrings& strings) {
    // With one string empty the sum is just the other, without a stray blank; with both empty it
    // is empty, which force_load_ports takes as the sign to use its general caption.
    if (strings.manufacturer.empty() || strings.product.empty()) {
        return strings.manufacturer + strings.product;
    }
    return strings.manufacturer + ' ' + strings.product;
}

UsbInventory::UsbInventory(std::unique_ptr<UsbBus> bus) : bus_(std::move(bus)) {}

std::vector<UsbDevice> UsbInventory::devices() {
    try {
        return bus_->devices();
    } catch (const UsbBusError& error) {
        throw InventoryQueryError(error.what());
    }
}

std::vector<DeviceInventory::ForceLoadPort> UsbInventory::force_load_ports() {
    std::vector<ForceLoadPort> ports;
    for (const UsbDevice& device : devices()) {
        if (device.vendor_id != kForceLoadVendorId || device.product_id != kForceLoadProductId) {
            continue;
        }
        std::string description;
        try {
            description = describe(bus_->strings(device));
        } catch (const UsbBusError&) {
            // Without access to the device its strings stay unknown; the port is listed all the same.
        }
        const std::string name = device.location.port_name();
        ports.push_back(
            {name, (description.empty() ? "USB force-load port" : description) + " (" + name + ")"});
    }
    return ports;
}

std::vector<DeviceInventory::FastbootDevice> UsbInventory::fastboot_devices() {
    std::vector<FastbootDevice> found;
    for (const UsbDevice& device : devices()) {
        if (device.vendor_id != kFastbootVendorId || device.product_id != kFastbootProductId) {
            continue;
        }
        UsbStrings strings;
        try {
            // Assigned only when the whole read succeeds: after a failure the serial number is
            // still empty, so fastboot_serial_of falls back to the port form.
            strings = bus_->strings(device);
        } catch (const UsbBusError&) {
            // Unreadable strings: the device is still named by its port.
        }
        found.push_back({device.location.port_name(), fastboot_serial_of(strings, device.location)});
    }
    return found;
}

std::optional<std::string> UsbInventory::location(const std::string& device_id) {
    try {
        // An id that does not parse as a USB port name throws InventoryKeyError; it does not give
        // an empty result.
        return _extract_usb_info(device_id).kernel_name();
    } catch (const NumberFormatError& error) {
        throw InventoryKeyError(error.what());
    }
}

}  // namespace kuv
