// Images through the simulator, the way a host sends them: one data packet, then its ACK; over the pty and
// over emulated USB (umockdev, through the real libusb). Prints the throughput and splits the CPU time
// between the host loop and the simulator, so that benchmarks of the host can tell their own cost from the
// simulator's.
//
// Usage: build/bench_devsim [MiB per device (default 64)] [devices (default 1)] [pty | usb | both (default)]
//
// The USB row runs in a process of its own under umockdev's preload library (this program started again),
// so that the preload does not weigh on the pty row.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/kuv_packet.h"
#include "sim/pty_transport.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"

// Handed to posix_spawn below, so the USB row's child starts with this process's environment.
extern char** environ;

namespace {

using kuv::Bytes;
using kuv::PacketType;

// The host's end of a force-load port: sends one packet and reads its ACK.
class Port {
  public:
    // run_row's threads hold their port as a Port pointer, so destruction has to be virtual for
    // the descriptor or the USB handle of the derived class to be released.
    virtual ~Port() = default;
    // false for anything but an ACK.
    virtual bool exchange(const Bytes& packet) = 0;
};

class PtyPort : public Port {
  public:
    // O_NOCTTY keeps the opened terminal from becoming this process's controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    explicit PtyPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~PtyPort() override { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close the same number a second time,
    // by then perhaps another file's.
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;

    bool exchange(const Bytes& packet) override {
        // A write to a pty may take only part of the packet; `done` carries the position forward
        // until the whole packet is out.
        for (std::size_t done = 0; done < packet.size();) {
            const ssize_t put = ::write(fd_, packet.data() + done, packet.size() - done);
            if (put <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        std::uint8_t answer[kuv::Packet::ack_size];
        // A pty is a byte stream without packet borders, so the answer may arrive in pieces. The
        // loop collects exactly ack_size bytes; a shorter answer ends in the poll's time limit and
        // returns false. The 5000 ms apply to each wait, not to the answer as a whole.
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

// The force-load device's interface through libusb: a packet is one bulk OUT transfer, its answer one bulk
// IN transfer.
class UsbPort : public Port {
  public:
    UsbPort(libusb_context* context, const kuv::sim::usb::UsbPortPath& place) : device_(context, place) {}

    bool exchange(const Bytes& packet) override {
        // Both transfers write their byte count here. The OUT count is overwritten by the IN
        // count, which tells get_resp_type how much of `answer` was filled.
        int done = 0;
        if (libusb_bulk_transfer(device_.get(), kuv::bench::kForceLoadOut,
                                 const_cast<unsigned char*>(packet.data()), static_cast<int>(packet.size()),
                                 &done, 5000) != 0) {
            return false;
        }
        // The buffer may be larger than the answer, because a bulk IN transfer completes as soon
        // as a short USB packet arrives.
        unsigned char answer[512];
        return libusb_bulk_transfer(device_.get(), kuv::bench::kForceLoadIn, answer, sizeof answer, &done,
                                    5000) == 0 &&
               kuv::get_resp_type(answer, static_cast<std::size_t>(done)) == kuv::RespType::ACK;
    }

  private:
    kuv::bench::UsbDeviceHandle device_;
};

// `ok` starts as false, so a host thread that throws before it stores a result leaves its device
// counted as failed, with no CPU time.
struct HostResult {
    bool ok = false;
    double cpu_seconds = 0;
};

// Plays a whole download on one port: CONN_START, DL_INFO with the size, the DL_DATA packets,
// CONN_END. The first exchange without an ACK stops everything after it, but the CPU time spent
// until then is still returned.
HostResult send_image(Port& port, std::size_t size) {
    // Filled before the clock is read, so making the test data does not count as the host loop's
    // cost.
    const Bytes image(size, 0xA5);
    Bytes wire;
    const double cpu_start = kuv::bench::thread_cpu_seconds();
    bool ok = port.exchange(kuv::PacketFactory::generate_packet(PacketType::CONN_START).get_payload()) &&
              port.exchange(kuv::PacketFactory::generate_packet(
                                PacketType::DL_INFO, {1, static_cast<std::int64_t>(size), 0, {}, 0})
                                .get_payload());
    // Each packet carries up to 16372 bytes and the last one the rest: 1 MiB is 1048576 bytes,
    // which makes 64 full packets and one of 768 bytes.
    for (std::size_t offset = 0; ok && offset < size; offset += 16372) {
        // The template argument is spelled out because the literal is an int and the other operand
        // a size_t, from which std::min could not deduce one type.
        const std::size_t frame = std::min<std::size_t>(16372, size - offset);
        kuv::Packet packet = kuv::PacketFactory::generate_packet(
            PacketType::DL_DATA, {0, 0, static_cast<std::int64_t>(frame),
                                  Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                                        image.begin() + static_cast<std::ptrdiff_t>(offset + frame)),
                                  0});
        // `wire` lives outside the loop, so one buffer serves every data packet instead of a new
        // one for each.
        packet.serialize_into(wire);
        ok = port.exchange(wire);
    }
    ok = ok && port.exchange(kuv::PacketFactory::generate_packet(PacketType::CONN_END).get_payload());
    return {ok, kuv::bench::thread_cpu_seconds() - cpu_start};
}

struct Run {
    std::size_t mib = 64;
    int devices = 1;
    std::string transport;  // "pty" or "usb"
};

void print_header() {
    std::printf("%-28s %8s %10s %10s %16s %12s %6s\n", "case", "MB", "wall s", "MB/s", "simulator cpu s",
                "host cpu s", "ok");
    // The USB row may come from a child process with an output buffer of its own. Without the
    // flush, a redirected run could show that row above this header.
    std::fflush(stdout);
}

// One row: every device gets `mib` MiB from a host thread of its own, all at once.
bool run_row(const Run& run, const std::filesystem::path& folder) {
    const std::size_t size = run.mib * 1024 * 1024;
    kuv::sim::SimulatorOptions options;
    options.scenario.reboot.kind = kuv::sim::RebootTrigger::Kind::Never;
    options.device_count = run.devices;
    options.output = folder / "out";
    std::unique_ptr<kuv::sim::Transport> transport;
    if (run.transport == "usb") {
        transport =
            std::make_unique<kuv::sim::usb::UsbTransport>(kuv::sim::usb::default_port_paths(run.devices));
    } else {
        transport = std::make_unique<kuv::sim::PtyTransport>(run.devices, std::nullopt);
    }
    // The options are moved away here; what follows reads the device count from `run` instead.
    kuv::sim::Simulator simulator(std::move(options), std::move(transport));
    simulator.start();
    std::optional<kuv::bench::UsbContext> usb;  // after the testbed, and ended before it
    if (run.transport == "usb") {
        usb.emplace();
    }

    // The same call that gave the USB transport its ports, so index i here is the port of
    // simulated device i.
    const auto places = kuv::sim::usb::default_port_paths(run.devices);
    // Sized before the threads start and never resized while they run. Each thread writes only its
    // own element, so no lock is needed.
    std::vector<HostResult> results(static_cast<std::size_t>(run.devices));
    std::vector<std::thread> hosts;
    const double process_cpu_start = kuv::bench::process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < run.devices; ++i) {
        // `i` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and stays alive until the joins below.
        hosts.emplace_back([&, i] {
            // An exception that left the thread function would terminate the process. Caught here,
            // it costs only this device's result, and the row reads NO.
            try {
                std::unique_ptr<Port> port;
                if (usb) {
                    port = std::make_unique<UsbPort>(usb->get(), places[static_cast<std::size_t>(i)]);
                } else {
                    port = std::make_unique<PtyPort>(simulator.device(i).force_load_address());
                }
                results[static_cast<std::size_t>(i)] = send_image(*port, size);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_devsim: device %d: %s\n", i, error.what());
            }
        });
    }
    for (auto& host : hosts) {
        host.join();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Read after the joins, so it holds the full cost of the host threads, which is subtracted
    // again in the printed row.
    const double process_cpu = kuv::bench::process_cpu_seconds() - process_cpu_start;
    double host_cpu = 0;
    bool ok = true;
    for (int i = 0; i < run.devices; ++i) {
        host_cpu += results[static_cast<std::size_t>(i)].cpu_seconds;
        // ACKs alone do not make a row succeed: the simulator must also have recorded an image,
        // and its first one must be marked verified.
        const auto images = simulator.device(i).recorder().images();
        ok = ok && results[static_cast<std::size_t>(i)].ok && !images.empty() &&
             images.front().status == "verified";
    }
    usb.reset();
    simulator.stop();

    // Sizes are given in MiB but reported in MB of 1e6 bytes, so 64 MiB on one device shows as
    // 67.1 MB.
    const double total_mb = static_cast<double>(size) * run.devices / 1e6;
    std::printf("%-28s %8.1f %10.3f %10.1f %16.3f %12.3f %6s\n",
                (std::to_string(run.devices) + " x " + std::to_string(run.mib) + " MiB over " + run.transport)
                    .c_str(),
                total_mb, wall, total_mb / wall, process_cpu - host_cpu, host_cpu, ok ? "yes" : "NO");
    std::fflush(stdout);
    return ok;
}

bool run_row_in_temporary_folder(const Run& run) {
    const kuv::bench::TemporaryFolder folder("kuv-bench-devsim");
    return run_row(run, folder.path());
}

// This program again, for the USB row only; true when it succeeded.
bool run_usb_row_in_a_child(const Run& run) {
    // Named strings, because child_argv holds pointers into them that must stay valid until the
    // spawn.
    const std::string mib = std::to_string(run.mib);
    const std::string devices = std::to_string(run.devices);
    const char* row_mode = "usb-row";
    char* const child_argv[] = {const_cast<char*>("bench_devsim"), const_cast<char*>(mib.c_str()),
                                const_cast<char*>(devices.c_str()), const_cast<char*>(row_mode), nullptr};
    pid_t child = 0;
    // /proc/self/exe starts this same binary wherever it lies and whatever the first argument
    // says. posix_spawn reports failure through its return value.
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) {
        throw std::runtime_error("cannot start the USB row");
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal counts as failed too, not only one with a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.mib = argc > 1 ? std::stoul(argv[1]) : 64;
    run.devices = argc > 2 ? std::stoi(argv[2]) : 1;
    const std::string which = argc > 3 ? argv[3] : "both";
    // "usb-row" is accepted but left out of the usage text: it is the mode that
    // run_usb_row_in_a_child passes, and it prints the bare row without header or closing note.
    if (which != "pty" && which != "usb" && which != "both" && which != "usb-row") {
        std::fprintf(stderr, "usage: bench_devsim [MiB] [devices] [pty | usb | both]\n");
        return 2;
    }
    try {
        // With "both" this process skips the preload and runs the pty row itself; only the child,
        // started with "usb-row", comes through here.
        if (which == "usb" || which == "usb-row") {
            kuv::sim::usb::ensure_umockdev_preload(argv);
        }
        if (which != "usb-row") {
            print_header();
        }
        bool ok = true;
        if (which == "pty" || which == "both") {
            run.transport = "pty";
            // The call stands before `&& ok` so that short-circuiting can never skip a row; an
            // earlier failure still shows in the final status.
            ok = run_row_in_temporary_folder(run) && ok;
        }
        if (which == "both") {
            ok = run_usb_row_in_a_child(run) && ok;
        } else if (which == "usb" || which == "usb-row") {
            run.transport = "usb";
            ok = run_row_in_temporary_folder(run) && ok;
        }
        if (which != "usb-row") {
            std::printf(
                "simulator cpu: the process's CPU time less the host threads' (the device threads; over usb "
                "also the emulated usbfs serving the host's ioctls)\n");
        }
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_devsim: %s\n", error.what());
        return 1;
    }
}
