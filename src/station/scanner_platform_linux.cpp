/*
 * Supplies the Linux sources: port names turned into device paths (ttyUSB0 becomes /dev/ttyUSB0)
 * and the USB bus. open_inventory stays empty, which makes NewDevScanner poll the bus.
 */
#include "device/serial_ports.h"
#include "station/scanner_platform.h"

namespace kuv::station {

ScannerPlatform scanner_platform() {
    ScannerPlatform platform;
    platform.serial_port_names = [] {
        std::vector<std::string> paths;
        for (const SerialPortEntry& port : list_serial_ports()) {
            paths.push_back("/dev/" + port.name);
        }
        return paths;
    };
    platform.open_usb_bus = [] { return open_usb_bus(); };
    return platform;
}

}  // namespace kuv::station
