#include "engine/burn_host.h"

#include "device/port_address.h"

namespace kuv::engine {
bool is_force_load_name(std::string_view dev_name) {
    return is_force_load_name(current_os(), dev_name);
}

bool is_force_load_name(Os os, std::string_view dev_name) {
    // "COM" as written, not upper-cased first: a fastboot serial number holding "com" in lower case (such as
    // "8com7a1") is not a serial port. The window's port names come from the system, in upper case.
    return check_force_load_dev(os, dev_name);
}

std::unique_ptr<BurnChannel> open_burn_channel(const PortAddress& port, int baud,
                                               double read_timeout_seconds) {
    std::unique_ptr<DeviceIo> device = DeviceIoFactory::get_platform_device_io(port);
    DeviceIoConfig config;
    config.port = port.name;
    config.baud = baud;
    config.timeout = read_timeout_seconds;
    config.write_timeout = 30;
    device->configure(config);
    device->open();
    return std::make_unique<BurnChannel>(std::move(device));
}

std::unique_ptr<BurnChannel> open_burn_channel(const std::string& dev_name, int baud,
                                               double read_timeout_seconds) {
    return open_burn_channel(parse_port_address(current_os(), dev_name), baud, read_timeout_seconds);
}

}  // namespace kuv::engine
