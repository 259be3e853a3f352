/*
 * Plays the device side of fastboot over TCP on the loopback interface, in one background thread.
 * The constructor listens on a port that the kernel picks and starts serve(), which takes one
 * connection at a time, checks the greeting and hands each framed message to answer(). Commands
 * and downloaded bytes are kept under mutex_, so the test can read them while the thread runs.
 * Waiting for input goes through ready(), which watches stop_ and so lets the destructor end the
 * thread.
 */
#pragma once

// A small fastboot device on the fastboot TCP transport for the tool's tests: after the client's "FB01" and
// the device's "FB01", every message is an 8-byte big-endian length and its bytes. It answers getvar,
// download and flash, records the commands and the downloaded bytes, and refuses to flash
// `refused_partition`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kuv::test {

class FastbootTcpPeer {
  public:
    explicit FastbootTcpPeer(std::string refused_partition = {}) : refused_(std::move(refused_partition)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port stays 0, so bind picks a free one and getsockname then reports it; parallel
        // tests do not collide on a fixed number.
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses listener_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    FastbootTcpPeer(const FastbootTcpPeer&) = delete;
    FastbootTcpPeer& operator=(const FastbootTcpPeer&) = delete;
    // The join comes before the close, so the thread never polls a closed descriptor. It can take
    // about 20 ms, one poll interval, for an idle thread to notice stop_.
    ~FastbootTcpPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::string serial() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> commands() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    std::string downloaded() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return downloaded_;
    }

  private:
    // Waits until fd has something to read, in slices of 20 ms so that stop_ is noticed. False
    // means that the peer is stopping. A hangup also counts as ready; the recv that follows then
    // reports the end.
    bool ready(int fd) const {
        for (;;) {
            if (stop_) {
                return false;
            }
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) > 0) {
                return true;
            }
        }
    }

    // Loops because TCP may deliver fewer bytes than asked for. False means a stop, a closed
    // connection or an error, and out is then incomplete.
    bool read_exact(int fd, std::string& out, std::size_t size) {
        out.resize(size);
        std::size_t got = 0;
        while (got < size) {
            if (!ready(fd)) {
                return false;
            }
            const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_message(int fd, std::string& message) {
        std::string header;
        if (!read_exact(fd, header, 8)) {
            return false;
        }
        std::uint64_t length = 0;
        for (const char byte : header) {
            // Big-endian: the final bytes 01 02 give 1 * 256 + 2 = 258. The cast keeps bytes from
            // 0x80 up from being sign-extended.
            length = (length << 8) | static_cast<unsigned char>(byte);
        }
        return read_exact(fd, message, length);
    }

    static void send_message(int fd, const std::string& message) {
        std::string framed(8, '\0');
        std::uint64_t length = message.size();
        // Fills the header from its last byte: 258 puts 2 at index 7 and 1 at index 6.
        for (int i = 7; i >= 0; --i) {
            framed[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
            length >>= 8;
        }
        framed += message;
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    }

    void serve() {
        while (ready(listener_)) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            std::string hello;
            if (read_exact(connection, hello, 4) && hello == "FB01") {
                ::send(connection, "FB01", 4, MSG_NOSIGNAL);
                std::string command;
                while (read_message(connection, command)) {
                    answer(connection, command);
                }
            }
            ::close(connection);
        }
    }

    void answer(int fd, const std::string& command) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply goes out, so a client that has its answer finds the
            // command in commands().
            commands_.push_back(command);
        }
        if (command == "getvar:max-download-size") {
            send_message(fd, "OKAY0x08000000");
        } else if (command.rfind("getvar:", 0) == 0) {
            send_message(fd, "OKAYno");
        } else if (command.rfind("download:", 0) == 0) {
            // The size is hexadecimal: "download:00000400" announces 1024 bytes and is answered
            // with "DATA00000400".
            const std::size_t size = std::stoul(command.substr(9), nullptr, 16);
            char reply[16];
            std::snprintf(reply, sizeof reply, "DATA%08zx", size);
            send_message(fd, reply);
            std::string data;
            // The client may split the data over several messages. If the connection ends early,
            // downloaded_ keeps its former value.
            while (data.size() < size) {
                std::string chunk;
                if (!read_message(fd, chunk)) {
                    return;
                }
                data += chunk;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                downloaded_ = data;
            }
            send_message(fd, "OKAY");
        } else if (!refused_.empty() && command == "flash:" + refused_) {
            send_message(fd, "FAILpartition is locked");
        } else {
            send_message(fd, "OKAY");
        }
    }

    std::string refused_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string downloaded_;
    std::thread thread_;
};

}  // namespace kuv::test
