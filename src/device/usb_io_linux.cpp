#include "device/usb_io.h"

#include <libusb.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "core/usb_ids.h"
#include "device/libusb_support_linux.h"

namespace kuv {
namespace {

// How long a close from another thread waits for a cancelled transfer to come back before it leaves the
// release to the thread that runs the transfer.
constexpr std::chrono::seconds kCancelWait{2};

// Finished transfers set their completion flag here; the owning thread runs libusb's event loop until then.
void LIBUSB_CALL on_transfer_done(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = 1;
}

int status_to_error(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_INTERRUPTED;
        case LIBUSB_TRANSFER_ERROR:
            return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}

struct TransferDeleter {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

// The first endpoint of the given direction in descriptor order, or 0.
std::uint8_t first_endpoint(const libusb_interface_descriptor& setting, std::uint8_t direction) {
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const std::uint8_t address = setting.endpoint[i].bEndpointAddress;
        if ((address & LIBUSB_ENDPOINT_DIR_MASK) == direction) {
            return address;
        }
    }
    return 0;
}

// Makes the interface free for claiming. A kernel driver bound to a force-load device's interface (a generic
// USB serial driver, say) is detached for the session and re-attached when the interface is released. Any
// other device is opened as it is but never taken from its driver: a mistyped port must not cut a mounted
// stick off its storage driver and have packets written to it. Systems without kernel drivers say "not
// supported", which leaves nothing to do.
void take_interface_from_kernel(libusb_device_handle* handle, int interface_number) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(libusb_get_device(handle), &descriptor);
    if (descriptor.idVendor == kForceLoadVendorId && descriptor.idProduct == kForceLoadProductId) {
        libusb_set_auto_detach_kernel_driver(handle, 1);
        return;
    }
    if (libusb_kernel_driver_active(handle, interface_number) == 1) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", descriptor.idVendor, descriptor.idProduct);
        throw DeviceIoBaseError(std::string("the device ") + ids +
                                " at this port is not a force-load device and a kernel driver uses it; it is "
                                "left to that driver");
    }
}

}  // namespace

struct UsbIo::ContextHolder {
    libusb::ContextPtr context;
};

UsbIo::UsbIo() = default;

UsbIo::UsbIo(UsbLocation location) : location_(std::move(location)), location_given_(true) {}

UsbIo::~UsbIo() {
    close();
    const std::lock_guard<std::mutex> lock(mutex_);
    release_locked();
}

void UsbIo::configure(const DeviceIoConfig& config) {
    UsbLocation location = location_given_ ? location_ : _extract_usb_info(config.port);
    const std::uint32_t read_ms = timeout_in_milliseconds(config.timeout);
    const std::uint32_t write_ms = timeout_in_milliseconds(config.write_timeout);
    location_ = std::move(location);
    timeout_ms_ = read_ms;
    write_timeout_ms_ = write_ms;
}

void UsbIo::open() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || dev_ != nullptr) {
            throw DeviceIoBaseError(std::string(closed_ ? kChannelClosedText : "device is already open"));
        }
    }
    auto holder = std::make_unique<ContextHolder>(ContextHolder{libusb::make_context<DeviceIoBaseError>()});

    libusb::HandlePtr handle;
    for (libusb_device* device : libusb::DeviceList::of<DeviceIoBaseError>(holder->context.get())) {
        if (libusb::location_of(device) == location_) {
            libusb_device_handle* raw = nullptr;
            const int result = libusb_open(device, &raw);
            if (result != LIBUSB_SUCCESS) {
                throw DeviceIoBaseError(libusb::open_error_text(result, location_.port_name()));
            }
            handle.reset(raw);
            break;
        }
    }
    if (!handle) {
        throw DeviceIoBaseError("device not found");
    }

    libusb_config_descriptor* raw_config = nullptr;
    const int config_result =
        libusb_get_active_config_descriptor(libusb_get_device(handle.get()), &raw_config);
    if (config_result != LIBUSB_SUCCESS) {
        throw DeviceIoBaseError(libusb::error_text(config_result));
    }
    const libusb::ConfigPtr config(raw_config);
    if (config->bNumInterfaces < 1 || config->interface[0].num_altsetting < 1) {
        throw DeviceIoBaseError("cannot get write endpoint");
    }
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    const std::uint8_t out = first_endpoint(setting, LIBUSB_ENDPOINT_OUT);
    if (out == 0) {
        throw DeviceIoBaseError("cannot get write endpoint");
    }
    const std::uint8_t in = first_endpoint(setting, LIBUSB_ENDPOINT_IN);
    if (in == 0) {
        throw DeviceIoBaseError("cannot get read endpoint");
    }

    take_interface_from_kernel(handle.get(), setting.bInterfaceNumber);
    const int claim_result = libusb_claim_interface(handle.get(), setting.bInterfaceNumber);
    if (claim_result != LIBUSB_SUCCESS) {
        throw DeviceIoBaseError(libusb::error_text(claim_result));
    }

    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        libusb_release_interface(handle.get(), setting.bInterfaceNumber);
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    ep_write_ = out;
    ep_read_ = in;
    context_ = std::move(holder);
    dev_ = handle.release();
    claimed_interface_ = setting.bInterfaceNumber;
}

Bytes UsbIo::read(std::size_t read_len) {
    Bytes received(read_len);
    received.resize(transfer(ep_read_, received.data(), read_len, timeout_ms_));
    return received;
}

void UsbIo::write(const Bytes& data) {
    // libusb does not write through the buffer of an OUT transfer, but its signature wants it mutable.
    Bytes outgoing(data);
    transfer(ep_write_, outgoing.data(), outgoing.size(), write_timeout_ms_);
}

std::size_t UsbIo::transfer(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t timeout_ms) {
    if (length > static_cast<std::size_t>(INT_MAX)) {
        throw DeviceIoBaseError("transfer of " + std::to_string(length) + " bytes is too large");
    }
    const std::unique_ptr<libusb_transfer, TransferDeleter> transfer(libusb_alloc_transfer(0));
    if (!transfer) {
        throw DeviceIoBaseError(libusb::error_text(LIBUSB_ERROR_NO_MEM));
    }
    int completed = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || dev_ == nullptr) {
            throw DeviceIoBaseError(std::string(kChannelClosedText));
        }
        libusb_fill_bulk_transfer(transfer.get(), dev_, endpoint, buffer, static_cast<int>(length),
                                  on_transfer_done, &completed, timeout_ms);
        const int submitted = libusb_submit_transfer(transfer.get());
        if (submitted != LIBUSB_SUCCESS) {
            throw DeviceIoBaseError(libusb::error_text(submitted));
        }
        pending_ = transfer.get();
    }

    // The transfer always completes, be it done, timed out, failed or cancelled; until then it owns the
    // device and its buffer, so the loop runs to the end whatever the event handling reports. Should event
    // handling itself fail, the transfer is cancelled and the loop goes on at a gentle pace.
    bool event_handling_failed = false;
    while (completed == 0) {
        const int result = libusb_handle_events_completed(context_->context.get(), &completed);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_INTERRUPTED && completed == 0) {
            if (!event_handling_failed) {
                libusb_cancel_transfer(transfer.get());
            }
            event_handling_failed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool closed_meanwhile = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pending_ = nullptr;
        closed_meanwhile = closed_;
        if (closed_meanwhile) {
            release_locked();
        }
    }
    transfer_done_.notify_all();

    if (closed_meanwhile) {
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    if (event_handling_failed) {
        throw DeviceIoBaseError("USB event handling failed");
    }
    const int error = status_to_error(transfer->status);
    if (error == LIBUSB_ERROR_TIMEOUT) {
        throw DeviceIoTimeoutError(libusb::error_text(error));
    }
    if (error != LIBUSB_SUCCESS) {
        throw DeviceIoBaseError(libusb::error_text(error));
    }
    return static_cast<std::size_t>(transfer->actual_length);
}

void UsbIo::close() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (pending_ != nullptr) {
        libusb_cancel_transfer(pending_);
        // The transfer's thread releases the device itself if it does not come back in time.
        if (!transfer_done_.wait_for(lock, kCancelWait, [this] { return pending_ == nullptr; })) {
            return;
        }
    }
    release_locked();
}

void UsbIo::interrupt() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (pending_ != nullptr) {
        libusb_cancel_transfer(pending_);
    }
}

void UsbIo::release_locked() noexcept {
    if (pending_ != nullptr || dev_ == nullptr) {
        return;
    }
    if (claimed_interface_ >= 0) {
        libusb_release_interface(dev_, claimed_interface_);
        claimed_interface_ = -1;
    }
    libusb_close(dev_);
    dev_ = nullptr;
}

}  // namespace kuv
