#pragma once

// Small RAII pieces around libusb shared by the USB channel and the USB enumeration.

#include <libusb.h>

#include <memory>
#include <optional>
#include <string>

#include "device/port_names.h"

namespace kuv::libusb {

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using ContextPtr = std::unique_ptr<libusb_context, ContextDeleter>;

struct DeviceDeleter {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
// A device kept beyond the end of its list, by a reference of its own (libusb_ref_device).
using DevicePtr = std::unique_ptr<libusb_device, DeviceDeleter>;

struct HandleDeleter {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleDeleter>;

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The library's text for an error code, e.g. "Entity not found".
std::string error_text(int code);

// Why a device could not be opened. Lack of rights is the usual cause on a fresh station, and a bare
// "Access denied (insufficient permissions)" does not say what to do about it.
std::string open_error_text(int code, const std::string& port_name);

// A new library context. Throws `Failure` (constructed from the library's text) when it cannot be made.
template <typename Failure>
ContextPtr make_context() {
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS) {
        throw Failure(error_text(result));
    }
    return ContextPtr(context);
}

// The device list of a context, released (with one reference per device dropped) at the end of its scope.
class DeviceList {
  public:
    // Throws `Failure` with the library's text when the list cannot be had.
    template <typename Failure>
    static DeviceList of(libusb_context* context) {
        libusb_device** devices = nullptr;
        const ssize_t count = libusb_get_device_list(context, &devices);
        if (count < 0) {
            throw Failure(error_text(static_cast<int>(count)));
        }
        return DeviceList(devices, static_cast<std::size_t>(count));
    }
    DeviceList(DeviceList&& other) noexcept : devices_(other.devices_), count_(other.count_) {
        other.devices_ = nullptr;
        other.count_ = 0;
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    DeviceList& operator=(DeviceList&&) = delete;
    ~DeviceList() {
        if (devices_ != nullptr) {
            libusb_free_device_list(devices_, 1);
        }
    }

    libusb_device* const* begin() const { return devices_; }
    libusb_device* const* end() const { return devices_ + count_; }

  private:
    DeviceList(libusb_device** devices, std::size_t count) : devices_(devices), count_(count) {}
    libusb_device** devices_;
    std::size_t count_;
};

// The device's bus and port path; nothing for a root hub, which hangs from no port.
std::optional<UsbLocation> location_of(libusb_device* device);

}  // namespace kuv::libusb
