#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "device/device_io.h"

class QSerialPort;

namespace kuv {

// The channel over a serial port with QSerialPort: the Windows channel to COM ports (on Linux, TtyIo reaches
// a tty with fewer system calls per packet; this one works there too).
//
// The port object lives in the thread that opens it, which must be a QThread (Qt warns about its socket
// notifiers in other threads) and which alone may touch it: Qt's Windows back end completes reads through
// calls queued to the opening thread, so a port used by another thread never sees its answers. A close from
// another thread only raises a flag, and the owning thread, which waits in short slices, sees it within one
// slice, closes the port and fails the pending call with DeviceIoBaseError. Destroy the channel in its
// owning thread. Builds with KUV_CHECK_PORT_THREAD (the test builds) abort when open, read, write or the
// closing of the port come from another thread.
//
// read(read_len) follows the boot ROM's answer pattern: read up to read_len bytes, waiting at most the read
// time-out; then, while nothing has come at all or more bytes wait in the input buffer, pause 0.1 s and read
// again in the same way. A silent device therefore keeps the read waiting until the channel is closed, and a
// 14-byte NAK comes back only after one full read time-out.
class SerialIo : public DeviceIo {
  public:
    SerialIo();
    ~SerialIo() override;

    void configure(const DeviceIoConfig& config) override;
    void open() override;
    Bytes read(std::size_t read_len) override;
    void write(const Bytes& data) override;
    void close() noexcept override;

    // How often a blocked call looks at the close flag.
    static constexpr std::chrono::milliseconds kWaitSlice{50};

  private:
    using Clock = std::chrono::steady_clock;

    Bytes read_once(std::size_t read_len);
    bool input_waiting();
    void pause(std::chrono::milliseconds duration);
    // Throws DeviceIoBaseError (after closing in this thread) once a close has been asked for.
    void check_usable();
    // Throws DeviceIoBaseError when the port reports an error other than a time-out.
    void check_port_error();
    [[noreturn]] void fail(const std::string& message);
    void close_port() noexcept;
    bool in_owning_thread() const;
    // Checked builds: the calling thread is the one that opened the port (or nothing was opened yet).
    void check_thread(const char* call) const noexcept;

    DeviceIoConfig config_;
    std::chrono::milliseconds read_timeout_{5000};
    std::chrono::milliseconds write_timeout_{30000};
    std::unique_ptr<QSerialPort> serial_obj;

    std::atomic<bool> close_requested_{false};
    mutable std::mutex owner_mutex_;
    std::thread::id owner_;  // the thread that opened the port; guarded by owner_mutex_
};

}  // namespace kuv
