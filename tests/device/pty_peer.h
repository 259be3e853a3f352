#pragma once

// The device's end of a pseudo-terminal: the channel under test opens the slave path, the test reads and
// writes the master side as the device would.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kuv::test {

class PtyPeer {
  public:
    PtyPeer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            throw std::runtime_error("cannot name the pseudo-terminal");
        }
        slave_path_ = name;
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;
    ~PtyPeer() { unplug(); }

    const std::string& slave_path() const { return slave_path_; }

    void send(const std::vector<std::uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t written = ::write(master_, bytes.data() + sent, bytes.size() - sent);
            if (written <= 0) {
                throw std::runtime_error("pty write failed");
            }
            sent += static_cast<std::size_t>(written);
        }
    }

    // Up to `count` bytes, waiting at most `timeout` for them all.
    std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds timeout) {
        std::vector<std::uint8_t> received;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{master_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buffer[65536];
            const ssize_t got = ::read(master_, buffer, std::min(sizeof buffer, count - received.size()));
            if (got <= 0) {
                break;
            }
            received.insert(received.end(), buffer, buffer + got);
        }
        return received;
    }

    // The device vanishes: the slave side reads end of file or an error from now on.
    void unplug() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    std::string slave_path_;
};

}  // namespace kuv::test
