/*
 * Moves bytes over a tty's non-blocking descriptor, trying each read or write first and waiting in
 * poll() only when the device has nothing to give or no room. read() and write() make the calling
 * thread the owner and work against a fixed deadline; device errors go through fail(), which
 * closes the device and throws. close() raises close_requested_ and, from a thread that is not the
 * owner, signals wake_fd_, which the waits watch too. Neither is reset, so a closed channel cannot
 * be opened again.
 */
#include "device/tty_io_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kuv {
namespace {

std::chrono::milliseconds as_duration(double seconds) {
    return std::chrono::milliseconds(timeout_in_milliseconds(seconds));
}

std::string system_error_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Rates outside the list come out as B115200.
speed_t speed_of(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B115200;
    }
}

}  // namespace

// The counter is not read back to zero, so after one signal each later poll on it returns at once.
// If it cannot be created, open() refuses, since a close could not wake a wait.
TtyIo::TtyIo() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TtyIo::~TtyIo() {
    close_device();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

void TtyIo::configure(const DeviceIoConfig& config) {
    read_timeout_ = as_duration(config.timeout);
    write_timeout_ = as_duration(config.write_timeout);
    config_ = config;
}

void TtyIo::open() {
    if (close_requested_ || wake_fd_ < 0) {
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    // O_NONBLOCK also keeps the open from waiting for a carrier, and O_NOCTTY keeps the tty from
    // becoming the controlling terminal.
    const int fd = ::open(config_.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw DeviceIoBaseError(system_error_text("cannot open " + config_.port, errno));
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        // Saved first, because the close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw DeviceIoBaseError(system_error_text("cannot configure " + config_.port, error));
    }
    // Raw 8N1 bytes, no flow control. VMIN 1 with the descriptor non-blocking: a read with nothing to give
    // fails with EAGAIN (with VMIN 0 it would return 0, which is how a hung-up device reads), and the waits
    // are ours.
    ::cfmakeraw(&settings);
    // cfmakeraw sets 8 data bits and no parity but leaves these flags alone: CLOCAL ignores the
    // modem lines and CREAD lets input in. Clearing CRTSCTS and CSTOPB gives no hardware flow
    // control and one stop bit.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetspeed(&settings, speed_of(config_.baud));
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        const int error = errno;
        ::close(fd);
        throw DeviceIoBaseError(system_error_text("cannot configure " + config_.port, error));
    }
    {
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        owner_ = std::this_thread::get_id();
        fd_ = fd;
    }
    // A close that came while the device was opening wins.
    check_usable();
}

void TtyIo::check_usable() {
    if (fd_ < 0) {
        throw DeviceIoBaseError(std::string(kChannelClosedText));
    }
    if (close_requested_) {
        fail(std::string(kChannelClosedText));
    }
}

void TtyIo::fail(const std::string& message) {
    close_device();
    throw DeviceIoBaseError(message);
}

// The descriptor is taken out under the lock, so it is closed only once and a repeated call does
// nothing.
void TtyIo::close_device() noexcept {
    int fd = -1;
    {
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        fd = fd_;
        fd_ = -1;
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

void TtyIo::close() noexcept {
    // The flag must be up before the signal: a woken wait looks at the flag alone and would
    // otherwise go back to poll().
    close_requested_ = true;
    int own_fd = -1;
    {
        // Decided and done under one hold of the lock: a thread taking the channel over meanwhile must not
        // find its device closed under it.
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        if (fd_ >= 0 && owner_ == std::this_thread::get_id()) {
            own_fd = fd_;
            fd_ = -1;
        }
    }
    if (own_fd >= 0) {
        ::close(own_fd);
        return;
    }
    // The owner closes the device when its wait wakes; closing it here could hand its number to another file
    // under the owner's feet.
    const std::uint64_t one = 1;
    // The result needs no handling: were the counter full, the descriptor would be readable anyway
    // and the wait would still wake.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

// The time left is computed anew from the fixed deadline in each round, so interruptions by
// signals do not lengthen the wait.
bool TtyIo::wait_ready(short events, Clock::time_point deadline) {
    for (;;) {
        check_usable();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = ::poll(watched, 2, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(system_error_text("wait on " + config_.port, errno));
        }
        check_usable();
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0) {
            fail("device " + config_.port + " failed");
        }
        // A peer that hung up still lets the bytes it sent be read; a read then tells the end.
        if ((watched[0].revents & (events | POLLHUP)) != 0) {
            return true;
        }
    }
}

// Must come before the device is used: close() compares owner_ with its own thread to choose
// between closing directly and waking the owner.
void TtyIo::take_ownership() {
    {
        const std::lock_guard<std::mutex> lock(owner_mutex_);
        owner_ = std::this_thread::get_id();
    }
    check_usable();
}

void TtyIo::write(const Bytes& data) {
    take_ownership();
    const auto deadline = Clock::now() + write_timeout_;
    std::size_t done = 0;
    while (done < data.size()) {
        // The device may take only a part: if 600 of 1000 bytes are taken, the next round offers
        // the 400 from offset 600.
        const ssize_t put = ::write(fd_, data.data() + done, data.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        // EAGAIN means that the output buffer is full. EINTR takes the same way, and the wait
        // returns at once if there is room.
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            fail(system_error_text("write to " + config_.port, errno));
        }
        if (!wait_ready(POLLOUT, deadline)) {
            // Thrown without fail(), so the device stays open; part of the data may already have
            // gone out.
            throw DeviceIoTimeoutError("write timeout on " + config_.port + " after " +
                                       std::to_string(write_timeout_.count()) + " ms");
        }
    }
}

Bytes TtyIo::read_once(std::size_t read_len) {
    // Sized for the whole request and cut at the end: when 14 of 64 bytes have come by the
    // deadline, a vector of 14 is returned and nothing is thrown.
    Bytes received(read_len);
    std::size_t got = 0;
    const auto deadline = Clock::now() + read_timeout_;
    while (got < read_len) {
        const ssize_t n = ::read(fd_, received.data() + got, read_len - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file on a tty: the other end has gone.
            fail(n == 0 ? "device " + config_.port + " has gone"
                        : system_error_text("read from " + config_.port, errno));
        }
        if (!wait_ready(POLLIN, deadline)) {
            break;
        }
    }
    received.resize(got);
    return received;
}

bool TtyIo::input_waiting() {
    check_usable();
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
        fail(system_error_text("look at the input of " + config_.port, errno));
    }
    return waiting > 0;
}

// Sleeps in poll() on the wake-up descriptor alone, so arriving input does not shorten the pause,
// but a close ends it at once. After an early return by a signal the loop waits for the rest.
void TtyIo::pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    pollfd wake{wake_fd_, POLLIN, 0};
    for (auto left = duration; left.count() > 0;
         left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())) {
        check_usable();
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
    check_usable();
}

Bytes TtyIo::read(std::size_t read_len) {
    take_ownership();
    return gather_serial_response(
        read_len,
        {[this](std::size_t length) { return read_once(length); }, [this] { return input_waiting(); },
         [this](std::chrono::milliseconds duration) { pause(duration); }});
}

}  // namespace kuv
