// The line mode's station over many boards in one process: boards take one emulated USB port one after
// another (a board, its download, the next board), and after the 1st, 10th, ... board, once no session runs,
// the process's thread count and resident memory are taken. A station that keeps nothing of a finished board
// shows the same numbers on every row.
//
// Usage: build/bench_line [boards]   (default 100)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cli/cli_utils.h"
#include "cli/kuv_cli.h"
#include "cli/line_station.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A field of /proc/self/status ("Threads", "VmRSS"), as its number.
long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

void write_bytes(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) {
        out.put(static_cast<char>(i * 7));
    }
}

// A small two-phase download: one force-load image, one flashed partition, then the reboot.
fs::path write_configuration(const fs::path& folder) {
    write_bytes(folder / "loader.img", 32768);
    write_bytes(folder / "boot.img", 16384);
    const fs::path xml = folder / "kuv.xml";
    std::ofstream(xml)
        << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x7" path="loader.img" cycle="3"/>
</bootrom><bootloader tool="fastboot"><image name="boot" partition="boot" path="boot.img" cycle="1"/>
<command name="reboot"/></bootloader></kuv>)";
    return xml;
}

}  // namespace

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    const int boards = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    kuv::bench::TemporaryFolder folder("kuv-bench-line");

    kuv::sim::SimulatorOptions sim_options;
    sim_options.scenario.reboot = {kuv::sim::RebootTrigger::Kind::AfterImage, 7, {}};
    sim_options.scenario.boot_delay = 20ms;
    sim_options.scenario.plug_delay = 500ms;  // after the station's first look
    sim_options.scenario.boards_per_device = boards;
    sim_options.scenario.replug_delay = 150ms;
    sim_options.device_count = 1;
    sim_options.output = folder.path() / "sim-out";
    // The transport before any thread: its testbed sets the process's environment.
    auto transport = std::make_unique<kuv::sim::usb::UsbTransport>(kuv::sim::usb::default_port_paths(1));
    kuv::sim::Simulator simulator(std::move(sim_options), std::move(transport));

    kuv::cli::LineOptions options;
    options.xml_path = write_configuration(folder.path()).string();
    options.result_dir = folder.path() / "results";
    options.log_dir = folder.path() / "runLogs";
    options.max_boards = 1;
    options.limits = kuv::cli::console_limits();
    options.fastboot_tool = kuv::cli::CliUtils::fastboot_path();
    options.scanner_poll = 100ms;
    std::atomic<int> failed{0};
    kuv::cli::LineWriter writer([&failed](std::string_view line) {
        if (line.find("  result  status ") != std::string_view::npos &&
            line.find("  result  status 0 ") == std::string_view::npos) {
            ++failed;
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }
    });
    kuv::cli::LineStation station(
        options, kuv::NewPortPoller::over_usb_bus([] { return kuv::open_usb_bus(); }), writer);
    std::atomic<bool> stop{false};
    std::thread line([&] { station.run([&stop] { return stop.load(); }); });
    simulator.start();

    // The simulated board's own thread lives in this process too until its last board has ended: it is not
    // counted.
    std::printf("%8s %8s %10s %8s\n", "boards", "threads", "rss KiB", "wall s");
    const auto started = std::chrono::steady_clock::now();
    std::vector<int> rows = {1, 10};
    for (int row = 25; row < boards; row += 25) {
        rows.push_back(row);
    }
    rows.push_back(boards);
    const auto deadline = started + std::chrono::seconds(10 + 5 * boards);
    for (const int row : rows) {
        if (row > boards) {
            continue;
        }
        while (
            (station.boards_finished() < static_cast<std::size_t>(row) || station.sessions_running() != 0) &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const long board_threads = simulator.device(0).phase() == kuv::sim::DevicePhase::Finished ? 0 : 1;
        std::printf("%8zu %8ld %10ld %8.1f\n", station.boards_finished(),
                    status_field("Threads") - board_threads, status_field("VmRSS"), wall);
        std::fflush(stdout);
    }
    stop = true;
    line.join();
    simulator.stop();
    std::printf("failed boards: %d\n", failed.load());
    return failed.load() == 0 && station.boards_finished() == static_cast<std::size_t>(boards) ? 0 : 1;
}
