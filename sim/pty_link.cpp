#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/errors.h"

namespace kuv::sim {
namespace {

// One read takes what the pty holds; the line discipline hands over at most a few KiB at a time anyway.
constexpr std::size_t kReadChunk = 64 * 1024;

// Closing the master throws away what the host has not read yet. A USB device's last answer is taken by the
// host before the device drops off the bus, so unplug gives the host this long to read what is still queued.
constexpr std::chrono::milliseconds kHostReadWait{1000};
constexpr std::chrono::milliseconds kEmptyLongEnough{20};

// How long send waits for a host that does not read, in slices of kSendSlice milliseconds.
constexpr std::chrono::milliseconds kSendWait{2000};
constexpr int kSendSlice = 100;

[[noreturn]] void throw_os_error(const std::string& what) {
    throw IoError(what + ": " + std::strerror(errno));
}

void make_raw(int fd, const std::string& path) {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        throw_os_error("cannot read the settings of " + path);
    }
    // No echo, no line editing, no signals, no CR/LF translation, no XON/XOFF, 8 data bits: every byte the
    // host writes reaches the device unchanged and vice versa.
    ::cfmakeraw(&settings);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        throw_os_error("cannot put " + path + " in raw mode");
    }
}

void point_symlink_at(const std::filesystem::path& link, const std::string& target) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(link, error);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_symlink(status)) {
            throw IoError("cannot create the symlink " + link.string() +
                          ": a file that is not a symlink is there");
        }
        std::filesystem::remove(link, error);
    }
    std::filesystem::create_symlink(target, link, error);
    if (error) {
        throw IoError("cannot create the symlink " + link.string() + ": " + error.message());
    }
}

// Removes the symlink only while it still points at our slave: another run may have taken the name over.
void remove_own_symlink(const std::filesystem::path& link, const std::string& target) {
    std::error_code error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)) &&
        std::filesystem::read_symlink(link, error) == target) {
        std::filesystem::remove(link, error);
    }
}

}  // namespace

PtyLink::PtyLink(std::optional<std::filesystem::path> symlink_path) : symlink_path_(std::move(symlink_path)) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master_.valid()) {
        throw_os_error("cannot open a pseudo-terminal");
    }
    std::array<char, 128> name{};
    if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
        ::ptsname_r(master_.get(), name.data(), name.size()) != 0) {
        throw_os_error("cannot unlock the pseudo-terminal");
    }
    slave_path_ = name.data();
    slave_.reset(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!slave_.valid()) {
        throw_os_error("cannot open " + slave_path_);
    }
    make_raw(slave_.get(), slave_path_);
    if (symlink_path_) {
        point_symlink_at(*symlink_path_, slave_path_);
    }
}

PtyLink::~PtyLink() {
    unplug();
}

std::string PtyLink::host_path() const {
    return symlink_path_ ? symlink_path_->string() : slave_path_;
}

void PtyLink::throw_if_unplugged() const {
    if (unplugged_.is_set() || !master_.valid()) {
        throw LinkClosed();
    }
}

std::optional<Bytes> PtyLink::receive(std::chrono::milliseconds timeout) {
    std::shared_lock lock(fd_mutex_);
    throw_if_unplugged();
    std::array<pollfd, 2> watched{{{master_.get(), POLLIN, 0}, {unplugged_.fd(), POLLIN, 0}}};
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
    throw_if_unplugged();
    if (ready <= 0 || watched[0].revents == 0) {
        return std::nullopt;
    }
    receive_buffer_.resize(kReadChunk);
    const ssize_t got = ::read(master_.get(), receive_buffer_.data(), receive_buffer_.size());
    if (got > 0) {
        return Bytes(receive_buffer_.begin(), receive_buffer_.begin() + got);
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return std::nullopt;
    }
    // EIO: the pty pair is gone.
    throw LinkClosed();
}

void PtyLink::send(const Bytes& bytes) {
    std::shared_lock lock(fd_mutex_);
    const auto give_up = std::chrono::steady_clock::now() + kSendWait;
    std::size_t done = 0;
    while (done < bytes.size()) {
        throw_if_unplugged();
        const ssize_t put = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            throw LinkClosed();
        }
        // The host is not reading and the pty's buffer is full: wait until it drains or the link goes. A host
        // that reads nothing for this long loses the rest, as with an overflowing serial adapter; the device
        // goes on (and a stop request is seen again).
        if (std::chrono::steady_clock::now() >= give_up) {
            return;
        }
        std::array<pollfd, 2> watched{{{master_.get(), POLLOUT, 0}, {unplugged_.fd(), POLLIN, 0}}};
        ::poll(watched.data(), watched.size(), kSendSlice);
    }
}

void PtyLink::wait_until_host_has_read() {
    std::shared_lock lock(fd_mutex_);
    if (!slave_.valid()) {
        return;
    }
    // Bytes written to the master reach the slave's queue a moment later (the kernel moves them in a worker),
    // so an empty queue counts only once it has stayed empty for a while.
    const auto deadline = std::chrono::steady_clock::now() + kHostReadWait;
    auto empty_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        int waiting = 0;
        if (::ioctl(slave_.get(), FIONREAD, &waiting) != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (waiting > 0) {
            empty_since = now;
        } else if (now - empty_since >= kEmptyLongEnough) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PtyLink::unplug() {
    unplugged_.set();
    wait_until_host_has_read();
    std::unique_lock lock(fd_mutex_);
    if (!master_.valid()) {
        return;
    }
    if (symlink_path_) {
        remove_own_symlink(*symlink_path_, slave_path_);
    }
    slave_.reset();
    master_.reset();
}

}  // namespace kuv::sim
