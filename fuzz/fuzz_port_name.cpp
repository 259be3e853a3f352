// Port names as given on the command line or found by a scanner. The first byte picks the platform's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/errors.h"
#include "device/port_address.h"
#include "device/port_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const kuv::Os os = (data[0] & 1) ? kuv::Os::Windows : kuv::Os::Linux;
    const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)kuv::port_name_from_caption(name);
    (void)kuv::is_tty_port_name(name);
    try {
        const kuv::UsbLocation location = kuv::_extract_usb_info(name);
        // A location's own name reads back as the same location.
        if (kuv::_extract_usb_info(location.port_name()) != location) {
            std::abort();
        }
    } catch (const kuv::NumberFormatError&) {
    }
    try {
        const kuv::PortAddress port = kuv::parse_port_address(os, name);
        if (port.is_force_load() != kuv::check_force_load_dev(os, port.name)) {
            std::abort();
        }
        try {
            const kuv::UsbLocation location = kuv::usb_location_of(port);
            if (port.kind == kuv::PortAddress::Kind::usb_location && location != port.usb) {
                std::abort();
            }
        } catch (const kuv::NumberFormatError&) {
            if (port.kind == kuv::PortAddress::Kind::usb_location) {
                std::abort();
            }
        }
    } catch (const kuv::NumberFormatError&) {
    }
    return 0;
}
