/*
 * Plays a bootloader on a loopback TCP port: serve() polls for a client and hands it to a Session,
 * which does the handshake and then reads, carries out and answers one command at a time. A reboot
 * command or a stop request ends serve() with an Outcome, while a client that hangs up or breaks
 * the framing ends just its Session, and the next client is awaited. Downloaded bytes live in the
 * device rather than in the Session, so a flash may come over a later connection than its
 * download. The sockets are non-blocking; waiting is done in poll() together with the stop event's
 * descriptor.
 */
#include "sim/fastboot_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "core/errors.h"

namespace kuv::sim {
namespace {

// A command is at most 64 bytes on every fastboot device; a few KiB leave room for long getvar names.
constexpr std::uint64_t kMaxCommandSize = 4096;
constexpr std::size_t kHeaderSize = 8;

// The client hung up or stop was requested: the session ends.
class SessionEnded : public std::exception {};

// A text shorter than the prefix gives false instead of throwing, because compare() clamps the
// length: "get" against "getvar:" simply differs.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The text must already be known to start with the prefix; only the prefix's length is used here,
// and substr() throws when the text is shorter than that.
std::string after(const std::string& text, const std::string& prefix) {
    return text.substr(prefix.size());
}

// Lower-case hex without padding, so 268435456 becomes "0x10000000".
std::string hex_size(std::uint64_t size) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(size));
    return text.data();
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The order matters: port_ is read back from the socket that was just bound, which is how a
// request for port 0 ends up with the number the system chose.
FastbootPort::FastbootPort(std::uint16_t port)
    : socket_(bind_loopback(port)), port_(bound_port(socket_.get())) {}

UniqueFd FastbootPort::bind_loopback(std::uint16_t port) {
    // Non-blocking, so that accept4() in serve() cannot hang when a client disappears between
    // poll() and the accept.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        throw IoError(std::string("cannot create a TCP socket: ") + std::strerror(errno));
    }
    // listen() may bind the same port again right after close(), while old connections still
    // linger in TIME_WAIT; without this option that bind could fail.
    const int yes = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw IoError("cannot bind the fastboot port 127.0.0.1:" + std::to_string(port) + ": " +
                      std::strerror(errno));
    }
    return socket;
}

std::uint16_t FastbootPort::bound_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string FastbootPort::serial() const {
    return "tcp:127.0.0.1:" + std::to_string(port_);
}

void FastbootPort::listen() {
    // After close() the socket is gone, but port_ still holds the number, so the device comes back
    // under the same serial.
    if (!socket_.valid()) {
        socket_ = bind_loopback(port_);
    }
    if (::listen(socket_.get(), 4) != 0) {
        throw IoError("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno));
    }
}

void FastbootPort::close() {
    socket_.reset();
}

// One client connection: the handshake, then command after command.
class FastbootDevice::Session {
  public:
    // Takes ownership of the client's descriptor, so the connection closes when the Session is
    // destroyed. The device and the stop event are held by reference and must outlive it.
    Session(FastbootDevice& device, UniqueFd client, const OneShotEvent& stop)
        : device_(device), client_(std::move(client)), stop_(stop) {}

    // Returns an outcome when serve() has to end, and nothing when only this client is finished.
    // The helpers below signal a lost client, broken framing or a stop by throwing SessionEnded,
    // which is caught here and nowhere else.
    std::optional<Outcome> run() {
        try {
            handshake();
            while (true) {
                const std::string command = read_command();
                if (auto outcome = handle(command)) {
                    return outcome;
                }
            }
        } catch (const SessionEnded&) {
            // The exception does not say why the session ended, so the stop event decides: if it
            // is set the device stops, otherwise serve() goes on to the next client.
            return stop_.is_set() ? std::optional<Outcome>(Outcome::Stopped) : std::nullopt;
        }
    }

  private:
    // Blocks until the client's socket has something to report or stop is set. Error and hang-up
    // flags count as well, since poll() reports them unasked; the caller's next recv() or send()
    // then finds out what happened.
    void wait_for(short events) {
        std::array<pollfd, 2> watched{{{client_.get(), events, 0}, {stop_.fd(), POLLIN, 0}}};
        while (true) {
            if (stop_.is_set()) {
                throw SessionEnded();
            }
            // The timeout is infinite, so the stop descriptor in the second slot is what wakes
            // this call for a stop. An interrupted poll() returns -1 and just goes round again,
            // past the stop check.
            if (::poll(watched.data(), watched.size(), -1) > 0 && watched[0].revents != 0) {
                return;
            }
        }
    }

    // Tries recv() first and waits only when there is nothing to read. TCP may deliver a message
    // in pieces, so the pointer and the remaining size advance until the whole amount is there; a
    // size of 0 returns at once.
    void read_exact(std::uint8_t* into, std::size_t size) {
        while (size > 0) {
            const ssize_t got = ::recv(client_.get(), into, size, 0);
            if (got > 0) {
                into += got;
                size -= static_cast<std::size_t>(got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                throw SessionEnded();
            } else {
                wait_for(POLLIN);
            }
        }
    }

    void write_all(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise
            // SIGPIPE and by default kill the whole process; with it the call fails and the
            // session ends.
            const ssize_t put = ::send(client_.get(), data, size, MSG_NOSIGNAL);
            if (put > 0) {
                data += put;
                size -= static_cast<std::size_t>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                throw SessionEnded();
            } else {
                wait_for(POLLOUT);
            }
        }
    }

    std::uint64_t read_length() {
        std::array<std::uint8_t, kHeaderSize> header{};
        read_exact(header.data(), header.size());
        std::uint64_t length = 0;
        for (const auto byte : header) {
            // The most significant byte comes first: a header ending in 01 2C gives (1 << 8) |
            // 0x2C = 300.
            length = (length << 8) | byte;
        }
        return length;
    }

    // Only the letters "FB" are checked; the two version bytes after them may be anything, and the
    // reply is "FB01" in each case.
    void handshake() {
        std::array<std::uint8_t, 4> hello{};
        read_exact(hello.data(), hello.size());
        if (hello[0] != 'F' || hello[1] != 'B') {
            device_.recorder_.fastboot_command({{QStringLiteral("event"), QStringLiteral("bad handshake")}});
            throw SessionEnded();
        }
        static constexpr std::array<std::uint8_t, 4> kReply{'F', 'B', '0', '1'};
        write_all(kReply.data(), kReply.size());
    }

    std::string read_command() {
        const std::uint64_t length = read_length();
        // Checked before the string is allocated, since the length comes from the client. Exactly
        // 4096 bytes still pass. The session ends on a longer one because its unread bytes would
        // otherwise be taken for the next header.
        if (length > kMaxCommandSize) {
            device_.recorder_.fastboot_command({{QStringLiteral("event"), QStringLiteral("command too long")},
                                                {QStringLiteral("length"), static_cast<double>(length)}});
            throw SessionEnded();
        }
        std::string command(length, '\0');
        read_exact(reinterpret_cast<std::uint8_t*>(command.data()), command.size());
        return command;
    }

    void reply(const std::string& message) {
        std::array<std::uint8_t, kHeaderSize> header{};
        for (std::size_t i = 0; i < kHeaderSize; ++i) {
            // Fills the header from its last byte backwards, which makes it big-endian: a size of
            // 300 puts 0x2C in byte 7 and 0x01 in byte 6.
            header[kHeaderSize - 1 - i] = static_cast<std::uint8_t>((message.size() >> (8 * i)) & 0xFFU);
        }
        write_all(header.data(), header.size());
        write_all(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    }

    // The reply, logged with its command.
    void answer(const std::string& command, const std::string& message, QJsonObject details = {}) {
        // The record is written before the reply goes out, so the command is logged even if
        // sending fails and ends the session.
        details.insert(QStringLiteral("command"), q(command));
        details.insert(QStringLiteral("answer"), q(message));
        device_.recorder_.fastboot_command(details);
        reply(message);
    }

    // A scripted name matches the whole command or the part before a colon: "flash" fails
    // "flash:boot" but not "flashing unlock", and "reboot" fails "reboot:bootloader" but not
    // "reboot-bootloader".
    bool scripted_failure(const std::string& command) const {
        if (!device_.behaviour_.fails_on(device_.device_index_, device_.board_)) {
            return false;
        }
        for (const auto& failing : device_.behaviour_.fail_commands) {
            if (command == failing || starts_with(command, failing + ":")) {
                return true;
            }
        }
        return false;
    }

    std::optional<std::string> variable(const std::string& name) const {
        const auto& behaviour = device_.behaviour_;
        // The scenario's variables are looked up first, so they can override the built-in values
        // and also the fixed answers for the prefixes below.
        if (const auto found = behaviour.vars.find(name); found != behaviour.vars.end()) {
            return found->second;
        }
        if (starts_with(name, "has-slot:") || starts_with(name, "is-logical:")) {
            return "no";
        }
        if (starts_with(name, "partition-type:")) {
            return "raw";
        }
        const std::map<std::string, std::string> built_in = {
            {"version", "0.4"},     {"version-bootloader", "kuvsim-1.0"},
            {"product", "kuvsim"},  {"serialno", "KUVSIM" + std::to_string(device_.device_index_)},
            {"secure", "no"},       {"unlocked", "yes"},
            {"is-userspace", "no"}, {"max-download-size", hex_size(behaviour.max_download_size)},
        };
        if (const auto found = built_in.find(name); found != built_in.end()) {
            return found->second;
        }
        return std::nullopt;
    }

    void download(const std::string& command) {
        const std::string size_text = after(command, "download:");
        char* end = nullptr;
        const unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
        // strtoull() stops at the first character that is not hex, so anything left after the
        // number makes the size invalid. An empty text needs its own test, because there the end
        // pointer also sits on the terminator.
        if (size_text.empty() || *end != '\0') {
            answer(command, "FAILbad download size");
            return;
        }
        // Must come before the buffer is allocated and before DATA is sent, as DATA tells the
        // client to start sending.
        if (size > device_.behaviour_.max_download_size) {
            answer(command, "FAILdata too large");
            return;
        }
        std::array<char, 16> data_reply{};
        std::snprintf(data_reply.data(), data_reply.size(), "DATA%08llx", size);
        // Sent with reply() rather than answer(), so a completed download appears in the log once,
        // with its final OKAY. A size of 0x1000 is announced as "DATA00001000".
        reply(data_reply.data());
        // The data comes as messages of their own, as many as the client likes.
        Bytes& data = device_.download_;
        // The earlier download is replaced here, before any new data has arrived. With a size of 0
        // the loop below does not run and OKAY follows at once.
        data.assign(static_cast<std::size_t>(size), 0);
        std::size_t received = 0;
        while (received < data.size()) {
            const std::uint64_t length = read_length();
            // Compares with the room that is left instead of adding to received, so a huge length
            // cannot overflow the sum. The surplus bytes stay unread, which is why the session
            // cannot continue.
            if (length > data.size() - received) {
                answer(command, "FAILmore data than announced");
                throw SessionEnded();
            }
            read_exact(data.data() + received, static_cast<std::size_t>(length));
            received += static_cast<std::size_t>(length);
        }
        answer(command, "OKAY", {{QStringLiteral("size"), static_cast<double>(size)}});
    }

    void flash(const std::string& command) {
        const std::string partition = after(command, "flash:");
        const auto& failing = device_.behaviour_.fail_partitions;
        // A scripted failure leaves before anything is written or recorded, so the partition's
        // file stays as it was.
        if (device_.behaviour_.fails_on(device_.device_index_, device_.board_) &&
            std::find(failing.begin(), failing.end(), partition) != failing.end()) {
            answer(command, "FAILflashing " + partition + " failed (scripted)");
            return;
        }
        const auto path = device_.recorder_.partition_path(partition);
        // Writes whatever the last download left; the buffer is not cleared, so one download can
        // be flashed to several partitions.
        ImageFile(path).write(device_.download_.data(), device_.download_.size());
        device_.recorder_.record_partition(partition, device_.download_.size());
        answer(command, "OKAY",
               {{QStringLiteral("file"), q("fastboot/" + path.filename().string())},
                {QStringLiteral("size"), static_cast<double>(device_.download_.size())}});
    }

    std::optional<Outcome> handle(const std::string& command) {
        // Tested before the dispatch, so a scripted failure has no side effects: a failing
        // "download" never asks for data, and a failing "reboot" keeps the session going.
        if (scripted_failure(command)) {
            answer(command, "FAILcommand failed (scripted)");
            return std::nullopt;
        }
        if (command == "getvar:all") {
            for (const char* name : {"version", "version-bootloader", "product", "serialno", "secure",
                                     "unlocked", "max-download-size"}) {
                // One INFO message per variable, not logged; the OKAY that follows ends the list
                // for the client and makes the one log entry.
                reply("INFO" + std::string(name) + ":" + variable(name).value_or(""));
            }
            answer(command, "OKAY");
        } else if (starts_with(command, "getvar:")) {
            const auto value = variable(after(command, "getvar:"));
            answer(command, value ? "OKAY" + *value : "FAILunknown variable");
        } else if (starts_with(command, "download:")) {
            download(command);
        } else if (starts_with(command, "flash:")) {
            flash(command);
        } else if (starts_with(command, "erase:") || starts_with(command, "set_active:") ||
                   starts_with(command, "oem ") || starts_with(command, "flashing ")) {
            answer(command, "OKAY");
        } else if (command == "reboot" || command == "continue" || command == "boot") {
            answer(command, "OKAY");
            // The answer has been sent by now, so the client gets its OKAY before serve() returns
            // and the connection closes.
            return Outcome::Rebooted;
        } else if (command == "reboot-bootloader" || command == "reboot:bootloader") {
            answer(command, "OKAY");
            return Outcome::RebootedBootloader;
        } else {
            answer(command, "FAILunknown command");
        }
        return std::nullopt;
    }

    FastbootDevice& device_;
    UniqueFd client_;
    const OneShotEvent& stop_;
};

FastbootDevice::FastbootDevice(int device_index, const FastbootBehaviour& behaviour, DeviceRecorder& recorder,
                               int board)
    : device_index_(device_index), board_(board), behaviour_(behaviour), recorder_(recorder) {}

FastbootDevice::Outcome FastbootDevice::serve(FastbootPort& port, const OneShotEvent& stop) {
    recorder_.event(QStringLiteral("fastboot up"), {{QStringLiteral("serial"), q(port.serial())}});
    while (!stop.is_set()) {
        std::array<pollfd, 2> watched{{{port.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}}};
        // A poll() timeout of -1 waits forever, which is how a value of 0 turns the feature off.
        // The full time starts again with each pass, including the one after a client has left.
        const int timeout = pulled_after_.count() > 0 ? static_cast<int>(pulled_after_.count()) : -1;
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready == 0 && timeout > 0) {
            recorder_.event(QStringLiteral("pulled"));
            return Outcome::Pulled;
        }
        // Covers an interrupted poll() and a wake-up by the stop event alone; the loop condition
        // then sees the stop.
        if (ready < 0 || watched[0].revents == 0) {
            continue;
        }
        // The flags are given again because on Linux an accepted socket does not inherit them from
        // the listening one, and the Session's reads and writes rely on a non-blocking socket.
        UniqueFd client(::accept4(port.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            continue;
        }
        Session session(*this, std::move(client), stop);
        if (const auto outcome = session.run()) {
            if (*outcome != Outcome::Stopped && *outcome != Outcome::Pulled) {
                recorder_.event(
                    QStringLiteral("fastboot reboot"),
                    {{QStringLiteral("to"), *outcome == Outcome::Rebooted ? QStringLiteral("system")
                                                                          : QStringLiteral("bootloader")}});
            }
            return *outcome;
        }
    }
    return Outcome::Stopped;
}

}  // namespace kuv::sim
