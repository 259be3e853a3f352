#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "device/console.h"
#include "device/device_inventory.h"
#include "device/inventory_connection.h"
#include "device/port_address.h"
#include "device/serial_ports.h"
#include "device/usb_bus.h"

namespace kuv {

// Asked between two polls of a wait; a wait whose StopRequested answers true ends with WaitStopped. An empty
// one never asks to stop.
using StopRequested = std::function<bool()>;

class WaitStopped : public Error {
  public:
    WaitStopped() : Error("the wait for a device was stopped") {}
};

// A newly plugged device's caption holds no port name. The message "error: the device name does not contain
// port name" has gone to the Console already.
class NoPortNameError : public Error {
  public:
    NoPortNameError() : Error("the device name does not contain port name") {}
};

// Finding force-load ports and following their presence, one implementation per platform branch.
class PortDiscovery {
  public:
    static constexpr std::chrono::milliseconds kNewDevicePoll{100};
    static constexpr std::chrono::milliseconds kPresencePoll{500};

    virtual ~PortDiscovery() = default;
    // One text per device found, as the listing prints it.
    virtual std::vector<std::string> list_device() = 0;
    // Whether the force-load device at `port` is present now.
    virtual bool check_com_existence(const PortAddress& port) = 0;
    // The same for a port name, read once by this branch's rules.
    bool check_com_existence(const std::string& com_name) {
        return check_com_existence(address_of(com_name));
    }
    // The name of the first force-load device plugged in after the call; devices present at the start count
    // only once unplugged and plugged in again. Polls every 0.1 s.
    virtual std::string wait_for_one_device(const StopRequested& stop) = 0;
    // Returns once the device at `port` is present (online) or absent (not online); polls every 0.5 s.
    void wait_for_dev(const PortAddress& port, bool online, const StopRequested& stop);
    // The same for a port name, announced as given and read once by this branch's rules.
    void wait_for_dev(const std::string& name, bool online, const StopRequested& stop);

  protected:
    // The port name read by this branch's rules.
    virtual PortAddress address_of(const std::string& name) const = 0;
    virtual const Console& console() const = 0;
    // Waits as wait_for_dev does, after the wait has been announced.
    virtual void follow_presence(const PortAddress& port, bool online, const StopRequested& stop) = 0;

  private:
    void announce_wait(const std::string& name, bool online) const;
};

// The Windows branch: serial ports from the system's enumeration, newly plugged force-load ports from the
// device inventory (opened again `inventory_retry_pause` after a failed query).
class ComPortDiscovery : public PortDiscovery {
  public:
    ComPortDiscovery(Console console, SerialPortLister list_ports, InventoryOpener open_inventory,
                     std::chrono::milliseconds inventory_retry_pause = InventoryConnection::kRetryPause);

    using PortDiscovery::check_com_existence;
    std::vector<std::string> list_device() override;
    bool check_com_existence(const PortAddress& port) override;
    std::string wait_for_one_device(const StopRequested& stop) override;

  protected:
    PortAddress address_of(const std::string& name) const override;
    const Console& console() const override { return console_; }
    void follow_presence(const PortAddress& port, bool online, const StopRequested& stop) override;

  private:
    std::vector<std::string> upper_port_names();

    Console console_;
    SerialPortLister list_ports_;
    InventoryOpener open_inventory_;
    std::chrono::milliseconds inventory_retry_pause_;
};

// The Linux branch: USB devices named by bus and port path (/usb/1-2.4); a name beginning with "/dev/" is a
// serial device, present while its path exists. Every look enumerates the bus afresh (see UsbBus); a failed
// enumeration is repeated at once.
class UsbPortDiscovery : public PortDiscovery {
  public:
    UsbPortDiscovery(Console console, UsbBusOpener open_bus);

    using PortDiscovery::check_com_existence;
    std::vector<std::string> list_device() override;
    bool check_com_existence(const PortAddress& port) override;
    std::string wait_for_one_device(const StopRequested& stop) override;

  protected:
    PortAddress address_of(const std::string& name) const override;
    const Console& console() const override { return console_; }
    // Online: some device at the port. Offline: the force-load device that was at the port at the first look
    // has gone, even when another one (the fastboot device the board becomes) has taken its place.
    void follow_presence(const PortAddress& port, bool online, const StopRequested& stop) override;

  private:
    std::vector<UsbDevice> devices_now(const StopRequested& stop) const;

    Console console_;
    UsbBusOpener open_bus_;
};

// Whether any USB device, of any ids, sits at `location`.
bool device_at(const std::vector<UsbDevice>& devices, const UsbLocation& location);
// Whether the device is a board's force-load face (by its vendor and product ids).
bool is_force_load_device(const UsbDevice& device);
// The /usb/ names of the force-load devices among `devices`, in their order.
std::vector<std::string> force_load_port_names(const std::vector<UsbDevice>& devices);

// The running platform's branch.
std::unique_ptr<PortDiscovery> platform_port_discovery(const Console& console);

}  // namespace kuv
