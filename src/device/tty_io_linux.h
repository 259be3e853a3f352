#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "device/device_io.h"

namespace kuv {

// The channel over a serial device on Linux (/dev/ttyUSB0, /dev/ttyACM0, a pseudo-terminal), on its file
// descriptor in raw mode. It answers exactly as SerialIo does (the same read pattern, time-outs and failures)
// with a fraction of the system calls per packet: a packet is written straight from the caller's buffer, and
// a wait is one poll on the device and on a wake-up descriptor that close() signals from any thread.
//
// The thread that opens the channel owns it until another thread reads or writes: the thread that last did
// either owns it from then on (a window's port is opened by the panel's port opener and used by its engine).
// A close from the owner closes the device; a close from any other thread wakes the owner's wait, which then
// closes the device and fails its call with DeviceIoBaseError.
class TtyIo : public DeviceIo {
  public:
    TtyIo();
    ~TtyIo() override;

    void configure(const DeviceIoConfig& config) override;
    void open() override;
    Bytes read(std::size_t read_len) override;
    void write(const Bytes& data) override;
    void close() noexcept override;

  private:
    using Clock = std::chrono::steady_clock;

    // Reads up to read_len bytes, waiting for all of them at most the read time-out.
    Bytes read_once(std::size_t read_len);
    // Whether bytes wait in the input buffer now.
    bool input_waiting();
    void pause(std::chrono::milliseconds duration);
    // Waits until the device is ready for `events` or the deadline passes; false on the deadline.
    bool wait_ready(short events, Clock::time_point deadline);
    // Makes the calling thread the owner, then check_usable().
    void take_ownership();
    void check_usable();
    [[noreturn]] void fail(const std::string& message);
    void close_device() noexcept;

    DeviceIoConfig config_;
    std::chrono::milliseconds read_timeout_{5000};
    std::chrono::milliseconds write_timeout_{30000};
    int fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> close_requested_{false};
    std::mutex owner_mutex_;
    std::thread::id owner_;  // guarded by owner_mutex_
};

}  // namespace kuv
