// A shift at the window: eight slots on emulated USB download board after board, round after round, each
// board with a fault drawn from a seeded table (or none). Each round plugs eight fresh boards, hands their
// ports to the window as its automatic detection does, waits until every panel has come to rest, checks
// every board and unbinds every slot, as the line engineer does before the next boards (a slot stays bound
// after its download). For every board: a board without a fault got its force-load image byte for byte, was
// flashed once and shows the completion line; a failed board shows no completion line and was not flashed.
// After every round (all slots unbound, the round's simulator gone) the process's threads, open descriptors,
// child processes and resident memory are sampled; the table shows the first, median and last round.
//
// Usage: build/bench_window_soak [rounds] [seed]   (default 50 rounds of eight boards, seed 1)
// Restarts itself under umockdev's preload; runs on the offscreen platform unless QT_QPA_PLATFORM says else.
// Exit status 0 when every board had its expected outcome.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/kuv_packet.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "station/my_dev_group_port.h"
#include "station/my_dev_port.h"
#include "station/my_window.h"
#include "ui_device.h"
#include "ui_group.h"
#include "ui_main_window.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kuv::PacketType;
using kuv::sim::Fault;
using kuv::sim::FaultAction;

constexpr int kSlots = 8;
constexpr std::uint32_t kLoaderId = 7;

// Silence until the time guard costs the guard's 120 s per board: it is left out of the table.
enum class Kind { none, resendable_nak, final_nak, unplug_mid_image, unplug_after_answer, refused_flash };

struct KindInfo {
    const char* name;
    int weight;
    bool completes;  // the board ends with the completion line
    bool flashed;    // the fastboot stage reaches the board
};

const std::map<Kind, KindInfo>& kinds() {
    static const std::map<Kind, KindInfo> table = {
        {Kind::none, {"none", 55, true, true}},
        {Kind::resendable_nak, {"resendable NAK", 15, true, true}},
        {Kind::final_nak, {"final NAK", 8, false, false}},
        {Kind::unplug_mid_image, {"unplug mid-image", 8, false, false}},
        {Kind::unplug_after_answer, {"unplug after the answer", 6, false, false}},
        {Kind::refused_flash, {"refused flash", 8, false, true}},
    };
    return table;
}

std::uint8_t reason_code(std::string_view text) {
    for (std::size_t i = 0; i < kuv::nak_info.size(); ++i) {
        if (kuv::nak_info[i] == text) {
            return static_cast<std::uint8_t>(i);
        }
    }
    throw std::runtime_error("no NAK reason " + std::string(text));
}

Fault fault_for(int device, PacketType type, FaultAction action, std::uint32_t nth) {
    Fault fault;
    fault.device = device;
    fault.type = type;
    fault.image_id = kLoaderId;
    fault.nth = nth;
    fault.action = action;
    return fault;
}

// One round's boards: a kind per slot, written into the round's scenario.
std::vector<Kind> draw_round(kuv::sim::Scenario& scenario, std::mt19937& random) {
    int total = 0;
    for (const auto& entry : kinds()) {
        total += entry.second.weight;
    }
    std::vector<Kind> round;
    for (int device = 0; device < kSlots; ++device) {
        int draw = std::uniform_int_distribution<int>(1, total)(random);
        Kind kind = Kind::none;
        for (const auto& [candidate, info] : kinds()) {
            if (draw <= info.weight) {
                kind = candidate;
                break;
            }
            draw -= info.weight;
        }
        round.push_back(kind);
        switch (kind) {
            case Kind::none:
                break;
            case Kind::resendable_nak: {
                Fault fault = fault_for(device, PacketType::DL_DATA, FaultAction::Nak, 2);
                fault.reason = reason_code("error crc");
                scenario.faults.push_back(fault);
                break;
            }
            case Kind::final_nak: {
                Fault fault = fault_for(device, PacketType::CONN_END, FaultAction::Nak, 1);
                fault.reason = reason_code("error verify");
                scenario.faults.push_back(fault);
                break;
            }
            case Kind::unplug_mid_image:
                scenario.faults.push_back(fault_for(device, PacketType::DL_DATA, FaultAction::Unplug, 3));
                break;
            case Kind::unplug_after_answer:
                scenario.faults.push_back(
                    fault_for(device, PacketType::DL_INFO, FaultAction::UnplugAfter, 1));
                break;
            case Kind::refused_flash:
                scenario.fastboot.fail_devices.push_back(device);
                break;
        }
    }
    scenario.fastboot.fail_partitions = {"boot"};
    if (scenario.fastboot.fail_devices.empty()) {
        scenario.fastboot.fail_partitions.clear();
    }
    return round;
}

struct Sample {
    long threads = 0;
    long descriptors = 0;
    long children = 0;
    long rss_kib = 0;
};

long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

Sample sample() {
    Sample s;
    s.threads = status_field("Threads");
    s.rss_kib = status_field("VmRSS");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        (void)entry;
        ++s.descriptors;
    }
    const long self = static_cast<long>(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        int child = 0;
        std::string name, state;
        long parent = 0;
        if (stat >> child >> name >> state >> parent && parent == self) {
            ++s.children;
        }
    }
    return s;
}

// What this process's descriptors point at ("socket:[...]" shortened to "socket"), with their counts.
// A Unix socket is named by its path's folder, so that a testbed's socket shows as such.
std::map<std::string, int> descriptor_kinds() {
    std::map<std::string, std::string> unix_paths;  // inode -> path
    std::ifstream sockets("/proc/net/unix");
    for (std::string line; std::getline(sockets, line);) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path) {
            unix_paths[inode] = fs::path(path).parent_path().string();
        }
    }
    std::map<std::string, int> kinds;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) {
            const std::string inode = target.substr(8, target.size() - 9);
            const auto found = unix_paths.find(inode);
            target = found == unix_paths.end() ? "socket" : "unix socket in " + found->second;
        } else if (const auto bracket = target.find(":["); bracket != std::string::npos) {
            target.resize(bracket);
        }
        if (target.rfind("/tmp/", 0) == 0) {
            target = "/tmp/...";
        }
        ++kinds[target];
    }
    return kinds;
}

std::string read_text(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    std::string bytes(error ? 0 : size, '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_bytes(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

template <class Done>
bool run_until(Done done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) {
            return false;
        }
        // Handles events for 20 ms, asleep while none come (processEvents with a time would spin: it drops
        // WaitForMoreEvents).
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

void print_row(const std::string& label, const Sample& s, double wall) {
    std::printf("%-22s %8ld %12ld %9ld %10ld %9.1f\n", label.c_str(), s.threads, s.descriptors, s.children,
                s.rss_kib, wall);
}

}  // namespace

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
    QApplication application(argc, argv);
    kuv::bench::TemporaryFolder folder("kuv-window-soak");
    fs::create_directories(folder.path() / "runLogs");
    fs::current_path(folder.path());
    write_bytes(folder.path() / "loader.img", 64 * 1024 + 100, 1);
    write_bytes(folder.path() / "boot.img", 64 * 1024, 2);
    std::ofstream(folder.path() / "kuv.xml")
        << R"(<kuv><bootrom tool="uart" baud="115200" cycle="1"><image name="loader" id="0x7" path="loader.img"/>
</bootrom><bootloader tool="fastboot" cycle="1"><image name="boot" partition="boot" path="boot.img"/>
<command name="reboot"/></bootloader></kuv>)";
    const std::string loader = read_text(folder.path() / "loader.img");
    const std::string boot = read_text(folder.path() / "boot.img");

    kuv::station::StationSources sources = kuv::station::StationSources::platform();
    sources.end_process = [](int) {};
    kuv::station::MyWindow window(sources);
    window.form().configFileLineEdit->setText(QString::fromStdString((folder.path() / "kuv.xml").string()));
    std::mt19937 random(seed);
    std::map<Kind, int> count_by_kind;
    int wrong = 0;
    int hung = 0;
    std::vector<Sample> per_round;
    std::vector<double> round_wall;
    QElapsedTimer wall;
    wall.start();
    const Sample idle_before = sample();
    std::map<std::string, int> kinds_after_first;

    for (int round = 0; round < rounds; ++round) {
        kuv::sim::SimulatorOptions options;
        options.scenario.reboot = {kuv::sim::RebootTrigger::Kind::AfterImage, kLoaderId, {}};
        options.scenario.boot_delay = 100ms;
        const std::vector<Kind> boards = draw_round(options.scenario, random);
        options.device_count = kSlots;
        options.output = folder.path() / ("sim" + std::to_string(round));
        std::vector<kuv::sim::usb::UsbPortPath> ports;
        for (int slot = 0; slot < kSlots; ++slot) {
            ports.push_back({1, {static_cast<std::uint8_t>(1 + slot)}});
        }
        kuv::sim::Simulator simulator(std::move(options),
                                      std::make_unique<kuv::sim::usb::UsbTransport>(std::move(ports)));
        simulator.start();
        for (int slot = 0; slot < kSlots; ++slot) {
            window.dispatch_new_task(QString::fromStdString(simulator.device(slot).force_load_address()));
        }

        // At rest: a finished board shows its completion line; any other has stopped for five seconds (the
        // hand-over to the fastboot device stops the panel for a moment too).
        std::vector<qint64> stopped_since(kSlots, -1);
        const auto log_of = [&](int slot) {
            kuv::station::MyDevPort* panel =
                window.dev_group_list()[static_cast<std::size_t>(slot)]->device_widget();
            return panel == nullptr ? std::string() : panel->form().logShow->toPlainText().toStdString();
        };
        const bool at_rest = run_until(
            [&] {
                bool all = true;
                for (int slot = 0; slot < kSlots; ++slot) {
                    kuv::station::MyDevPort* panel =
                        window.dev_group_list()[static_cast<std::size_t>(slot)]->device_widget();
                    const bool resting = panel != nullptr && panel->stop_flag() && panel->threads_ended();
                    const bool complete = resting && count_of(log_of(slot), "xml命令执行完成") > 0;
                    if (!resting) {
                        stopped_since[slot] = -1;
                    } else if (stopped_since[slot] < 0) {
                        stopped_since[slot] = wall.elapsed();
                    }
                    all = all && (complete || (resting && wall.elapsed() - stopped_since[slot] > 5000));
                }
                return all;
            },
            180s);
        if (!at_rest) {
            ++hung;
        }

        for (int slot = 0; slot < kSlots; ++slot) {
            const Kind kind = boards[static_cast<std::size_t>(slot)];
            ++count_by_kind[kind];
            const KindInfo& info = kinds().at(kind);
            const std::string log = log_of(slot);
            const auto& device = simulator.device(slot);
            const std::string commands =
                read_text(device.recorder().folder() / "fastboot" / "commands.jsonl");
            const int flashes = count_of(commands, "\"flash:boot\"");
            bool ok =
                (count_of(log, "xml命令执行完成") > 0) == info.completes && (flashes > 0) == info.flashed;
            if (info.completes) {
                ok = ok && flashes == 1 &&
                     read_text(device.recorder().folder() / "fastboot" / "boot.img") == boot;
                bool image_ok = false;
                for (const auto& image : device.recorder().images()) {
                    image_ok = image_ok || (image.status == "verified" && image.image_id == kLoaderId &&
                                            read_text(device.recorder().folder() / image.file) == loader);
                }
                ok = ok && image_ok;
            }
            if (!ok) {
                ++wrong;
                std::fprintf(stderr, "round %d slot %d (%s): completed %d, boot flashed %d times\n", round,
                             slot, info.name, count_of(log, "xml命令执行完成"), flashes);
            }
        }
        for (kuv::station::MyDevGroupPort* slot : window.dev_group_list()) {
            if (slot->device_widget() != nullptr) {
                slot->form().bindButton->click();
            }
        }
        simulator.stop();
        // Unbound panels are destroyed once their threads have ended.
        run_until([] { return false; }, 1000ms);
        per_round.push_back(sample());
        if (round == 0) {
            kinds_after_first = descriptor_kinds();
        }
        round_wall.push_back(static_cast<double>(wall.elapsed()) / 1000.0);
    }

    std::printf("window soak: %d rounds of %d boards, seed %u\n", rounds, kSlots, seed);
    std::printf("\n%-22s %8s %12s %9s %10s %9s\n", "", "threads", "descriptors", "children", "rss KiB",
                "wall s");
    print_row("window built", idle_before, 0);
    const std::size_t middle = per_round.size() / 2;
    const auto median_of = [&](long Sample::*field) {
        std::vector<long> values;
        for (const Sample& s : per_round) {
            values.push_back(s.*field);
        }
        std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
        return values[middle];
    };
    Sample median;
    median.threads = median_of(&Sample::threads);
    median.descriptors = median_of(&Sample::descriptors);
    median.children = median_of(&Sample::children);
    median.rss_kib = median_of(&Sample::rss_kib);
    print_row("round 1", per_round.front(), round_wall.front());
    print_row("round " + std::to_string(middle + 1) + " (median)", median, round_wall[middle]);
    print_row("round " + std::to_string(per_round.size()) + " (last)", per_round.back(), round_wall.back());
    std::printf("\nboards by fault:");
    for (const auto& [kind, count] : count_by_kind) {
        std::printf(" %s %d;", kinds().at(kind).name, count);
    }
    std::printf("\ndescriptors gained since round 1:");
    for (const auto& [kind, count] : descriptor_kinds()) {
        const int before = kinds_after_first.count(kind) != 0 ? kinds_after_first.at(kind) : 0;
        if (count != before) {
            std::printf(" %s %+d;", kind.c_str(), count - before);
        }
    }
    std::printf("\nwrong outcomes %d; rounds that did not come to rest within 180 s %d\n", wrong, hung);
    std::fflush(stdout);
    // Ends without tearing the window down (as the bench_window does); the folder goes first.
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path(), ignored);
    fs::remove_all(folder.path(), ignored);
    std::_Exit(wrong == 0 && hung == 0 ? 0 : 1);
}
