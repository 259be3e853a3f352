#include "device/device_inventory.h"

#include <cstdio>

#include "core/usb_ids.h"

namespace kuv::wmi {

std::string force_load_ports_query() {
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04X", static_cast<unsigned>(kForceLoadVendorId));
    char product[8];
    std::snprintf(product, sizeof product, "%04X", static_cast<unsigned>(kForceLoadProductId));
    return std::string("select Caption,PNPDeviceID from Win32_PnPEntity where PNPDeviceID like \"USB\\VID_") +
           vendor + "&PID_" + product + "%\" and PNPClass =\"Ports\"";
}

std::string fastboot_devices_query() {
    return "select PNPDeviceID from Win32_PnPEntity where Caption like \"%Android Bootloader Interface%\"";
}

std::string device_key_path(std::string_view device_id) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + std::string(device_id);
}

std::string serial_from_device_id(std::string_view device_id) {
    const std::size_t last = device_id.rfind('\\');
    return std::string(last == std::string_view::npos ? device_id : device_id.substr(last + 1));
}

}  // namespace kuv::wmi
