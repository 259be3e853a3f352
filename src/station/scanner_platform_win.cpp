/*
 * Supplies the Windows sources: port names exactly as listed and the device inventory.
 * open_usb_bus stays empty; NewDevScanner polls the inventory because open_inventory is set.
 */
#include "device/serial_ports.h"
#include "station/scanner_platform.h"

namespace kuv::station {

ScannerPlatform scanner_platform() {
    ScannerPlatform platform;
    platform.serial_port_names = [] {
        std::vector<std::string> names;
        for (const SerialPortEntry& port : list_serial_ports()) {
            names.push_back(port.name);
        }
        return names;
    };
    platform.open_inventory = [] { return open_device_inventory(); };
    return platform;
}

}  // namespace kuv::station
