// The force-load transport with no protocol work on either side: the transport's own limit on this machine,
// the yardstick that bench_console.sh holds the console against.
//
// The bare peer takes each packet without looking into it (it reads only the length in its head, to find its
// end in a pty's byte stream, and its type, for the clock) and answers with a fixed 29-byte ACK:
//   pty: a thread on the master side of a pseudo-terminal (raw mode);
//   usb: the emulated force-load device of sim/usb (umockdev), at /usb/1-4.
//
// Usage:
//   build/bench_bare_link IMAGE pty|usb
//       The bare loop: a host writes the DL_DATA packets that the console sends for IMAGE, all built
//       beforehand, and reads the 29-byte answer after each; over usb through the real libusb with the
//       console's transfer sizes (one bulk OUT transfer per packet, one bulk IN transfer of 29 bytes per
//       answer). Prints "packets N bytes N wall_s X host_cpu_s X peer_cpu_s X" (bytes: the image's size;
//       peer: the process's CPU time less the host thread's, over usb with the emulation of the device node).
//   build/bench_bare_link --serve pty|usb -- PROGRAM [ARGS...]
//       The bare peer for PROGRAM, which finds the port in KUV_SIM_PORT0 (/dev/pts/N, or /usb/1-4 inside the
//       emulated testbed). When PROGRAM has ended, prints "packets N data_packets N transfer_s X peer_cpu_s
//       X" (transfer: from the answer to DL_INFO to the arrival of CONN_END) and exits with PROGRAM's status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/kuv_packet.h"
#include "sim/usb/usb_testbed.h"

extern char** environ;

namespace {

using kuv::Bytes;
using kuv::Packet;
using kuv::PacketType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrame = 16372;  // the console's largest data field
constexpr int kHostWaitMs = 5000;      // the bare host gives up after this long without an answer
constexpr int kSliceMs = 100;          // the peer looks at its stop flag this often

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            fail("write");
        }
        done += static_cast<std::size_t>(put);
    }
}

std::uint16_t u16_at(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The answer to every packet: a DL_DATA ACK with zero results.
const Bytes& fixed_ack() {
    static const Bytes ack = Packet(PacketType::DL_DATA, Bytes(1 + 16, 0)).get_payload();
    return ack;
}

// The peer's end of one transport.
class Peer {
  public:
    virtual ~Peer() = default;
    // Where the host opens the port.
    virtual std::string port_name() const = 0;
    // Waits for the host's next packet and answers it with the fixed ACK; returns the packet's type field, or
    // nullopt once `stop` is set.
    virtual std::optional<std::uint16_t> answer_next(const std::atomic<bool>& stop) = 0;
};

class PtyPeer : public Peer {
  public:
    PtyPeer() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        char name[128] = {};
        if (master_.get() < 0 || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
            ::ptsname_r(master_.get(), name, sizeof name) != 0) {
            fail("cannot open a pseudo-terminal");
        }
        slave_name_ = name;
        // A slave end of our own keeps the pty raw and alive while the host opens and closes its end.
        slave_ = std::make_unique<Fd>(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios settings{};
        if (slave_->get() < 0 || ::tcgetattr(slave_->get(), &settings) != 0) {
            fail("cannot open " + slave_name_);
        }
        ::cfmakeraw(&settings);
        if (::tcsetattr(slave_->get(), TCSANOW, &settings) != 0) {
            fail("cannot put " + slave_name_ + " in raw mode");
        }
    }

    std::string port_name() const override { return slave_name_; }

    std::optional<std::uint16_t> answer_next(const std::atomic<bool>& stop) override {
        std::size_t have = 0;
        std::size_t need = Packet::header_size;
        while (have < need) {
            pollfd watched{master_.get(), POLLIN, 0};
            const int ready = ::poll(&watched, 1, kSliceMs);
            if (stop) {
                return std::nullopt;
            }
            if (ready <= 0) {
                continue;
            }
            const ssize_t got = ::read(master_.get(), buffer_.data() + have, need - have);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                fail("read from the pty");
            }
            have += static_cast<std::size_t>(got);
            if (need == Packet::header_size && have == need) {
                need += u16_at(buffer_.data() + 4) + Packet::trailer_size;
            }
        }
        write_all(master_.get(), fixed_ack().data(), fixed_ack().size());
        return u16_at(buffer_.data() + 2);
    }

  private:
    Fd master_;
    std::string slave_name_;
    std::unique_ptr<Fd> slave_;
    std::array<std::uint8_t, Packet::header_size + Packet::max_data_len + Packet::trailer_size> buffer_{};
};

// The emulated force-load device at /usb/1-4. The process must run under umockdev's preload.
class UsbPeer : public Peer {
  public:
    static inline const kuv::sim::usb::UsbPortPath kPlace{1, {4}};

    UsbPeer() : device_(testbed_.plug(kPlace, kuv::sim::usb::force_load_device())) {}

    std::string port_name() const override { return "/usb/" + kPlace.sysfs_name(); }

    std::optional<std::uint16_t> answer_next(const std::atomic<bool>& stop) override {
        while (!stop) {
            const auto packet = device_->receive(std::chrono::milliseconds(kSliceMs));
            if (packet) {
                device_->send(fixed_ack());
                return packet->size() >= 4 ? u16_at(packet->data() + 2) : 0;
            }
        }
        return std::nullopt;
    }

  private:
    kuv::sim::usb::UsbTestbed testbed_;
    std::unique_ptr<kuv::sim::usb::UsbSimLink> device_;
};

std::unique_ptr<Peer> make_peer(const std::string& transport) {
    if (transport == "usb") {
        return std::make_unique<UsbPeer>();
    }
    return std::make_unique<PtyPeer>();
}

// What the peer saw, for the clock of a served program.
struct PeerLog {
    std::size_t packets = 0;
    std::size_t data_packets = 0;
    std::optional<Clock::time_point> info_answered;
    std::optional<Clock::time_point> end_arrived;
};

// Answers packets until `stop` is set. The clock around the answer is only read for DL_INFO and CONN_END.
void serve(Peer& peer, const std::atomic<bool>& stop, PeerLog& log) {
    while (const auto type = peer.answer_next(stop)) {
        ++log.packets;
        if (*type == static_cast<std::uint16_t>(PacketType::DL_DATA)) {
            ++log.data_packets;
        } else if (*type == static_cast<std::uint16_t>(PacketType::DL_INFO)) {
            log.info_answered = Clock::now();
        } else if (*type == static_cast<std::uint16_t>(PacketType::CONN_END)) {
            log.end_arrived = Clock::now();
        }
    }
}

// The peer on a thread of its own while `host` runs on this one; the peer stops when the host is done.
class PeerThread {
  public:
    explicit PeerThread(Peer& peer)
        : thread_([this, &peer] {
              try {
                  serve(peer, stop_, log_);
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    ~PeerThread() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    // Stops the peer and returns what it saw; rethrows its failure.
    PeerLog finish() {
        stop_ = true;
        thread_.join();
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return log_;
    }

  private:
    std::atomic<bool> stop_{false};
    PeerLog log_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// The DL_DATA packets that the console sends for this image, frame by frame.
std::vector<Bytes> data_packets(const std::string& image_path, std::size_t& image_size) {
    std::error_code error;
    Bytes image(std::filesystem::file_size(image_path, error));
    std::ifstream in(image_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (error || !in || image.empty()) {
        throw std::runtime_error("cannot read the image " + image_path);
    }
    image_size = image.size();
    std::vector<Bytes> packets;
    for (std::size_t offset = 0; offset < image.size(); offset += kFrame) {
        const std::size_t frame = std::min(kFrame, image.size() - offset);
        Bytes data(image.begin() + static_cast<std::ptrdiff_t>(offset),
                   image.begin() + static_cast<std::ptrdiff_t>(offset + frame));
        packets.push_back(
            kuv::PacketFactory::generate_packet(PacketType::DL_DATA,
                                                {0, 0, static_cast<std::int64_t>(frame), std::move(data), 0})
                .get_payload());
    }
    return packets;
}

// The host's end of the bare loop: one packet out, its answer in.
class BareHost {
  public:
    virtual ~BareHost() = default;
    virtual void exchange(const Bytes& packet) = 0;
};

class PtyHost : public BareHost {
  public:
    explicit PtyHost(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_.get() < 0) {
            fail("cannot open " + path);
        }
    }

    void exchange(const Bytes& packet) override {
        write_all(fd_.get(), packet.data(), packet.size());
        std::uint8_t answer[Packet::ack_size];
        for (std::size_t got = 0; got < sizeof answer;) {
            pollfd watched{fd_.get(), POLLIN, 0};
            if (::poll(&watched, 1, kHostWaitMs) <= 0) {
                throw std::runtime_error("no answer within " + std::to_string(kHostWaitMs) + " ms");
            }
            const ssize_t n = ::read(fd_.get(), answer + got, sizeof answer - got);
            if (n <= 0) {
                fail("read");
            }
            got += static_cast<std::size_t>(n);
        }
    }

  private:
    Fd fd_;
};

class UsbHost : public BareHost {
  public:
    UsbHost() : device_(usb_.get(), UsbPeer::kPlace) {}

    void exchange(const Bytes& packet) override {
        int done = 0;
        unsigned char answer[Packet::ack_size];
        if (libusb_bulk_transfer(device_.get(), kuv::bench::kForceLoadOut,
                                 const_cast<unsigned char*>(packet.data()), static_cast<int>(packet.size()),
                                 &done, 30000) != 0 ||
            libusb_bulk_transfer(device_.get(), kuv::bench::kForceLoadIn, answer, sizeof answer, &done,
                                 kHostWaitMs) != 0 ||
            done != static_cast<int>(sizeof answer)) {
            throw std::runtime_error("bulk transfer failed");
        }
    }

  private:
    kuv::bench::UsbContext usb_;  // after the testbed, and ended before it
    kuv::bench::UsbDeviceHandle device_;
};

int bare_loop(const std::string& image_path, const std::string& transport) {
    std::size_t image_size = 0;
    const std::vector<Bytes> packets = data_packets(image_path, image_size);
    const auto peer = make_peer(transport);
    std::unique_ptr<BareHost> host;
    if (transport == "usb") {
        host = std::make_unique<UsbHost>();
    } else {
        host = std::make_unique<PtyHost>(peer->port_name());
    }

    const double process_start = kuv::bench::process_cpu_seconds();
    const double host_start = kuv::bench::thread_cpu_seconds();
    const auto started = Clock::now();
    PeerThread peer_thread(*peer);
    for (const Bytes& packet : packets) {
        host->exchange(packet);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double host_cpu = kuv::bench::thread_cpu_seconds() - host_start;
    const PeerLog log = peer_thread.finish();
    const double peer_cpu = kuv::bench::process_cpu_seconds() - process_start - host_cpu;
    if (log.packets != packets.size()) {
        throw std::runtime_error("the peer answered " + std::to_string(log.packets) + " packets of " +
                                 std::to_string(packets.size()));
    }
    std::printf("packets %zu bytes %zu wall_s %.6f host_cpu_s %.6f peer_cpu_s %.6f\n", packets.size(),
                image_size, wall, host_cpu, peer_cpu);
    return 0;
}

int serve_program(const std::string& transport, char** program) {
    const auto peer = make_peer(transport);
    const std::string port = peer->port_name();
    ::setenv("KUV_SIM_PORT0", port.c_str(), 1);

    const double process_start = kuv::bench::process_cpu_seconds();
    PeerThread peer_thread(*peer);
    pid_t child = 0;
    if (const int error = ::posix_spawnp(&child, program[0], nullptr, nullptr, program, environ);
        error != 0) {
        errno = error;
        fail(std::string("cannot start ") + program[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const PeerLog log = peer_thread.finish();
    const double peer_cpu = kuv::bench::process_cpu_seconds() - process_start;
    const double transfer = log.info_answered && log.end_arrived
                                ? std::chrono::duration<double>(*log.end_arrived - *log.info_answered).count()
                                : 0.0;
    std::printf("packets %zu data_packets %zu transfer_s %.6f peer_cpu_s %.6f\n", log.packets,
                log.data_packets, transfer, peer_cpu);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    const bool serving = argc >= 5 && std::string(argv[1]) == "--serve" && std::string(argv[3]) == "--";
    const std::string transport = serving ? argv[2] : argc == 3 ? argv[2] : "";
    if (transport != "pty" && transport != "usb") {
        std::fprintf(stderr,
                     "usage: bench_bare_link IMAGE pty|usb\n"
                     "       bench_bare_link --serve pty|usb -- PROGRAM [ARGS...]\n");
        return 2;
    }
    try {
        if (transport == "usb") {
            kuv::sim::usb::ensure_umockdev_preload(argv);
        }
        return serving ? serve_program(transport, argv + 4) : bare_loop(argv[1], transport);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_bare_link %s: %s\n", transport.c_str(), error.what());
        return 1;
    }
}
