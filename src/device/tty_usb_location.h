#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "device/port_names.h"

namespace kuv {

// The USB device behind a Linux tty: where it sits and what it is. The tty's device under
// <sysfs_root>/class/tty/<name>/device is resolved and walked up to the USB device that holds it (the first
// folder with the files busnum and devpath); its bus is busnum, its port path devpath split at ".", its ids
// idVendor and idProduct (0 when they cannot be read). A tty given by a link (/dev/serial/by-id/...) is
// followed to its device first. Nothing for a tty that is not on USB (a pseudo-terminal, a built-in port) or
// whose bus and port path cannot be read. A board whose boot ROM presents the tty itself has the force-load
// ids; a USB serial adapter wired to a board's UART has its maker's.
struct TtyUsbDevice {
    UsbLocation location;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};
std::optional<TtyUsbDevice> tty_usb_device(const std::filesystem::path& sysfs_root,
                                           std::string_view tty_path);

}  // namespace kuv
