// The Windows choices of the device layer: the boot ROM as a serial port, discovery through the serial port
// enumeration and the device inventory (WMI and the registry).

#include "device/device_inventory.h"
#include "device/fastboot_tool.h"
#include "device/platform_dev_scan.h"
#include "device/port_discovery.h"
#include "device/serial_io.h"

namespace kuv {

std::unique_ptr<DeviceIo> DeviceIoFactory::get_platform_device_io() {
    return std::make_unique<SerialIo>();
}

std::unique_ptr<DeviceIo> DeviceIoFactory::get_platform_device_io(const PortAddress&) {
    return std::make_unique<SerialIo>();
}

std::unique_ptr<PortDiscovery> platform_port_discovery(const Console& console) {
    return std::make_unique<ComPortDiscovery>(console, list_serial_ports, open_device_inventory);
}

PlatformDevScan::Sources PlatformDevScan::platform_sources() {
    Sources sources;
    sources.os = Os::Windows;
    sources.open_inventory = open_device_inventory;
    sources.list_fastboot_devices = [] { return list_fastboot_devices(FastbootTool().program()); };
    return sources;
}

}  // namespace kuv
