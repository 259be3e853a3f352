#pragma once
// Host-side helpers for the simulator's tests: a temporary folder, the host's end of a simulated port, an
// image transfer written with the project's packet code, and readers of the simulator's output files.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/kuv_packet.h"
#include "support/temp_folder.h"

namespace kuv::sim::testing {

using namespace std::chrono_literals;

using TempDir = kuv::test::TempFolder;

struct ToolRun {
    int exit_code = -1;
    std::string output;
};

// The real fastboot tool, always bounded: with nothing listening it would wait for the device forever.
// Standard output and error come back together.
inline ToolRun run_fastboot(const std::string& serial, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("fastboot"),
                  QStringList{QStringLiteral("-s"), QString::fromStdString(serial)} + arguments);
    if (!process.waitForStarted(5000)) {
        return {-1, "fastboot did not start"};
    }
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return {-1, "fastboot timed out: " + process.readAll().toStdString()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll().toStdString()};
}

// Whether something accepts TCP connections on the loopback port.
inline bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

inline Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

inline Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<QJsonObject> read_json_lines(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    std::vector<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly)) {
        return lines;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            lines.push_back(QJsonDocument::fromJson(line).object());
        }
    }
    return lines;
}

inline Bytes packet_bytes(PacketType type, PacketFactory::Args args = {}) {
    return PacketFactory::generate_packet(type, std::move(args)).get_payload();
}

inline Bytes misc_packet(std::uint32_t code) {
    return packet_bytes(PacketType::MISC, {0, 0, 0, {}, code});
}

inline Bytes data_packet(const std::uint8_t* data, std::size_t size) {
    return packet_bytes(PacketType::DL_DATA,
                        {0, 0, static_cast<std::int64_t>(size), Bytes(data, data + size), 0});
}

// A short word for what came back: "ACK", "NAK:error crc", "none", "UNKNOWN:32 bytes", "gone".
inline std::string classify(const std::optional<Bytes>& answer) {
    if (!answer) {
        return "gone";
    }
    if (answer->empty()) {
        return "none";
    }
    switch (get_resp_type(*answer)) {
        case RespType::ACK:
            return "ACK";
        case RespType::NAK: {
            const std::uint8_t reason = get_info_from_nak(*answer);
            return "NAK:" +
                   (reason < nak_info.size() ? std::string(nak_info[reason]) : std::to_string(reason));
        }
        case RespType::UNKNOWN:
            break;
    }
    return "UNKNOWN:" + std::to_string(answer->size()) + " bytes";
}

// The host's end of a simulated force-load port, opened like a serial port.
class HostPort {
  public:
    explicit HostPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        }
    }
    ~HostPort() { ::close(fd_); }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (put <= 0) {
                throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
            }
            done += static_cast<std::size_t>(put);
        }
    }

    // Reads what the device answers: waits up to `timeout` for the first byte, then takes bytes until `want`
    // have come and the line has been quiet for `quiet`. Empty: nothing came. nullopt: the port is gone.
    std::optional<Bytes> read_answer(std::chrono::milliseconds timeout = 2000ms, std::size_t want = 1,
                                     std::chrono::milliseconds quiet = 5ms) {
        Bytes answer;
        auto wait = timeout;
        while (true) {
            pollfd watched{fd_, POLLIN, 0};
            const int ready = ::poll(&watched, 1, static_cast<int>(wait.count()));
            if (ready <= 0) {
                if (answer.size() >= want || answer.empty()) {
                    return answer;
                }
                wait = timeout;  // keep waiting for the rest of a short answer
                continue;
            }
            std::uint8_t chunk[4096];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                // The port went away; what came before that still counts.
                return answer.empty() ? std::nullopt : std::optional<Bytes>(answer);
            }
            answer.insert(answer.end(), chunk, chunk + got);
            wait = answer.size() >= want ? quiet : timeout;
        }
    }

    std::optional<Bytes> exchange(const Bytes& request, std::chrono::milliseconds timeout = 2000ms) {
        write(request);
        return read_answer(timeout);
    }

    // One image exchange with stop-and-wait: CONN_START, DL_INFO, frames, CONN_END. Returns the answers'
    // words
    // ("ACK" ... ) in order, ending at the first answer that is not an ACK; `end_words` gets CONN_END's
    // words.
    std::vector<std::string> send_image(std::uint32_t image_id, const Bytes& image,
                                        std::array<std::uint32_t, 4>* end_words = nullptr,
                                        std::size_t frame = 16372) {
        std::vector<std::string> answers;
        const auto step = [&](const Bytes& request) {
            const auto answer = exchange(request);
            answers.push_back(classify(answer));
            if (answers.back() == "ACK" && end_words != nullptr) {
                *end_words = get_ret_from_ack(*answer);
            }
            return answers.back() == "ACK";
        };
        if (!step(packet_bytes(PacketType::CONN_START)) ||
            !step(packet_bytes(PacketType::DL_INFO,
                               {image_id, static_cast<std::int64_t>(image.size()), 0, {}, 0}))) {
            return answers;
        }
        for (std::size_t offset = 0; offset < image.size(); offset += frame) {
            if (!step(data_packet(image.data() + offset, std::min(frame, image.size() - offset)))) {
                return answers;
            }
        }
        step(packet_bytes(PacketType::CONN_END));
        return answers;
    }

    int fd() const { return fd_; }

  private:
    int fd_;
};

// Every answer of a successful exchange of an image in `frames` frames.
inline std::vector<std::string> all_acks(std::size_t frames) {
    return std::vector<std::string>(frames + 3, "ACK");
}

// A pseudo-terminal as it was while a device had it open. The kernel gives a freed pty number to the next
// program that asks (another test running beside this one), so a name that exists again later is not
// necessarily the same terminal: a terminal made anew has a new change time.
class OpenPty {
  public:
    explicit OpenPty(std::string path) : path_(std::move(path)) {
        if (::stat(path_.c_str(), &while_open_) != 0) {
            ADD_FAILURE() << path_ << " is not there";
        }
    }
    // True while the same terminal is still there.
    bool still_there() const {
        struct stat now {};
        return ::stat(path_.c_str(), &now) == 0 && now.st_ctim.tv_sec == while_open_.st_ctim.tv_sec &&
               now.st_ctim.tv_nsec == while_open_.st_ctim.tv_nsec;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    struct stat while_open_ {};
};

}  // namespace kuv::sim::testing
