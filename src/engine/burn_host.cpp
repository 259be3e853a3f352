/*
 * Opens the channel to a force-load port. The overloads for a bound port and for a port name both
 * end in the PortAddress one, which configures and opens the device.
 */
#include "engine/burn_host.h"

#include "core/errors.h"
#include "device/port_address.h"

namespace kuv::engine {

std::unique_ptr<BurnChannel> open_burn_channel(const PortAddress& port, int baud,
                                               double read_timeout_seconds) {
    std::unique_ptr<DeviceIo> device = DeviceIoFactory::get_platform_device_io(port);
    DeviceIoConfig config;
    config.port = port.name;
    config.baud = baud;
    config.timeout = read_timeout_seconds;
    config.write_timeout = 30;
    device->configure(config);
    // Opened before it is wrapped: if this throws, no BurnChannel exists whose destructor would
    // close it.
    device->open();
    return std::make_unique<BurnChannel>(std::move(device));
}

std::unique_ptr<BurnChannel> open_burn_channel(const ForceLoad& port, int baud, double read_timeout_seconds) {
    // A name that could not be read surfaces here, before a device is created.
    if (!port.unreadable.empty()) {
        throw NumberFormatError(port.unreadable);
    }
    return open_burn_channel(port.port, baud, read_timeout_seconds);
}

std::unique_ptr<BurnChannel> open_burn_channel(const std::string& dev_name, int baud,
                                               double read_timeout_seconds) {
    return open_burn_channel(parse_port_address(current_os(), dev_name), baud, read_timeout_seconds);
}

}  // namespace kuv::engine
