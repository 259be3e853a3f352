#include "station/dev_scanner.h"

#include <algorithm>

#include "device/device_list.h"
#include "device/fastboot_tool.h"
#include "device/platform_dev_scan.h"
#include "device/port_address.h"
#include "device/port_discovery.h"
#include "device/tty_usb_location.h"
#include "station/scanner_platform.h"

namespace kuv::station {
namespace {

using namespace std::chrono_literals;

// A run that was asked to end does so within one poll; a start waits this long for it.
constexpr unsigned long kEndingRunWaitMs = 2000;

// The located fastboot devices as the scan prints them: {'id': 'location', ...}.
std::string map_text(const std::map<std::string, std::string>& locations) {
    std::string text = "{";
    for (const auto& [id, location] : locations) {
        if (text.size() > 1) {
            text += ", ";
        }
        text += "'" + id + "': '" + location + "'";
    }
    return text + "}";
}

}  // namespace

DevScannerSources DevScannerSources::platform() {
    ScannerPlatform platform = scanner_platform();
    DevScannerSources sources;
    sources.serial_port_names = std::move(platform.serial_port_names);
    sources.fastboot_path = [program = FastbootTool().program()] { return program; };
    sources.open_usb_bus = std::move(platform.open_usb_bus);
    sources.open_inventory = std::move(platform.open_inventory);
    return sources;
}

DevScanner::DevScanner(QObject* parent) : DevScanner(DevScannerSources::platform(), parent) {}

DevScanner::DevScanner(DevScannerSources sources, QObject* parent)
    : JoinableThread(parent), sources_(std::move(sources)) {}

DevScanner::~DevScanner() {
    end();
    join();
}

void DevScanner::start() {
    if (isRunning() && stop_event.is_set()) {
        join(kEndingRunWaitMs);
    }
    wakeup_event.clear();
    stop_event.clear();
    JoinableThread::start();
}

void DevScanner::scan_ports() {
    const ScannerOutput& out = sources_.output;
    std::vector<std::string> usb_port_names;
    if (sources_.os == Os::Linux && sources_.open_usb_bus) {
        try {
            usb_port_names = force_load_port_names(sources_.open_usb_bus()->devices());
        } catch (const UsbBusError& failure) {
            out.error(std::string("cannot list the force-load ports: ") + failure.what());
        }
    }
    const std::vector<std::string> serial_port_names =
        sources_.serial_port_names ? sources_.serial_port_names() : std::vector<std::string>{};
    std::string fastboot_output;
    if (sources_.fastboot_path) {
        try {
            // Run on the window's thread: bounded, so that a hung tool cannot freeze the window.
            FastbootResult listed = FastbootTool(sources_.fastboot_path())
                                        .run_captured({"devices"}, sources_.fastboot_list_limit);
            if (listed.timed_out) {
                out.error("fastboot devices did not answer within " +
                          std::to_string(sources_.fastboot_list_limit.count()) +
                          " ms: the list holds the serial ports only");
            } else {
                fastboot_output = std::move(listed.output);
            }
        } catch (const FastbootStartError&) {
            // No fastboot tool: the list holds the serial ports only.
        }
    }
    device_list_.clear();
    for (const std::string& name :
         slot_device_list(sources_.os, usb_port_names, serial_port_names, fastboot_output)) {
        device_list_.append(QString::fromStdString(name));
    }
    emit populate_combo_box_sig(device_list_);
}

void DevScanner::set_com_no(const std::string& name) {
    const std::lock_guard<std::mutex> guard(mutex_);
    com_no_ = name;
}

std::string DevScanner::com_no() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return com_no_;
}

std::string DevScanner::fastboot_sn() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return fastboot_sn_;
}

std::string DevScanner::serial_physical_location() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return serial_physical_location_;
}

void DevScanner::set_serial_physical_location(const std::string& location) {
    const std::lock_guard<std::mutex> guard(mutex_);
    serial_physical_location_ = location;
}

QStringList DevScanner::device_list() const {
    return device_list_;
}

void DevScanner::work() {
    follow_bound_port();
}

void DevScanner::follow_bound_port() {
    const ScannerOutput& out = sources_.output;
    const std::string port = com_no();
    if (!engine::is_force_load_name(sources_.os, port)) {
        out.info("not serial com");
        return;
    }
    out.print(port);
    try {
        const std::optional<std::string> serial =
            sources_.os == Os::Windows ? follow_on_inventory(port) : follow_on_usb_bus(port);
        if (!serial) {
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            fastboot_sn_ = *serial;
        }
        // Emitted from this thread: delivered queued into the window's thread.
        emit found_fastboot_device_sig(QString::fromStdString(*serial));
    } catch (const std::exception& failure) {
        out.error("scan of " + port + " ended: " + failure.what());
    }
}

bool DevScanner::sleep_until_woken() {
    const ScannerOutput& out = sources_.output;
    out.say("scan thread sleep");
    while (!wakeup_event.wait_for(1s)) {
        if (stop_event.is_set()) {
            out.info("scan thread stop");
            return false;
        }
    }
    out.say("scan thread wakeup");
    // The engine asks its panel to stop right after waking the scanner; this pause lets that request reach
    // the window's thread before any serial number does.
    if (stop_event.wait_for(500ms)) {
        out.info("scan thread stop");
        return false;
    }
    return true;
}

bool DevScanner::pause_between_polls() {
    if (stop_event.wait_for(sources_.poll)) {
        sources_.output.info("scan thread stop");
        return false;
    }
    return true;
}

std::optional<std::string> DevScanner::follow_on_inventory(const std::string& port) {
    const ScannerOutput& out = sources_.output;
    InventoryConnection inventory(
        {sources_.open_inventory,
         [this](std::chrono::milliseconds pause) { return !stop_event.wait_for(pause); },
         inventory_report(out), sources_.inventory_retry_pause});
    const auto ports = inventory.force_load_ports();
    if (!ports) {
        out.info("scan thread stop");
        return std::nullopt;
    }
    // The caption must name this very port: COM1 must not take the board on "(COM12)", whose fastboot
    // device would then be flashed with this slot's images.
    const std::string wanted = process_port_name(Os::Windows, port);
    const auto bound =
        std::find_if(ports->begin(), ports->end(), [&](const DeviceInventory::ForceLoadPort& entry) {
            return port_name_from_caption(entry.caption) == wanted;
        });
    if (bound == ports->end()) {
        out.print("cannot find device");
        return std::nullopt;
    }
    out.info("pnp device id " + bound->device_id);
    const auto location =
        inventory.query([&](DeviceInventory& opened) { return opened.location(bound->device_id); });
    if (!location) {
        out.info("scan thread stop");
        return std::nullopt;
    }
    if (*location) {
        out.print(**location);
        out.info("the physical port " + port + " connects to is " + **location);
        set_serial_physical_location(**location);
    }
    if (!sleep_until_woken()) {
        return std::nullopt;
    }

    const std::string wanted_location = serial_physical_location();
    FastbootLocations locations;
    for (;;) {
        const auto serial = inventory.query([&](DeviceInventory& opened) {
            const std::size_t known_before = locations.known().size();
            std::optional<std::string> found =
                locations.locate(opened, opened.fastboot_devices(), wanted_location);
            if (locations.known().size() != known_before) {
                out.print(map_text(locations.known()));
                out.debug(map_text(locations.known()));
            }
            return found;
        });
        if (!serial) {
            out.info("scan thread stop");
            return std::nullopt;
        }
        if (*serial) {
            return spelled_as_fastboot_lists(**serial);
        }
        if (!pause_between_polls()) {
            return std::nullopt;
        }
    }
}

std::string DevScanner::spelled_as_fastboot_lists(const std::string& serial) const {
    if (!sources_.fastboot_path) {
        return serial;
    }
    const std::optional<std::string> listed =
        list_fastboot_devices(sources_.fastboot_path(), sources_.fastboot_list_limit);
    const std::string spelled = listed ? fastboot_spelling(serial, *listed) : serial;
    if (spelled != serial) {
        sources_.output.info("fastboot lists " + serial + " as " + spelled);
    }
    return spelled;
}

std::optional<UsbLocation> DevScanner::usb_location_for(const std::string& port) const {
    const PortAddress address = parse_port_address(Os::Linux, port);
    if (address.kind == PortAddress::Kind::usb_location) {
        return usb_location_of(address);
    }
    if (address.kind == PortAddress::Kind::tty_path) {
        return tty_usb_location(sources_.sysfs_root, address.name);
    }
    return std::nullopt;
}

std::optional<std::string> DevScanner::follow_on_usb_bus(const std::string& port) {
    const ScannerOutput& out = sources_.output;
    const std::optional<UsbLocation> location = usb_location_for(port);
    if (!location) {
        out.print("cannot find device");
        return std::nullopt;
    }
    const std::string kernel_name = location->kernel_name();
    out.print(kernel_name);
    out.info("the physical port " + port + " connects to is " + kernel_name);
    set_serial_physical_location(kernel_name);
    if (!sleep_until_woken()) {
        return std::nullopt;
    }

    std::string last_error;
    for (;;) {
        try {
            // A new bus for every poll: one that lived through the board's re-enumeration may not list its
            // bootloader.
            if (auto serial = fastboot_serial_at(*sources_.open_usb_bus(), *location)) {
                return serial;
            }
        } catch (const UsbBusError& failure) {
            // Recorded once per new failure; the next poll tries again.
            if (last_error != failure.what()) {
                last_error = failure.what();
                out.error(last_error);
            }
        }
        if (!pause_between_polls()) {
            return std::nullopt;
        }
    }
}

}  // namespace kuv::station
