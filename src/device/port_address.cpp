/*
 * Turns a port name into a PortAddress, normalising it before the checks so that "com7" on Windows
 * is tested as "COM7".
 */
#include "device/port_address.h"

namespace kuv {

PortAddress parse_port_address(Os os, std::string_view name) {
    PortAddress address;
    address.name = process_port_name(os, name);
    if (!check_force_load_dev(os, address.name)) {
        address.kind = PortAddress::Kind::fastboot_serial;
    } else if (os == Os::Windows) {
        address.kind = PortAddress::Kind::com_name;
    } else if (is_tty_port_name(address.name)) {
        address.kind = PortAddress::Kind::tty_path;
    } else {
        address.kind = PortAddress::Kind::usb_location;
        // A name can pass check_force_load_dev and still throw here: "/usb/1-300" has the right
        // shape, but 300 exceeds 255.
        address.usb = _extract_usb_info(address.name);
    }
    return address;
}

UsbLocation usb_location_of(const PortAddress& port) {
    return port.kind == PortAddress::Kind::usb_location ? port.usb : _extract_usb_info(port.name);
}

}  // namespace kuv
