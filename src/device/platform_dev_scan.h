#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/console.h"
#include "device/device_inventory.h"
#include "device/inventory_connection.h"
#include "device/port_address.h"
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

// Finds the fastboot device that comes up on the same physical port as a force-load port: it notes the
// port's location when started, waits until the session says the force-load port has gone (event), then
// polls once a second for a fastboot device at that location and publishes its serial number.
//
// The session thread owns the scan: it starts it, sets `event`, reads the published fields through props()
// and destroys it, which stops the thread and waits for it (promptly: every wait of the scan wakes on stop).
class PlatformDevScan {
  public:
    // The shared fields. The scan publishes `fastboot_sn` whole and `is_usb_serial` only after
    // `physical_port`.
    struct Props {
        std::string com_name;
        std::string fastboot_sn;
        bool is_usb_serial = false;
        // Windows: the port's LocationInformation; empty on Linux, where bus and port path are the location.
        std::string physical_port;
    };

    // Where the scan looks: the device inventory (Windows branch) when `open_inventory` is set, the USB bus
    // (Linux branch) otherwise.
    struct Sources {
        InventoryOpener open_inventory;
        UsbBusOpener open_usb_bus;
        std::chrono::milliseconds poll_interval{1000};
        // After a failed inventory query, the pause before the inventory is opened again.
        std::chrono::milliseconds inventory_retry_pause = InventoryConnection::kRetryPause;
        // Windows: the output of `fastboot devices` (nothing when it cannot be had), whose spelling of the
        // found serial number wins (see fastboot_spelling).
        std::function<std::optional<std::string>()> list_fastboot_devices;
    };
    // The running platform's sources.
    static Sources platform_sources();

    // One-shot signal from the session: the force-load port has gone offline.
    class Event {
      public:
        void set();
        bool is_set() const;

      private:
        friend class PlatformDevScan;
        explicit Event(PlatformDevScan& scan) : scan_(scan) {}
        PlatformDevScan& scan_;
    };

    explicit PlatformDevScan(const PortAddress& port, Console console = {});
    PlatformDevScan(const PortAddress& port, Console console, Sources sources);
    // The same for a port name, read by the scan's thread (which reports a malformed name).
    explicit PlatformDevScan(std::string com_name, Console console = {});
    PlatformDevScan(std::string com_name, Console console, Sources sources);
    ~PlatformDevScan();
    PlatformDevScan(const PlatformDevScan&) = delete;
    PlatformDevScan& operator=(const PlatformDevScan&) = delete;

    // Starts the thread (once).
    void start();
    // Asks the thread to end and waits for it. Also done by the destructor.
    void stop();
    // A consistent copy of the shared fields, safe from any thread.
    Props props() const;
    // Whether the thread has ended on its own (found, or gave up).
    bool finished() const;

    Event event{*this};

  private:
    void run();
    void _dev_scan_windows();
    void _dev_scan_linux();
    void publish_fastboot_sn(const std::string& serial, const char* function = __builtin_FUNCTION());
    // Waits until `event` is set, in waits of one second; false when stopped first.
    bool wait_for_event();
    // Pauses one poll interval; false when stopped meanwhile.
    bool pause();
    bool pause_for(std::chrono::milliseconds duration);
    bool stop_requested() const;

    // The port read once; the Linux scan's own reading of com_name when constructed from a name.
    PortAddress linux_port() const;

    Console console_;
    Sources sources_;
    std::optional<PortAddress> port_;  // set before the thread starts, read-only afterwards

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Props props_;             // guarded by mutex_
    bool event_set_ = false;  // guarded by mutex_
    bool stop_ = false;       // guarded by mutex_
    bool finished_ = false;   // guarded by mutex_
    std::thread thread_;
};

}  // namespace kuv
