#include "device/port_discovery.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "core/usb_ids.h"

namespace kuv {
namespace {

void check_stop(const StopRequested& stop) {
    if (stop && stop()) {
        throw WaitStopped();
    }
}

void pause(std::chrono::milliseconds duration, const StopRequested& stop) {
    check_stop(stop);
    std::this_thread::sleep_for(duration);
    check_stop(stop);
}

// Polls `present` until it answers `online`; the first look comes before any pause.
template <typename Present>
void wait_until(bool online, const StopRequested& stop, Present present) {
    while (present() != online) {
        pause(PortDiscovery::kPresencePoll, stop);
    }
}

// Waits up to `duration` in slices of one new-device poll, asking `stop` between them.
bool pause_unless_stopped(std::chrono::milliseconds duration, const StopRequested& stop) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (stop && stop()) {
            return false;
        }
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, PortDiscovery::kNewDevicePoll));
    }
}

// The first device name in `snapshot` that was not there at the call, polled every 0.1 s. The devices
// already there are printed once; a device unplugged and plugged in again between two polls is not seen,
// one unplugged at one poll and back at a later one is new. `snapshot` repeats its own failed looks.
template <typename Snapshot>
std::string wait_for_new(const Console& console, const StopRequested& stop, Snapshot snapshot) {
    std::set<std::string> old_set = snapshot();
    if (!old_set.empty()) {
        console.print("existing serial device: " + quoted_set(old_set));
    }
    for (;;) {
        std::set<std::string> new_set = snapshot();
        for (const std::string& name : new_set) {
            if (old_set.count(name) == 0) {
                console.print("found com device: " + name);
                return name;
            }
        }
        old_set = std::move(new_set);
        pause(PortDiscovery::kNewDevicePoll, stop);
    }
}

bool path_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

void PortDiscovery::wait_for_dev(const PortAddress& port, bool online, const StopRequested& stop) {
    announce_wait(port.name, online);
    follow_presence(port, online, stop);
}

void PortDiscovery::wait_for_dev(const std::string& name, bool online, const StopRequested& stop) {
    announce_wait(name, online);
    follow_presence(address_of(name), online, stop);
}

void PortDiscovery::announce_wait(const std::string& name, bool online) const {
    console().say("wait for " + name + (online ? " ready..." : " offline..."), "platform_wait_for_dev");
}

bool device_at(const std::vector<UsbDevice>& devices, const UsbLocation& location) {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const UsbDevice& device) { return device.location == location; });
}

bool is_force_load_device(const UsbDevice& device) {
    return device.vendor_id == kForceLoadVendorId && device.product_id == kForceLoadProductId;
}

std::vector<std::string> force_load_port_names(const std::vector<UsbDevice>& devices) {
    std::vector<std::string> names;
    for (const UsbDevice& device : devices) {
        if (is_force_load_device(device)) {
            names.push_back(device.location.port_name());
        }
    }
    return names;
}

// ---- Windows branch

ComPortDiscovery::ComPortDiscovery(Console console, SerialPortLister list_ports,
                                   InventoryOpener open_inventory,
                                   std::chrono::milliseconds inventory_retry_pause)
    : console_(std::move(console)),
      list_ports_(std::move(list_ports)),
      open_inventory_(std::move(open_inventory)),
      inventory_retry_pause_(inventory_retry_pause) {}

std::vector<std::string> ComPortDiscovery::list_device() {
    std::vector<std::string> entries;
    for (const SerialPortEntry& port : list_ports_()) {
        if (port.description.find("USB") != std::string::npos ||
            port.description.find("COM 1.0") != std::string::npos) {
            entries.push_back('\t' + port.name + "\t(" + port.description + ')');
        }
    }
    return entries;
}

std::vector<std::string> ComPortDiscovery::upper_port_names() {
    std::vector<std::string> names;
    for (const SerialPortEntry& port : list_ports_()) {
        names.push_back(process_port_name(Os::Windows, port.name));
    }
    return names;
}

PortAddress ComPortDiscovery::address_of(const std::string& name) const {
    return parse_port_address(Os::Windows, name);
}

bool ComPortDiscovery::check_com_existence(const PortAddress& port) {
    const std::vector<std::string> names = upper_port_names();
    console_.print(quoted_list(names));
    return std::find(names.begin(), names.end(), port.name) != names.end();
}

std::string ComPortDiscovery::wait_for_one_device(const StopRequested& stop) {
    InventoryConnection inventory(
        {open_inventory_,
         [&](std::chrono::milliseconds duration) { return pause_unless_stopped(duration, stop); },
         [this](InventoryConnection::Health health, const std::string& text) {
             if (health == InventoryConnection::Health::failing) {
                 console_.print("error: " + text);
                 console_.info(text);
             } else {
                 console_.say(text);
             }
         },
         inventory_retry_pause_});
    const std::string caption = wait_for_new(console_, stop, [&] {
        const auto ports = inventory.force_load_ports();
        if (!ports) {
            throw WaitStopped();
        }
        std::set<std::string> captions;
        for (const auto& port : *ports) {
            captions.insert(port.caption);
        }
        return captions;
    });
    auto name = port_name_from_caption(caption);
    if (!name) {
        console_.print("error: the device name does not contain port name");
        throw NoPortNameError();
    }
    return *name;
}

void ComPortDiscovery::follow_presence(const PortAddress& port, bool online, const StopRequested& stop) {
    wait_until(online, stop, [&] {
        const std::vector<std::string> names = upper_port_names();
        return std::find(names.begin(), names.end(), port.name) != names.end();
    });
}

// ---- Linux branch

UsbPortDiscovery::UsbPortDiscovery(Console console, UsbBusOpener open_bus)
    : console_(std::move(console)), open_bus_(std::move(open_bus)) {}

std::vector<std::string> UsbPortDiscovery::list_device() {
    const std::unique_ptr<UsbBus> bus = open_bus_();
    std::vector<std::string> entries;
    for (const UsbDevice& device : bus->devices()) {
        if (is_force_load_device(device)) {
            entries.push_back(device.location.port_name() + "\t(" + describe(bus->strings(device)) + ')');
        }
    }
    return entries;
}

PortAddress UsbPortDiscovery::address_of(const std::string& name) const {
    return parse_port_address(Os::Linux, name);
}

bool UsbPortDiscovery::check_com_existence(const PortAddress& port) {
    if (port.kind == PortAddress::Kind::tty_path) {
        return path_exists(port.name);
    }
    // Only a force-load device counts: the fastboot device the board has become, or any other device on the
    // port, is not the port still being online.
    const UsbLocation location = usb_location_of(port);
    const std::vector<UsbDevice> devices = open_bus_()->devices();
    return std::any_of(devices.begin(), devices.end(), [&](const UsbDevice& device) {
        return device.location == location && is_force_load_device(device);
    });
}

std::vector<UsbDevice> UsbPortDiscovery::devices_now(const StopRequested& stop) const {
    for (;;) {
        try {
            return open_bus_()->devices();
        } catch (const UsbBusError&) {
            check_stop(stop);
        }
    }
}

std::string UsbPortDiscovery::wait_for_one_device(const StopRequested& stop) {
    return wait_for_new(console_, stop, [&] {
        const std::vector<std::string> names = force_load_port_names(devices_now(stop));
        return std::set<std::string>(names.begin(), names.end());
    });
}

void UsbPortDiscovery::follow_presence(const PortAddress& port, bool online, const StopRequested& stop) {
    if (port.kind == PortAddress::Kind::tty_path) {
        wait_until(online, stop, [&] { return path_exists(port.name); });
        return;
    }
    const UsbLocation location = usb_location_of(port);
    if (online) {
        wait_until(true, stop, [&] { return device_at(devices_now(stop), location); });
        return;
    }
    // Offline means: the force-load device that is at the port now has left. A board's bootloader can come up
    // on the same port within a few milliseconds of its boot ROM leaving, so the port may never be seen empty
    // (and may hold the bootloader already at the first look); the device number, new at every enumeration,
    // tells the two apart.
    const std::vector<UsbDevice> first_look = devices_now(stop);
    const auto there = std::find_if(first_look.begin(), first_look.end(), [&](const UsbDevice& device) {
        return device.location == location && is_force_load_device(device);
    });
    if (there == first_look.end()) {
        return;
    }
    const UsbDevice leaving = *there;
    wait_until(false, stop, [&] {
        const std::vector<UsbDevice> devices = devices_now(stop);
        return std::any_of(devices.begin(), devices.end(),
                           [&](const UsbDevice& device) { return device.same_device_as(leaving); });
    });
}

}  // namespace kuv
