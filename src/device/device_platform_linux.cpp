// The Linux choices of the device layer: the boot ROM over USB bulk endpoints (or a tty named by "/dev/"),
// discovery and fastboot matching on the USB bus through libusb.

#include "device/platform_dev_scan.h"
#include "device/port_discovery.h"
#include "device/serial_ports.h"
#include "device/tty_io_linux.h"
#include "device/usb_io.h"

namespace kuv {

std::unique_ptr<DeviceIo> DeviceIoFactory::get_platform_device_io() {
    return std::make_unique<UsbIo>();
}

std::unique_ptr<DeviceIo> DeviceIoFactory::get_platform_device_io(const PortAddress& address) {
    if (address.kind == PortAddress::Kind::tty_path) {
        return std::make_unique<TtyIo>();
    }
    if (address.kind == PortAddress::Kind::usb_location) {
        return std::make_unique<UsbIo>(address.usb);
    }
    return std::make_unique<UsbIo>();
}

std::unique_ptr<PortDiscovery> platform_port_discovery(const Console& console) {
    return std::make_unique<UsbPortDiscovery>(console, open_usb_bus);
}

PlatformDevScan::Sources PlatformDevScan::platform_sources() {
    Sources sources;
    sources.os = Os::Linux;
    sources.open_usb_bus = open_usb_bus;
    return sources;
}

// Linux has no friendly names: a tty is known by its path, and the listing names USB devices by their
// strings.
FriendlyNames serial_port_friendly_names() {
    return {};
}

}  // namespace kuv
