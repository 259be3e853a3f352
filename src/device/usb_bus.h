#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "device/port_names.h"

namespace kuv {

// The USB library failed to enumerate devices or to read from one.
class UsbBusError : public IoError {
  public:
    using IoError::IoError;
};

struct UsbDevice {
    UsbLocation location;
    // The device number on its bus. The USB stack gives a device a new one at every enumeration, so it tells
    // a board that re-enumerated on the same port (as its bootloader, say) from the device that was there
    // before.
    std::uint8_t address = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;

    // The same device as `other`: same place, same enumeration, same ids.
    bool same_device_as(const UsbDevice& other) const {
        return location == other.location && address == other.address && vendor_id == other.vendor_id &&
               product_id == other.product_id;
    }
};

// A device's string descriptors; a string the device does not have is empty.
struct UsbStrings {
    std::string manufacturer;
    std::string product;
    std::string serial_number;
};

// The USB devices plugged in now, as the USB library sees them. A bus keeps one library context for its life;
// one made while a device was leaving can go on listing it beside its successor, so a wait that follows a
// device opens a new bus for every look.
class UsbBus {
  public:
    virtual ~UsbBus() = default;
    // Every device except the root hubs, in the USB library's order. Throws UsbBusError.
    virtual std::vector<UsbDevice> devices() = 0;
    // The string descriptors of that device (still at its location with its ids); reading them needs access
    // to the device. Throws UsbBusError when the device has gone or cannot be opened.
    virtual UsbStrings strings(const UsbDevice& device) = 0;
};

using UsbBusOpener = std::function<std::unique_ptr<UsbBus>()>;

// The system's USB through libusb (Linux builds only).
std::unique_ptr<UsbBus> open_usb_bus();

}  // namespace kuv
