/*
 * Finds force-load ports that appear between two looks. A look maps each port name to an instance
 * text, and poll() compares the new map with last_look_, which baseline() fills first; without
 * that call, ports already plugged in would count as new. The two factories differ only in the
 * look they supply and in who pauses after a failure.
 */
#include "device/new_port_poller.h"

#include <thread>

namespace kuv {

NewPortPoller::NewPortPoller(Look look, FailureReport report, std::chrono::milliseconds retry_pause)
    : look_(std::move(look)), report_(std::move(report)), retry_pause_(retry_pause) {}

NewPortPoller NewPortPoller::over_inventory(InventoryConnection::Options connection) {
    // Shared so that the poller stays copyable; only the poller's own thread uses it.
    auto inventory = std::make_shared<InventoryConnection>(std::move(connection));
    Look look = [inventory] {
        const auto ports = inventory->force_load_ports();
        if (!ports) {
            // force_load_ports() gives nothing only when its pause was cut short by a stop.
            throw WaitStopped();
        }
        Ports captions;
        for (const DeviceInventory::ForceLoadPort& port : *ports) {
            // The instance stays empty, so poll() tells these ports apart by caption alone.
            captions.emplace(port.caption, std::string());
        }
        return captions;
    };
    // The connection pauses after a failed query itself.
    return NewPortPoller(std::move(look), {}, std::chrono::milliseconds(0));
}

NewPortPoller NewPortPoller::over_usb_bus(UsbBusOpener open_bus, FailureReport report,
                                          std::chrono::milliseconds retry_pause) {
    Look look = [open = std::move(open_bus)] {
        Ports ports;
        for (const UsbDevice& device : open()->devices()) {
            if (is_force_load_device(device)) {
                // The address serves as the instance: a board plugged again into the same USB port
                // keeps its name but normally gets a new address, and so counts as new.
                ports.emplace(device.location.port_name(), std::to_string(device.address));
            }
        }
        return ports;
    };
    return NewPortPoller(std::move(look), std::move(report), retry_pause);
}

NewPortPoller::Ports NewPortPoller::look_until_success(const StopRequested& stop) {
    for (;;) {
        try {
            return look_();
        } catch (const UsbBusError& failure) {
            if (report_) {
                report_(failure.what());
            }
        }
        // Asked only after a failed look; a look that succeeds returns its ports whatever `stop`
        // says.
        if (stop && stop()) {
            throw WaitStopped();
        }
        std::this_thread::sleep_for(retry_pause_);
    }
}

std::set<std::string> NewPortPoller::baseline(const StopRequested& stop) {
    last_look_ = look_until_success(stop);
    std::set<std::string> names;
    for (const auto& [name, instance] : last_look_) {
        names.insert(name);
    }
    return names;
}

std::vector<std::string> NewPortPoller::poll(const StopRequested& stop) {
    Ports now = look_until_success(stop);
    std::vector<std::string> added;
    for (const auto& [name, instance] : now) {
        const auto before = last_look_.find(name);
        // With {A: 5, B: 7} before and {A: 6, C: 8} now, A and C are added; B is dropped and would
        // be new again on its return.
        if (before == last_look_.end() || before->second != instance) {
            added.push_back(name);
        }
    }
    // Replaced only after the comparison; when the look throws, the earlier one stays in place.
    last_look_ = std::move(now);
    return added;
}

}  // namespace kuv
