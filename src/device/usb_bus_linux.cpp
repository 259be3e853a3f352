/*
 * Lists the USB devices and reads their string descriptors through libusb. One context, made with
 * the bus, serves both calls, and each call asks for the device list anew. Listing needs only
 * descriptors and opens nothing; reading strings finds the device again by place and ids, and
 * opens it for the length of the call.
 */
#include <libusb.h>

#include <array>

#include "device/libusb_support_linux.h"
#include "device/usb_bus.h"

namespace kuv {
namespace {

std::string read_string(libusb_device_handle* handle, std::uint8_t index, const char* what) {
    // In a USB descriptor, string index 0 means that the device has no such string, so nothing is
    // asked of it.
    if (index == 0) {
        return {};
    }
    // A string descriptor is at most 255 bytes of UTF-16 with a two-byte header, so its ASCII
    // form, 126 characters at most, fits with its terminator.
    std::array<unsigned char, 256> text{};
    const int length =
        libusb_get_string_descriptor_ascii(handle, index, text.data(), static_cast<int>(text.size()));
    if (length < 0) {
        throw UsbBusError(std::string("cannot read the ") + what + " string: " + libusb::error_text(length));
    }
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

class LibusbBus : public UsbBus {
  public:
    LibusbBus() : context_(libusb::make_context<UsbBusError>()) {}

    std::vector<UsbDevice> devices() override {
        std::vector<UsbDevice> found;
        for (libusb_device* device : libusb::DeviceList::of<UsbBusError>(context_.get())) {
            const auto location = libusb::location_of(device);
            if (!location) {
                continue;
            }
            libusb_device_descriptor descriptor{};
            // One unreadable descriptor drops that device alone, not the whole listing.
            if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) {
                continue;
            }
            found.push_back(
                {*location, libusb_get_device_address(device), descriptor.idVendor, descriptor.idProduct});
        }
        return found;
    }

    UsbStrings strings(const UsbDevice& wanted) override {
        for (libusb_device* device : libusb::DeviceList::of<UsbBusError>(context_.get())) {
            libusb_device_descriptor descriptor{};
            // The address is not compared: a device that re-enumerated on this port with the same
            // ids still matches.
            if (libusb::location_of(device) != wanted.location ||
                libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
                descriptor.idVendor != wanted.vendor_id || descriptor.idProduct != wanted.product_id) {
                continue;
            }
            libusb_device_handle* raw_handle = nullptr;
            const int result = libusb_open(device, &raw_handle);
            if (result != LIBUSB_SUCCESS) {
                throw UsbBusError(libusb::open_error_text(result, wanted.location.port_name()));
            }
            // Owns the handle before the first read, so the device is closed even when read_string
            // throws.
            const libusb::HandlePtr handle(raw_handle);
            return {read_string(handle.get(), descriptor.iManufacturer, "manufacturer"),
                    read_string(handle.get(), descriptor.iProduct, "product"),
                    read_string(handle.get(), descriptor.iSerialNumber, "serial number")};
        }
        throw UsbBusError("USB device " + wanted.location.port_name() + " has gone");
    }

  private:
    libusb::ContextPtr context_;
};

}  // namespace

std::unique_ptr<UsbBus> open_usb_bus() {
    return std::make_unique<LibusbBus>();
}

}  // namespace kuv
