#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/kuv_packet.h"
#include "device/port_address.h"

namespace kuv {

// A transfer on the device channel did not complete within its time-out. It is an input/output failure:
// a handler of kuv::IoError takes it too.
class DeviceIoTimeoutError : public IoError {
  public:
    using IoError::IoError;
};

// Any other failure of the device channel: the device cannot be opened, it has gone, the channel was closed
// under a pending transfer. It deliberately stands outside kuv::Error: a handler of kuv::Error (or of
// kuv::IoError) does not take it, only one that names it or one that takes every std::exception. The session
// thus cannot mistake a dead channel for an ordinary, retryable failure.
class DeviceIoBaseError : public std::exception {
  public:
    explicit DeviceIoBaseError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// How the console opens its channel.
struct DeviceIoConfig {
    // Windows: "COM" and a number. Linux: "/usb/<bus>-<port path>" (e.g. /usb/1-4, /usb/1-2.4 behind a hub),
    // or a serial device "/dev/...".
    std::string port;
    // Line speed in bit/s (serial ports only).
    int baud = 115200;
    // Read time-out in seconds.
    double timeout = 5;
    // Write time-out in seconds.
    double write_timeout = 30;
};

// The console's byte pipe to a force-load device. The owning thread calls configure, open, then write/read
// pairs; close may come from any thread at any moment and makes a blocked read or write end promptly with
// DeviceIoBaseError. A closed channel stays closed: it is never opened again.
class DeviceIo {
  public:
    virtual ~DeviceIo() = default;
    DeviceIo() = default;
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    // Takes the settings; does not touch the device. Throws kuv::NumberFormatError for a malformed USB port
    // name and kuv::RangeError for a time-out that is not a positive number of seconds.
    virtual void configure(const DeviceIoConfig& config) = 0;
    // Throws DeviceIoBaseError.
    virtual void open() = 0;
    // The bytes of one response; read_len is the length expected. Throws DeviceIoTimeoutError or
    // DeviceIoBaseError.
    virtual Bytes read(std::size_t read_len) = 0;
    // Sends all bytes of one packet. Throws DeviceIoTimeoutError or DeviceIoBaseError.
    virtual void write(const Bytes& data) = 0;
    // Releases the device. Never fails; closing a channel that is not open does nothing.
    virtual void close() noexcept = 0;
    // From any thread: makes a blocked read or write end promptly and every later one fail, without waiting
    // for the device; the owning thread's close() releases it. Never fails. The same as close() unless a
    // channel's close would wait.
    virtual void interrupt() noexcept { close(); }
};

class DeviceIoFactory {
  public:
    // A new, unconfigured and closed channel for this platform: a serial channel on Windows, a USB channel
    // elsewhere.
    static std::unique_ptr<DeviceIo> get_platform_device_io();
    // The channel that reaches a force-load port: as above, except that on Linux a tty path gets a serial
    // channel.
    static std::unique_ptr<DeviceIo> get_platform_device_io(const PortAddress& address);
};

// The text every operation on a closed channel fails with.
inline constexpr std::string_view kChannelClosedText = "device channel is closed";

// The pause between two reads of one response on a serial line.
inline constexpr std::chrono::milliseconds kSerialReadPause{100};

// The steps of a serial channel that gather_serial_response runs; each throws what the channel throws.
struct SerialReadSteps {
    // Up to read_len bytes, waiting for all of them at most the read time-out.
    std::function<Bytes(std::size_t read_len)> read_once;
    // Whether more input is waiting now.
    std::function<bool()> input_waiting;
    // Waits the given time, cut short by a close.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The bytes of one response on a serial line: a first read; then, while nothing has come or more input is
// waiting, a pause of kSerialReadPause and a further read; the pieces joined in order.
Bytes gather_serial_response(std::size_t read_len, const SerialReadSteps& steps);

// A time-out in seconds as whole milliseconds, rounded up (5 s gives 5000, 0.0005 s gives 1). Throws
// kuv::RangeError unless the value is positive and at most about 49 days.
std::uint32_t timeout_in_milliseconds(double seconds);

}  // namespace kuv
