// Throughput of the emulated USB transport through the real libusb: the host writes a bulk OUT transfer, the
// simulated device answers each with 29 bytes, the host reads them with a bulk IN transfer (stop-and-wait, as
// the force-load protocol runs). Prints a table; asserts nothing.
//
// Usage: bench_sim_usb [MiB for the 16384-byte row, default 64]
// CPU % is the whole process (host, umockdev's worker and the device thread) per wall-clock second.
#include <libusb.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sim/usb/usb_testbed.h"

namespace {

using namespace std::chrono_literals;
using kuv::sim::Bytes;
using kuv::sim::usb::UsbPortPath;

// The top bit of a USB endpoint address gives the direction: 0x01 is endpoint 1 towards the
// device, 0x82 is endpoint 2 towards the host.
constexpr unsigned char kDataOut = 0x01;
constexpr unsigned char kDataIn = 0x82;
constexpr int kAckSize = 29;

struct Row {
    int out_size;
    long round_trips;
};

// Answers every OUT transfer with an ACK-sized reply until stopped.
class Responder {
  public:
    // The thread starts inside the initialiser list and reads `stop_`, which is ready because it
    // is declared before `thread_`; keep that order. `link` is held by reference and must outlive
    // this object. LinkClosed is caught here because an exception leaving a thread function would
    // end the process.
    explicit Responder(kuv::sim::SimLink& link)
        : thread_([this, &link] {
              try {
                  const Bytes ack(kAckSize, 0x5A);
                  while (!stop_) {
                      // The 20 ms limit lets the loop look at `stop_` again even when the host
                      // sends nothing, so the destructor's join does not wait for traffic.
                      if (link.receive(20ms)) {
                          link.send(ack);
                      }
                  }
              } catch (const kuv::sim::LinkClosed&) {
              }
          }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Searches by bus and port path, up to 300 times with 10 ms pauses, so about three seconds pass
// before it gives up and returns null. The caller must close the handle it gets.
libusb_device_handle* open_at(libusb_context* context, const UsbPortPath& place) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        libusb_device_handle* handle = nullptr;
        // A negative count, which is how libusb reports an error, skips the loop and leads to
        // another attempt.
        for (ssize_t i = 0; i < count && handle == nullptr; ++i) {
            std::uint8_t ports[8];
            const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
            // The depth is compared before the ports, so std::equal reads just the entries libusb
            // filled in. For ports {2, 4} the depth must be 2. A failed open leaves `handle` null,
            // and the search goes on.
            if (libusb_get_bus_number(list[i]) == place.bus &&
                depth == static_cast<int>(place.ports.size()) &&
                std::equal(place.ports.begin(), place.ports.end(), ports)) {
                libusb_open(list[i], &handle);
            }
        }
        // Passing 1 drops the list's references to the devices; an open handle keeps its own.
        libusb_free_device_list(list, 1);
        if (handle != nullptr) {
            return handle;
        }
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds for `row`, or a negative number when a transfer failed.
double run(libusb_device_handle* handle, const Row& row) {
    std::vector<unsigned char> out(static_cast<std::size_t>(row.out_size), 0xA5);
    unsigned char in[64];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < row.round_trips; ++i) {
        int done = 0;
        // `done` is tested after the IN transfer, so a reply shorter than 29 bytes counts as a
        // failure too. The next OUT waits for this reply, so at most one round trip is in flight.
        if (libusb_bulk_transfer(handle, kDataOut, out.data(), row.out_size, &done, 5000) != 0 ||
            libusb_bulk_transfer(handle, kDataIn, in, kAckSize, &done, 5000) != 0 || done != kAckSize) {
            return -1;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 64;
    // The first row turns the requested volume into round trips: 64 MiB / 16384 bytes = 4096. The
    // others use a fixed count.
    const std::vector<Row> rows = {
        {16384, mebibytes * 1024 * 1024 / 16384},
        {4096, 2000},
        {512, 2000},
        {64, 2000},
    };

    kuv::sim::usb::UsbTestbed testbed;
    const UsbPortPath place{1, {2, 4}};
    auto link = testbed.plug(place, kuv::sim::usb::force_load_device());
    // Declared after `link`, so it is destroyed first and its thread is joined while the link
    // still exists.
    const Responder responder(*link);
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        std::fprintf(stderr, "libusb_init failed\n");
        return 1;
    }
    libusb_device_handle* handle = open_at(context, place);
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot open the emulated device\n");
        return 1;
    }

    std::printf("emulated USB (umockdev + libusb), OUT transfer + %d-byte IN answer per round trip\n",
                kAckSize);
    std::printf("%10s %12s %12s %10s %14s %10s\n", "OUT bytes", "round trips", "seconds", "MB/s",
                "us/round trip", "CPU %");
    int status = 0;
    for (const Row& row : rows) {
        const double cpu_before = process_cpu_seconds();
        const double seconds = run(handle, row);
        const double cpu = process_cpu_seconds() - cpu_before;
        // A failed row makes the exit status 1, but the remaining rows still run.
        if (seconds < 0) {
            std::printf("%10d   transfer failed\n", row.out_size);
            status = 1;
            continue;
        }
        const double megabytes =
            static_cast<double>(row.out_size) * static_cast<double>(row.round_trips) / 1e6;
        // MB means 10^6 bytes. For example, 4096 round trips of 16384 bytes are 67.1 MB; in 2 s
        // that is 33.6 MB/s and 488 us per round trip. CPU can exceed 100 % when several threads
        // are busy at once.
        std::printf("%10d %12ld %12.2f %10.1f %14.0f %10.0f\n", row.out_size, row.round_trips, seconds,
                    megabytes / seconds, seconds * 1e6 / static_cast<double>(row.round_trips),
                    100.0 * cpu / seconds);
    }

    // A host waiting for an answer that does not come (the device is silent for 1 s).
    unsigned char in[kAckSize];
    int done = 0;
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // No OUT transfer precedes this read, so the responder has nothing to answer and the 1000 ms
    // timeout is expected to end it.
    const int waited = libusb_bulk_transfer(handle, kDataIn, in, kAckSize, &done, 1000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "\nunanswered 1000 ms read: %s after %.0f ms, CPU %.0f %% of one core (host and device together)\n",
        waited == LIBUSB_ERROR_TIMEOUT ? "timed out" : "ended otherwise", seconds * 1e3,
        100.0 * (process_cpu_seconds() - cpu_before) / seconds);
    // The interface is released before its handle is closed, and the context goes last because the
    // handle belongs to it. The testbed is still alive here, as it is destroyed when main returns.
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return status;
}
