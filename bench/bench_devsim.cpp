// Images through the simulator's pty, the way a host sends them: one data packet, then its ACK. Prints the
// throughput and splits the CPU time between the host loop and the simulated devices, so that benchmarks of
// the host can tell their own cost from the simulator's.
//
// Usage: build/bench_devsim [MiB per device (default 64)] [devices (default 1)]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/kuv_packet.h"
#include "sim/pty_transport.h"
#include "sim/simulator.h"

namespace {

using kuv::Bytes;
using kuv::PacketType;

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Port {
public:
    explicit Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~Port() { ::close(fd_); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Sends one packet and reads its 29-byte ACK; false for anything else.
    bool exchange(const Bytes& packet) {
        for (std::size_t done = 0; done < packet.size();) {
            const ssize_t put = ::write(fd_, packet.data() + done, packet.size() - done);
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        std::uint8_t answer[kuv::Packet::ack_size];
        for (std::size_t got = 0; got < sizeof answer;) {
            pollfd watched{fd_, POLLIN, 0};
            if (::poll(&watched, 1, 5000) <= 0) {
                return false;
            }
            const ssize_t n = ::read(fd_, answer + got, sizeof answer - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return kuv::get_resp_type(answer, sizeof answer) == kuv::RespType::ACK;
    }

private:
    int fd_;
};

struct HostResult {
    bool ok = false;
    double cpu_seconds = 0;
};

HostResult send_image(const std::string& path, std::size_t size) {
    Port port(path);
    const Bytes image(size, 0xA5);
    Bytes wire;
    const double cpu_start = thread_cpu_seconds();
    bool ok = port.exchange(kuv::PacketFactory::generate_packet(PacketType::CONN_START).get_payload()) &&
              port.exchange(kuv::PacketFactory::generate_packet(
                                PacketType::DL_INFO, {1, static_cast<std::int64_t>(size), 0, {}, 0})
                                .get_payload());
    for (std::size_t offset = 0; ok && offset < size; offset += 16372) {
        const std::size_t frame = std::min<std::size_t>(16372, size - offset);
        kuv::Packet packet = kuv::PacketFactory::generate_packet(
            PacketType::DL_DATA, {0, 0, static_cast<std::int64_t>(frame),
                                  Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                        image.begin() + static_cast<std::ptrdiff_t>(offset + frame)),
                                  0});
        packet.serialize_into(wire);
        ok = port.exchange(wire);
    }
    ok = ok && port.exchange(kuv::PacketFactory::generate_packet(PacketType::CONN_END).get_payload());
    return {ok, thread_cpu_seconds() - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
    const int devices = argc > 2 ? std::stoi(argv[2]) : 1;
    const std::size_t size = mib * 1024 * 1024;

    std::string folder_pattern =
        (std::filesystem::temp_directory_path() / "kuv-bench-devsim-XXXXXX").string();
    if (::mkdtemp(folder_pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_pattern;
    int status = 0;
    try {
        kuv::sim::SimulatorOptions options;
        options.scenario.reboot.kind = kuv::sim::RebootTrigger::Kind::Never;
        options.device_count = devices;
        options.output = folder / "out";
        kuv::sim::Simulator simulator(std::move(options),
                                      std::make_unique<kuv::sim::PtyTransport>(devices, std::nullopt));
        simulator.start();

        std::vector<HostResult> results(static_cast<std::size_t>(devices));
        std::vector<std::thread> hosts;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < devices; ++i) {
            hosts.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] =
                    send_image(simulator.device(i).force_load_address(), size);
            });
        }
        for (auto& host : hosts) {
            host.join();
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double device_cpu = 0;
        double host_cpu = 0;
        bool ok = true;
        for (int i = 0; i < devices; ++i) {
            device_cpu += simulator.device(i).cpu_seconds();
            host_cpu += results[static_cast<std::size_t>(i)].cpu_seconds;
            ok = ok && results[static_cast<std::size_t>(i)].ok &&
                 simulator.device(i).recorder().images().at(0).status == "verified";
        }
        simulator.stop();

        const double total_mb = static_cast<double>(size) * devices / 1e6;
        std::printf("%-28s %8s %10s %10s %14s %12s %6s\n", "case", "MB", "wall s", "MB/s", "simulator cpu s",
                    "host cpu s", "ok");
        std::printf("%-28s %8.1f %10.3f %10.1f %14.3f %12.3f %6s\n",
                    (std::to_string(devices) + " x " + std::to_string(mib) + " MiB over pty").c_str(),
                    total_mb, wall, total_mb / wall, device_cpu, host_cpu, ok ? "yes" : "NO");
        status = ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_devsim: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
