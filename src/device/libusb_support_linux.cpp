/*
 * Turns libusb's error codes into texts for the user and its devices into bus and port path
 * locations.
 */
#include "device/libusb_support_linux.h"

#include <array>

namespace kuv::libusb {

std::string error_text(int code) {
    return libusb_strerror(code);
}

std::string open_error_text(int code, const std::string& port_name) {
    // Only a lack of rights gets advice; LIBUSB_ERROR_NOT_FOUND, for one, ends in the library's
    // own "Entity not found".
    if (code == LIBUSB_ERROR_ACCESS) {
        return "no permission to open the USB device at " + port_name +
               ": install KUV's udev rules (build/70-kuv.rules, see README) and plug the board again, or run "
               "as root";
    }
    return "cannot open the USB device at " + port_name + ": " + error_text(code);
}

std::optional<UsbLocation> location_of(libusb_device* device) {
    // USB allows at most 7 tiers below the root hub.
    std::array<std::uint8_t, 7> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    // 0 means a root hub, a negative number a libusb error; neither gives a location.
    if (depth <= 0) {
        return std::nullopt;
    }
    UsbLocation location;
    location.bus = libusb_get_bus_number(device);
    // Copies just the filled part: with depth 2 and ports {1, 4, 0, ...} the path is {1, 4}.
    location.port_path.assign(ports.begin(), ports.begin() + depth);
    return location;
}

}  // namespace kuv::libusb
