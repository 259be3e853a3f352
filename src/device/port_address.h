#pragma once

#include <string>
#include <string_view>

#include "device/port_names.h"

namespace kuv {

// A port name as given on the command line or by a scanner, read once: what kind of device it names and where
// that device is.
struct PortAddress {
    enum class Kind {
        usb_location,     // Linux "/usb/<bus>-<port path>": a force-load device's USB bulk endpoints
        tty_path,         // Linux "/dev/...": a force-load device's serial device
        com_name,         // Windows "COM<n>": a force-load device's serial port
        fastboot_serial,  // anything else: a fastboot device's serial number
    };

    Kind kind = Kind::fastboot_serial;
    // The name as the platform compares it (upper case on Windows).
    std::string name;
    // Bus and port path; usb_location only.
    UsbLocation usb;

    bool is_force_load() const { return kind != Kind::fastboot_serial; }
};

// Reads a port name by the platform's rules (check_force_load_dev, process_port_name). Throws
// kuv::NumberFormatError for a "/usb/" name whose bus or port path is not made of numbers from 0 to 255.
PortAddress parse_port_address(Os os, std::string_view name);

// Bus and port path of a Linux port. A name that is not a USB location is read as one all the same, which
// throws kuv::NumberFormatError for any name without bus and port path.
UsbLocation usb_location_of(const PortAddress& port);

}  // namespace kuv
