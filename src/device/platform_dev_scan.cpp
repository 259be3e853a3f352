#include "device/platform_dev_scan.h"

#include <algorithm>

#include "core/usb_ids.h"
#include "device/device_list.h"
#include "device/port_names.h"

namespace kuv {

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

void PlatformDevScan::Event::set() {
    {
        const std::lock_guard<std::mutex> lock(scan_.mutex_);
        scan_.event_set_ = true;
    }
    scan_.wake_.notify_all();
}

bool PlatformDevScan::Event::is_set() const {
    const std::lock_guard<std::mutex> lock(scan_.mutex_);
    return scan_.event_set_;
}

PlatformDevScan::PlatformDevScan(const PortAddress& port, Console console)
    : PlatformDevScan(port, std::move(console), platform_sources()) {}

PlatformDevScan::PlatformDevScan(const PortAddress& port, Console console, Sources sources)
    : PlatformDevScan(port.name, std::move(console), std::move(sources)) {
    port_ = port;
}

PlatformDevScan::PlatformDevScan(std::string com_name, Console console)
    : PlatformDevScan(std::move(com_name), std::move(console), platform_sources()) {}

PlatformDevScan::PlatformDevScan(std::string com_name, Console console, Sources sources)
    : console_(std::move(console)), sources_(std::move(sources)) {
    props_.com_name = std::move(com_name);
}

PlatformDevScan::~PlatformDevScan() {
    stop();
}

void PlatformDevScan::start() {
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void PlatformDevScan::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

PlatformDevScan::Props PlatformDevScan::props() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return props_;
}

bool PlatformDevScan::finished() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

bool PlatformDevScan::stop_requested() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void PlatformDevScan::run() {
    try {
        if (sources_.open_inventory) {
            _dev_scan_windows();
        } else {
            _dev_scan_linux();
        }
    } catch (const std::exception& error) {
        console_.print_error(error.what());
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
}

bool PlatformDevScan::wait_for_event() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!event_set_ && !stop_) {
        wake_.wait_for(lock, std::chrono::seconds(1));
    }
    return !stop_;
}

bool PlatformDevScan::pause() {
    return pause_for(sources_.poll_interval);
}

bool PlatformDevScan::pause_for(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stop_; });
}

void PlatformDevScan::_dev_scan_windows() {
    InventoryConnection inventory({sources_.open_inventory,
                                   [this](std::chrono::milliseconds duration) { return pause_for(duration); },
                                   [this](InventoryConnection::Health health, const std::string& text) {
                                       if (health == InventoryConnection::Health::failing) {
                                           console_.print_error(text);
                                           console_.info(text);
                                       } else {
                                           console_.say(text);
                                       }
                                   },
                                   sources_.inventory_retry_pause});
    const std::string com_name = props().com_name;

    const auto ports = inventory.force_load_ports();
    if (!ports) {
        return;
    }
    // The port named in the caption must be this very port: a test of the text alone would take COM12 for
    // COM1, follow the other board and hand its fastboot serial number to this session.
    const std::string wanted = process_port_name(Os::Windows, com_name);
    const auto port =
        std::find_if(ports->begin(), ports->end(), [&](const DeviceInventory::ForceLoadPort& entry) {
            return port_name_from_caption(entry.caption) == wanted;
        });
    if (port == ports->end()) {
        console_.print("cannot find device");
        return;
    }
    const auto location =
        inventory.query([&](DeviceInventory& opened) { return opened.location(port->device_id); });
    if (!location) {
        return;
    }
    std::string physical_port;
    if (*location) {
        physical_port = **location;
        console_.say("the physical port this device connects to is " + physical_port);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        props_.physical_port = physical_port;
        props_.is_usb_serial = true;
    }

    if (!wait_for_event()) {
        return;
    }
    console_.say("start scanning fastboot device");

    // One registry read per fastboot device.
    FastbootLocations locations;
    for (;;) {
        const auto serial = inventory.query([&](DeviceInventory& opened) {
            return locations.locate(opened, opened.fastboot_devices(), physical_port);
        });
        if (!serial) {
            return;  // stopped while the inventory failed
        }
        if (*serial) {
            std::string spelled = **serial;
            if (sources_.list_fastboot_devices) {
                if (const auto listed = sources_.list_fastboot_devices()) {
                    spelled = fastboot_spelling(spelled, *listed);
                }
            }
            publish_fastboot_sn(spelled);
            return;
        }
        if (!pause()) {
            return;
        }
    }
}

PortAddress PlatformDevScan::linux_port() const {
    return port_ ? *port_ : parse_port_address(Os::Linux, props().com_name);
}

void PlatformDevScan::_dev_scan_linux() {
    const PortAddress port = linux_port();
    if (port.kind == PortAddress::Kind::tty_path) {
        // A tty has no USB bus and port to follow: is_usb_serial stays false and the session skips the
        // switch to the fastboot device.
        console_.say(port.name + " is not a USB device, its fastboot device is not looked for");
        return;
    }
    const UsbLocation location = usb_location_of(port);
    console_.say("the physical port this device connects to is bus " + std::to_string(location.bus) +
                 " port " + location.port_path_text());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        props_.is_usb_serial = true;
    }

    if (!wait_for_event()) {
        return;
    }
    console_.say("start scanning fastboot device");

    std::string serial;
    std::string last_error;
    while (serial.empty()) {
        try {
            // A new bus for every poll: a context that lived through the board's re-enumeration may not list
            // its bootloader correctly.
            serial = fastboot_serial_at(*sources_.open_usb_bus(), location).value_or(std::string());
        } catch (const UsbBusError& error) {
            // Reported once per new failure; the next poll tries again.
            if (last_error != error.what()) {
                last_error = error.what();
                console_.print_error(last_error);
            }
        }
        if (serial.empty() && !pause()) {
            return;
        }
    }
    publish_fastboot_sn(serial);
}

// The serial number is published whole, then reported; the log names the scan that found it.
void PlatformDevScan::publish_fastboot_sn(const std::string& serial, const char* function) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        props_.fastboot_sn = serial;
    }
    console_.print("fastboot sn " + serial);
    console_.info("fastboot sn: " + serial, function);
}

}  // namespace kuv
