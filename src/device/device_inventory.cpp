/*
 * Builds the WQL queries and the registry path used to look up devices, extracts a serial number
 * from a device id, and classifies the result of joining a COM apartment. These functions only
 * transform their arguments and constants; running the queries is left to the caller.
 */
#include "device/device_inventory.h"

#include <cstdio>

#include "core/usb_ids.h"

namespace kuv::wmi {

namespace {

std::string hex4(std::uint16_t value) {
    char digits[8];
    // Padding keeps four digits, so an id such as 0x0A1 still matches the form used in device ids.
    std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
    return digits;
}

}  // namespace

std::string wql_string(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            literal += '\\';
        }
        literal += c;
    }
    literal += '"';
    return literal;
}

std::string force_load_ports_query() {
    // Holds single backslashes; wql_string doubles them below. The closing % accepts whatever
    // follows the product id.
    const std::string device_pattern =
        "USB\\VID_" + hex4(kForceLoadVendorId) + "&PID_" + hex4(kForceLoadProductId) + "%";
    return "select Caption,PNPDeviceID from Win32_PnPEntity where PNPDeviceID like " +
           wql_string(device_pattern) + " and PNPClass =" + wql_string("Ports");
}

std::string fastboot_devices_query() {
    return "select PNPDeviceID from Win32_PnPEntity where Caption like " +
           wql_string("%Android Bootloader Interface%");
}

std::string device_key_path(std::string_view device_id) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + std::string(device_id);
}

std::string serial_from_device_id(std::string_view device_id) {
    // For "USB\VID_18D1&PID_D00D\ABC" this gives "ABC"; an id without a backslash is returned
    // whole.
    const std::size_t last = device_id.rfind('\\');
    return std::string(last == std::string_view::npos ? device_id : device_id.substr(last + 1));
}

ComApartmentUse com_apartment_use(std::int32_t co_initialize_result) {
    if (co_initialize_result >= 0) {
        return ComApartmentUse::joined;  // S_OK, or S_FALSE when this thread had joined already
    }
    // As a signed HRESULT this code is negative, so it is compared in unsigned form.
    if (static_cast<std::uint32_t>(co_initialize_result) == kRpcChangedMode) {
        return ComApartmentUse::existing;
    }
    return ComApartmentUse::failed;
}

}  // namespace kuv::wmi
