#pragma once

#include <memory>

#include "device/device_inventory.h"
#include "device/usb_bus.h"

namespace kuv {

// The device inventory read from the USB bus (Linux). A device's id is its port name (/usb/1-2.4), its
// location the kernel's name of its port (1-2.4), and a force-load port's caption ends in its port name in
// parentheses: "<manufacturer> <product> (/usb/1-2.4)".
class UsbInventory : public DeviceInventory {
  public:
    explicit UsbInventory(std::unique_ptr<UsbBus> bus);

    std::vector<ForceLoadPort> force_load_ports() override;
    std::vector<FastbootDevice> fastboot_devices() override;
    std::optional<std::string> location(const std::string& device_id) override;

  private:
    std::vector<UsbDevice> devices();

    std::unique_ptr<UsbBus> bus_;
};

// The name the fastboot tool takes after -s for a fastboot device on USB: its serial number string, or, for a
// device without one, "usb:" and the kernel's name of its port (usb:1-2.4), which the tool accepts too.
std::string fastboot_serial_of(const UsbStrings& strings, const UsbLocation& location);

// The device's manufacturer and product strings, joined by a blank; a missing one is left out.
std::string describe(const UsbStrings& strings);

}  // namespace kuv
