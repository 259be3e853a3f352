#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device_inventory.h"
#include "device/inventory_connection.h"
#include "device/port_discovery.h"
#include "device/usb_bus.h"

namespace kuv {

// Finds the force-load ports plugged in since the last look: the window's automatic detection polls it, a
// console mode may too. Windows: the captions of the inventory's force-load ports ("... (COM7)"); Linux: the
// /usb/ names of the force-load devices on the USB bus.
//
// A poller belongs to the thread that uses it: the inventory is opened at the first look, in that thread, and
// kept until a query fails (see InventoryConnection); the USB bus is opened afresh for every look (see
// UsbBus).
class NewPortPoller {
  public:
    // Told about every failed look of the USB bus before it is repeated.
    using FailureReport = std::function<void(const std::string& what)>;

    // The connection's pause and report serve the inventory's failures.
    static NewPortPoller over_inventory(InventoryConnection::Options connection);
    // A failed look of the bus is repeated after `retry_pause`.
    static NewPortPoller over_usb_bus(UsbBusOpener open_bus, FailureReport report = {},
                                      std::chrono::milliseconds retry_pause = std::chrono::milliseconds(200));

    // The ports present now, which later polls do not report. A failed look of the bus is reported and
    // repeated after a pause until one succeeds; throws WaitStopped when `stop` answers true between two
    // failed looks, or when the inventory's connection was stopped in its pause.
    std::set<std::string> baseline(const StopRequested& stop = {});
    // The ports present now that were not there at the last look, in name order; the ports present now
    // become the last look. A port missing from one look and back at a later one is new again, and so is a
    // USB port whose device enumerated anew between two looks (a board pulled and the next one plugged
    // faster than the polls come). Failures as for baseline.
    std::vector<std::string> poll(const StopRequested& stop = {});

  private:
    // Each port present, by name, with what tells one enumeration of its device from the next (the USB
    // device number; empty where the source cannot tell).
    using Ports = std::map<std::string, std::string>;
    using Look = std::function<Ports()>;
    NewPortPoller(Look look, FailureReport report, std::chrono::milliseconds retry_pause);
    Ports look_until_success(const StopRequested& stop);

    Look look_;
    FailureReport report_;
    std::chrono::milliseconds retry_pause_;
    Ports last_look_;
};

}  // namespace kuv
