#pragma once

// What the window's scanners look at on the running system. Free of Qt's classes, so that the Windows file
// is compile-checked with the cross compiler.

#include <functional>
#include <string>
#include <vector>

#include "device/device_inventory.h"
#include "device/usb_bus.h"

namespace kuv::station {

struct ScannerPlatform {
    // The serial ports as a slot lists them: Windows: the port names (COM7); Linux: the device paths
    // (/dev/ttyUSB0).
    std::function<std::vector<std::string>()> serial_port_names;
    // Windows: the device inventory; empty on Linux.
    InventoryOpener open_inventory;
    // Linux: the USB bus; empty on Windows.
    UsbBusOpener open_usb_bus;
};

ScannerPlatform scanner_platform();

}  // namespace kuv::station
