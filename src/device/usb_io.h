#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/device_io.h"
#include "device/port_names.h"

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

namespace kuv {

// The channel over the boot ROM's USB bulk endpoints with libusb (Linux).
//
// The device is found by bus and whole port path, whatever its ids. open takes interface 0, alternate
// setting 0 of the active configuration, its first OUT and first IN endpoint, lets libusb detach a kernel
// driver that holds the interface for the session (a generic USB serial driver often grabs the boot ROM) and
// claims the interface. read and write are one bulk transfer each, with the time-out in whole milliseconds
// rounded up.
//
// A close from another thread cancels the pending transfer, which then fails with DeviceIoBaseError, and
// releases the device only once no transfer runs on it any more; if the transfer does not end within a
// bound, the thread that ran it releases the device when it returns.
class UsbIo : public DeviceIo {
  public:
    // A channel that reads its device's location out of the port name given to configure.
    UsbIo();
    // A channel for the device at `location`: configure then takes only the time-outs.
    explicit UsbIo(UsbLocation location);
    ~UsbIo() override;

    void configure(const DeviceIoConfig& config) override;
    void open() override;
    Bytes read(std::size_t read_len) override;
    void write(const Bytes& data) override;
    void close() noexcept override;
    // Cancels a pending transfer and returns at once: the transfer's thread sees it end.
    void interrupt() noexcept override;

    // Given at construction or read by configure out of the port name; 0 and empty until then.
    int bus() const { return location_.bus; }
    const std::vector<int>& port_path() const { return location_.port_path; }
    std::uint32_t timeout_ms() const { return timeout_ms_; }
    std::uint32_t write_timeout_ms() const { return write_timeout_ms_; }
    std::uint8_t ep_write() const { return ep_write_; }
    std::uint8_t ep_read() const { return ep_read_; }

  private:
    // Runs one bulk transfer to completion on the calling thread; returns the bytes moved.
    std::size_t transfer(std::uint8_t endpoint, std::uint8_t* buffer, std::size_t length,
                         std::uint32_t timeout_ms);
    void release_locked() noexcept;

    UsbLocation location_;
    bool location_given_ = false;
    std::uint32_t timeout_ms_ = 0;
    std::uint32_t write_timeout_ms_ = 0;
    std::uint8_t ep_write_ = 0;
    std::uint8_t ep_read_ = 0;

    struct ContextHolder;
    std::unique_ptr<ContextHolder> context_;

    std::mutex mutex_;
    std::condition_variable transfer_done_;
    libusb_device_handle* dev_ = nullptr;  // guarded by mutex_
    libusb_transfer* pending_ = nullptr;   // guarded by mutex_
    bool closed_ = false;                  // guarded by mutex_
    int claimed_interface_ = -1;           // guarded by mutex_
};

}  // namespace kuv
