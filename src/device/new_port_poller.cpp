#include "device/new_port_poller.h"

#include <algorithm>
#include <iterator>

namespace kuv {

NewPortPoller::NewPortPoller(Look look, FailureReport report)
    : look_(std::move(look)), report_(std::move(report)) {}

NewPortPoller NewPortPoller::over_inventory(InventoryConnection::Options connection) {
    // Shared so that the poller stays copyable; only the poller's own thread uses it.
    auto inventory = std::make_shared<InventoryConnection>(std::move(connection));
    Look look = [inventory] {
        const auto ports = inventory->force_load_ports();
        if (!ports) {
            throw WaitStopped();
        }
        std::set<std::string> captions;
        for (const DeviceInventory::ForceLoadPort& port : *ports) {
            captions.insert(port.caption);
        }
        return captions;
    };
    return NewPortPoller(std::move(look), {});
}

NewPortPoller NewPortPoller::over_usb_bus(UsbBusOpener open_bus, FailureReport report) {
    Look look = [open = std::move(open_bus)] {
        const std::vector<std::string> names = force_load_port_names(open()->devices());
        return std::set<std::string>(names.begin(), names.end());
    };
    return NewPortPoller(std::move(look), std::move(report));
}

std::set<std::string> NewPortPoller::look_until_success(const StopRequested& stop) {
    for (;;) {
        try {
            return look_();
        } catch (const UsbBusError& failure) {
            if (report_) {
                report_(failure.what());
            }
        }
        if (stop && stop()) {
            throw WaitStopped();
        }
    }
}

std::set<std::string> NewPortPoller::baseline(const StopRequested& stop) {
    last_look_ = look_until_success(stop);
    return last_look_;
}

std::vector<std::string> NewPortPoller::poll(const StopRequested& stop) {
    std::set<std::string> now = look_until_success(stop);
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), last_look_.begin(), last_look_.end(),
                        std::back_inserter(added));
    last_look_ = std::move(now);
    return added;
}

}  // namespace kuv
