#pragma once

// Following a board from its force-load port to the fastboot device it turns into on the same physical USB
// port, once for both front ends: the console's scan and the window's slot scanner each own a follower, run
// it on their own thread and give it their words through a FollowerSink.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "device/device_inventory.h"
#include "device/inventory_connection.h"
#include "device/port_names.h"
#include "device/usb_bus.h"

namespace kuv {

// The fastboot device (0x18D1/0xD00D) at `location` on the bus: the name the fastboot tool takes for it
// (fastboot_serial_of); nothing when there is none. Throws UsbBusError.
std::optional<std::string> fastboot_serial_at(UsbBus& bus, const UsbLocation& location);

// Where the inventory's fastboot devices sit, each read until it is known and then never again.
class FastbootLocations {
  public:
    // Reads the location of every device in `devices` whose location is not known yet; a device without one
    // is read again at the next call. Returns the serial number of the last newly located device whose
    // location is `wanted`, nothing when there is none. Throws InventoryKeyError.
    std::optional<std::string> locate(DeviceInventory& inventory,
                                      const std::vector<DeviceInventory::FastbootDevice>& devices,
                                      const std::string& wanted);
    // Location by device id, of every device located so far.
    const std::map<std::string, std::string>& known() const { return known_; }

  private:
    std::map<std::string, std::string> known_;
};

// What a follow comes upon, in the order it happens; each front end has its own words for it. Called on the
// thread that runs the follow.
class FollowerSink {
  public:
    virtual ~FollowerSink() = default;

    // Windows: the inventory's entry of the port, before its location is read.
    virtual void identified(const std::string& device_id) = 0;
    // Windows: where the port sits (its LocationInformation; nothing when its key has none). The follow
    // looks for a fastboot device with the same location (an empty one when there is none).
    virtual void located_in_inventory(const std::optional<std::string>& location) = 0;
    // Linux: the bus and port path of the port's USB device.
    virtual void located_on_usb(const UsbLocation& location) = 0;
    // Windows: the port is not among the plugged force-load ports. The follow ends.
    virtual void not_plugged() = 0;
    // Linux: `port` (a tty) is not on the board's own USB port: it has no USB device behind it, or its USB
    // device is another one (`usb_adapter`: a USB serial adapter wired to the board). The follow ends.
    virtual void not_on_usb(const std::string& port, bool usb_adapter) = 0;
    // Waiting for the go-ahead, and the go-ahead has come (also when it came with a stop).
    virtual void sleeping() = 0;
    virtual void woken() = 0;
    // Windows: a poll read the location of a fastboot device; `known` holds all read so far.
    virtual void locations_read(const std::map<std::string, std::string>& known) = 0;
    // Windows: the fastboot tool spells the serial number of the inventory otherwise.
    virtual void respelled(const std::string& inventory_serial, const std::string& listed_serial) = 0;
    // The fastboot device's serial number, as the fastboot tool takes it. The follow ends.
    virtual void found(const std::string& serial) = 0;
    // The follow ends without a serial number: a stop came.
    virtual void stopped() = 0;
    // Linux: a poll could not enumerate the bus; told once for each new text, the next poll tries again.
    virtual void bus_failed(const std::string& text) = 0;
    // Windows: the inventory failed, or answers again after failures.
    virtual void inventory_health(InventoryConnection::Health health, const std::string& text) = 0;
    // The follow ends on a failure nobody expected (an unreadable registry key, a malformed port name).
    virtual void failed(const std::string& text) = 0;
};

// Where a follower looks: each owner fills in the running system's sources (or a test's).
struct FollowerSources {
    // Windows: the device inventory with "COM" names. Anything else: the USB bus with /usb/ and /dev/ names.
    Os os = current_os();
    // Windows: the device inventory (opened on the following thread, and opened again this long after a
    // failed query), and the output of `fastboot devices` (nothing when it cannot be had), whose spelling of
    // the found serial number wins (fastboot_spelling).
    InventoryOpener open_inventory;
    std::chrono::milliseconds inventory_retry_pause = InventoryConnection::kRetryPause;
    std::function<std::optional<std::string>()> list_fastboot_devices;
    // Linux: the USB bus, opened anew for every poll, and the sysfs root under which a tty's USB parent is
    // found.
    UsbBusOpener open_usb_bus;
    std::string sysfs_root = "/sys";
    // Between two looks for the fastboot device.
    std::chrono::milliseconds poll{1000};
    // After the go-ahead, how long a stop may still come before the first look.
    std::chrono::milliseconds settle{0};
};

// The owner's say over a follow: the go-ahead to look for the fastboot device (the force-load port has
// gone), and a stop. A stop sets `stop` and then `go_ahead`, so that a follow waiting for the go-ahead wakes
// at once; every other wait of a follow is a wait on `stop`.
struct FollowerSignals {
    const EventFlag& go_ahead;
    const EventFlag& stop;
};

// Follows one port: locates it (Windows: the inventory entry whose caption names this very port, then its
// location; Linux: a /usb/ name's bus and port path, or a tty's USB parent through sysfs), waits for the
// go-ahead, then polls once each `poll` for a fastboot device at that location. Runs on the calling thread
// and tells the sink what happens; it ends when found, stopped, or when the port cannot be followed.
class FastbootFollower {
  public:
    FastbootFollower(FollowerSources sources, FollowerSignals owner_signals, FollowerSink& sink);

    void follow(const std::string& port);

  private:
    void follow_on_inventory(const std::string& port);
    void follow_on_usb_bus(const std::string& port);
    // The board's USB port behind `port`; nothing when there is none, with `usb_adapter` set when the port
    // is another USB device's.
    std::optional<UsbLocation> usb_location_for(const std::string& port, bool& usb_adapter) const;
    // Waits for the go-ahead, then for the settling pause; false when the follow is to end.
    bool wait_for_go_ahead();
    // Waits one poll interval; false when stopped meanwhile.
    bool pause_between_polls();
    std::string spelled_as_fastboot_lists(const std::string& serial) const;

    FollowerSources sources_;
    FollowerSignals signals_;
    FollowerSink& sink_;
};

}  // namespace kuv
