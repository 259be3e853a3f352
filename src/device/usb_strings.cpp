/*
 * Forms a fastboot device's name and a readable caption from strings that were read before,
 * without asking the bus for anything.
 */
#include "device/usb_bus.h"

namespace kuv {

std::string fastboot_serial_of(const UsbStrings& strings, const UsbLocation& location) {
    return strings.serial_number.empty() ? "usb:" + location.kernel_name() : strings.serial_number;
}

std::string describe(const UsbStrings& strings) {
    if (strings.manufacturer.empty() || strings.product.empty()) {
        return strings.manufacturer + strings.product;
    }
    return strings.manufacturer + ' ' + strings.product;
}

}  // namespace kuv
