#include "device/fastboot_follower.h"

#include <algorithm>

#include "core/usb_ids.h"
#include "device/device_list.h"
#include "device/port_address.h"
#include "device/tty_usb_location.h"

namespace kuv {

using namespace std::chrono_literals;

std::optional<std::string> fastboot_serial_at(UsbBus& bus, const UsbLocation& location) {
    for (const UsbDevice& device : bus.devices()) {
        if (device.location == location && device.vendor_id == kFastbootVendorId &&
            device.product_id == kFastbootProductId) {
            return fastboot_serial_of(bus.strings(device), location);
        }
    }
    return std::nullopt;
}

std::optional<std::string> FastbootLocations::locate(
    DeviceInventory& inventory, const std::vector<DeviceInventory::FastbootDevice>& devices,
    const std::string& wanted) {
    std::optional<std::string> serial;
    // The whole result is read even after a match: the last match in its order wins.
    for (const auto& device : devices) {
        if (known_.count(device.device_id) != 0) {
            continue;
        }
        const auto location = inventory.location(device.device_id);
        if (!location) {
            continue;  // read again at the next call
        }
        known_.emplace(device.device_id, *location);
        if (*location == wanted) {
            serial = device.serial_number;
        }
    }
    return serial;
}

FastbootFollower::FastbootFollower(FollowerSources sources, FollowerSignals owner_signals, FollowerSink& sink)
    : sources_(std::move(sources)), signals_(owner_signals), sink_(sink) {}

void FastbootFollower::follow(const std::string& port) {
    try {
        if (sources_.os == Os::Windows) {
            follow_on_inventory(port);
        } else {
            follow_on_usb_bus(port);
        }
    } catch (const std::exception& failure) {
        sink_.failed(failure.what());
    }
}

bool FastbootFollower::wait_for_go_ahead() {
    sink_.sleeping();
    while (!signals_.go_ahead.wait_for(1s)) {
        if (signals_.stop.is_set()) {
            sink_.stopped();
            return false;
        }
    }
    sink_.woken();
    // The window's engine asks its panel to stop right after the go-ahead; a settling pause lets that request
    // reach the window's thread before any serial number does.
    if (signals_.stop.wait_for(sources_.settle)) {
        sink_.stopped();
        return false;
    }
    return true;
}

bool FastbootFollower::pause_between_polls() {
    if (signals_.stop.wait_for(sources_.poll)) {
        sink_.stopped();
        return false;
    }
    return true;
}

void FastbootFollower::follow_on_inventory(const std::string& port) {
    InventoryConnection inventory(
        {sources_.open_inventory,
         [this](std::chrono::milliseconds pause) { return !signals_.stop.wait_for(pause); },
         [this](InventoryConnection::Health health, const std::string& text) {
             sink_.inventory_health(health, text);
         },
         sources_.inventory_retry_pause});
    const auto ports = inventory.force_load_ports();
    if (!ports) {
        sink_.stopped();
        return;
    }
    // The caption must name this very port: a test of the text alone would take COM12 for COM1, follow the
    // other board and flash its fastboot device with this port's images.
    const std::string wanted = process_port_name(Os::Windows, port);
    const auto bound =
        std::find_if(ports->begin(), ports->end(), [&](const DeviceInventory::ForceLoadPort& entry) {
            return port_name_from_caption(entry.caption) == wanted;
        });
    if (bound == ports->end()) {
        sink_.not_plugged();
        return;
    }
    sink_.identified(bound->device_id);
    const auto location =
        inventory.query([&](DeviceInventory& opened) { return opened.location(bound->device_id); });
    if (!location) {
        sink_.stopped();
        return;
    }
    sink_.located_in_inventory(*location);
    if (!wait_for_go_ahead()) {
        return;
    }

    // A port without a location matches only a fastboot device without one.
    const std::string wanted_location = location->value_or(std::string());
    // One registry read per fastboot device.
    FastbootLocations locations;
    for (;;) {
        const auto serial = inventory.query([&](DeviceInventory& opened) {
            const std::size_t known_before = locations.known().size();
            std::optional<std::string> found =
                locations.locate(opened, opened.fastboot_devices(), wanted_location);
            if (locations.known().size() != known_before) {
                sink_.locations_read(locations.known());
            }
            return found;
        });
        if (!serial) {
            sink_.stopped();
            return;
        }
        if (*serial) {
            sink_.found(spelled_as_fastboot_lists(**serial));
            return;
        }
        if (!pause_between_polls()) {
            return;
        }
    }
}

std::string FastbootFollower::spelled_as_fastboot_lists(const std::string& serial) const {
    if (!sources_.list_fastboot_devices) {
        return serial;
    }
    const std::optional<std::string> listed = sources_.list_fastboot_devices();
    const std::string spelled = listed ? fastboot_spelling(serial, *listed) : serial;
    if (spelled != serial) {
        sink_.respelled(serial, spelled);
    }
    return spelled;
}

std::optional<UsbLocation> FastbootFollower::usb_location_for(const std::string& port,
                                                              bool& usb_adapter) const {
    usb_adapter = false;
    const PortAddress address = parse_port_address(Os::Linux, port);
    if (address.kind == PortAddress::Kind::usb_location) {
        return address.usb;
    }
    if (address.kind == PortAddress::Kind::tty_path) {
        // Only a tty that the board's boot ROM presents itself sits on the port its bootloader comes up on;
        // a USB serial adapter's port is the adapter's, and it never goes away.
        const std::optional<TtyUsbDevice> device = tty_usb_device(sources_.sysfs_root, address.name);
        if (device && device->vendor_id == kForceLoadVendorId && device->product_id == kForceLoadProductId) {
            return device->location;
        }
        usb_adapter = device.has_value();
    }
    return std::nullopt;
}

void FastbootFollower::follow_on_usb_bus(const std::string& port) {
    bool usb_adapter = false;
    const std::optional<UsbLocation> location = usb_location_for(port, usb_adapter);
    if (!location) {
        sink_.not_on_usb(port, usb_adapter);
        return;
    }
    sink_.located_on_usb(*location);
    if (!wait_for_go_ahead()) {
        return;
    }

    std::string last_error;
    for (;;) {
        std::optional<std::string> serial;
        try {
            // A new bus for every poll: one that lived through the board's re-enumeration may not list its
            // bootloader.
            serial = fastboot_serial_at(*sources_.open_usb_bus(), *location);
        } catch (const UsbBusError& failure) {
            if (last_error != failure.what()) {
                last_error = failure.what();
                sink_.bus_failed(last_error);
            }
        }
        if (serial) {
            sink_.found(*serial);
            return;
        }
        if (!pause_between_polls()) {
            return;
        }
    }
}

}  // namespace kuv
