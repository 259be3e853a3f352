// A shift of the production line: the real `kuv --line` program downloads board after board on emulated USB
// ports, each board with a fault drawn from a seeded table (or none). For every board the outcome in its
// record must be the one its fault calls for; every image a board verified must equal its file, byte for
// byte; a board is flashed exactly when its force-load phase succeeded. After every round (one board per
// port) the kuv process's threads, open descriptors, child processes and resident memory are sampled; the
// table shows the first, median and last round, and the same figures while idle before and after.
//
// Usage: build/bench_line_soak [boards] [ports] [seed] [--quick]   (default 500 boards on 8 ports, seed 1;
// --quick leaves out the faults that end only by a time limit, for a short run)
// Exit status 0 when every board had its expected outcome and nothing was corrupted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/kuv_packet.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kuv::PacketType;
using kuv::sim::Fault;
using kuv::sim::FaultAction;
using kuv::sim::Scenario;

// ---- the fault table ------------------------------------------------------------------------------------

enum class Kind {
    // The order of these values matters: kinds() is a map sorted by them, and draw_faults builds
    // its ranges in that order, so moving one changes what a given seed draws.
    none,
    resendable_nak,
    final_nak,
    silence,
    unplug_mid_image,
    unplug_after_answer,
    refused_flash,
    fastboot_never_comes
};

// One row of the fault table: the label for the output, the share in the draw and the outcome that
// main holds the board's record against.
struct KindInfo {
    const char* name;
    int weight;  // out of the sum of all weights
    int status;  // the console's exit status the board must end with
};

const std::map<Kind, KindInfo>& kinds() {
    static const std::map<Kind, KindInfo> table = {
        {Kind::none, {"none", 50, 0}},
        {Kind::resendable_nak, {"resendable NAK", 14, 0}},
        {Kind::final_nak, {"final NAK", 8, 3}},
        {Kind::silence, {"silence", 3, 3}},
        {Kind::unplug_mid_image, {"unplug mid-image", 8, 3}},
        {Kind::unplug_after_answer, {"unplug after the answer", 6, 3}},
        {Kind::refused_flash, {"refused flash", 10, 6}},
        {Kind::fastboot_never_comes, {"fastboot never comes", 1, 4}},
    };
    return table;
}

// A NAK reason travels as its index in kuv::nak_info. Looking it up by text keeps the fault table
// independent of that order, and an unknown text throws instead of quietly injecting a different
// reason.
std::uint8_t reason_code(std::string_view text) {
    for (std::size_t i = 0; i < kuv::nak_info.size(); ++i) {
        if (kuv::nak_info[i] == text) {
            return static_cast<std::uint8_t>(i);
        }
    }
    throw std::runtime_error("no NAK reason " + std::string(text));
}

// The same id stands as 0x7 in the XML of write_configuration. The faults, the reboot trigger and
// the image comparison in main all depend on the two agreeing.
constexpr std::uint32_t kLoaderId = 7;

// Fills in what the force-load faults share. Every fault is tied to the loader image unless the
// caller clears image_id, and a NAK needs its reason set afterwards.
Fault fault_for(int device, int board, PacketType type, FaultAction action, std::uint32_t nth) {
    Fault fault;
    fault.device = device;
    fault.board = board;
    fault.type = type;
    fault.image_id = kLoaderId;
    fault.nth = nth;
    fault.action = action;
    return fault;
}

// Draws each board's fault and writes the force-load ones into the scenario. A refused flash is given to the
// simulator as devices x boards (the fastboot behaviour's lists), so it is drawn as such: a few ports and
// the boards of a few rounds; a board there without a force-load fault is refused.
// Quick leaves out the faults that end only by a time limit (silence, the bootloader that never comes).
std::vector<std::vector<Kind>> draw_faults(Scenario& scenario, int ports, int rounds, unsigned seed,
                                           bool quick) {
    // One generator feeds the board draws and then both shuffles, so an extra draw anywhere
    // changes everything after it for the same seed.
    std::mt19937 random(seed);
    // Holds running totals, not single weights. In a full run they are 50, 64, 72, 75, 83, 89 and
    // 90; with `quick` they are 50, 64, 72, 80 and 86.
    std::vector<std::pair<Kind, int>> weighted;
    int total = 0;
    for (const auto& [kind, info] : kinds()) {
        const bool waits_for_a_limit = kind == Kind::silence || kind == Kind::fastboot_never_comes;
        if (kind != Kind::refused_flash && !(quick && waits_for_a_limit)) {
            total += info.weight;
            weighted.emplace_back(kind, total);
        }
    }
    std::vector<std::vector<Kind>> table(static_cast<std::size_t>(ports),
                                         std::vector<Kind>(static_cast<std::size_t>(rounds), Kind::none));
    for (int device = 0; device < ports; ++device) {
        for (int board = 0; board < rounds; ++board) {
            // Draws from 1 to the total and takes the first kind whose running total reaches the
            // number: 50 is still none, 51 is a resendable NAK, 70 a final NAK. The last running
            // total equals `total`, so the search always finds an entry and can be dereferenced.
            const int draw = std::uniform_int_distribution<int>(1, total)(random);
            const Kind kind = std::find_if(weighted.begin(), weighted.end(), [&](const auto& w) {
                                  return draw <= w.second;
                              })->first;
            table[device][board] = kind;
            switch (kind) {
                case Kind::none:
                // Never drawn, since it is left out of the weighted list; refused flashes are
                // placed after this loop.
                case Kind::refused_flash:
                    break;
                case Kind::resendable_nak: {
                    Fault fault = fault_for(device, board, PacketType::DL_DATA, FaultAction::Nak, 2);
                    // With this reason the console is expected to recover, so the board should
                    // still end with status 0 and be flashed; "error verify" below must end the
                    // board with status 3.
                    fault.reason = reason_code("error crc");
                    scenario.faults.push_back(fault);
                    break;
                }
                case Kind::final_nak: {
                    Fault fault = fault_for(device, board, PacketType::DL_DATA, FaultAction::Nak, 2);
                    fault.reason = reason_code("error verify");
                    scenario.faults.push_back(fault);
                    break;
                }
                case Kind::silence: {
                    Fault fault = fault_for(device, board, PacketType::CONN_START, FaultAction::Silent, 0);
                    // CONN_START precedes the DL_INFO that announces an image, so the loader id
                    // preset by fault_for has to be cleared here.
                    fault.image_id.reset();
                    scenario.faults.push_back(fault);
                    break;
                }
                case Kind::unplug_mid_image:
                    scenario.faults.push_back(
                        fault_for(device, board, PacketType::DL_DATA, FaultAction::Unplug, 3));
                    break;
                case Kind::unplug_after_answer:
                    scenario.faults.push_back(
                        fault_for(device, board, PacketType::DL_INFO, FaultAction::UnplugAfter, 1));
                    break;
                case Kind::fastboot_never_comes:
                    // The boot ROM answers the last image and leaves; no bootloader follows.
                    scenario.faults.push_back(
                        fault_for(device, board, PacketType::CONN_END, FaultAction::UnplugAfter, 1));
                    break;
            }
        }
    }
    // Refused flashes: two ports, a tenth of the rounds.
    std::vector<int> devices(static_cast<std::size_t>(ports));
    std::iota(devices.begin(), devices.end(), 0);
    // Shuffling the full list and cutting it short picks distinct ports; the boards below are
    // picked the same way.
    std::shuffle(devices.begin(), devices.end(), random);
    devices.resize(std::min<std::size_t>(2, devices.size()));
    std::vector<int> boards(static_cast<std::size_t>(rounds));
    std::iota(boards.begin(), boards.end(), 0);
    std::shuffle(boards.begin(), boards.end(), random);
    // At least one board, even in a run of fewer than ten rounds. With 63 rounds it is 6 board
    // numbers, which on two ports gives up to 12 refused flashes.
    boards.resize(std::max<std::size_t>(1, boards.size() / 10));
    // dtbo is the second partition flashed, so a refused board has already had boot written; main
    // counts on this when it works out the expected flashes.
    scenario.fastboot.fail_partitions = {"dtbo"};
    scenario.fastboot.fail_devices = devices;
    scenario.fastboot.fail_boards = boards;
    for (const int device : devices) {
        for (const int board : boards) {
            // Only boards whose force-load phase succeeds get as far as dtbo, so the others keep
            // the outcome of their own fault. A board with a resendable NAK keeps that fault in
            // the scenario as well, but is now expected to end with the refusal's status.
            if (table[device][board] == Kind::none || table[device][board] == Kind::resendable_nak) {
                table[device][board] = Kind::refused_flash;
            }
        }
    }
    return table;
}

// ---- the kuv process ------------------------------------------------------------------------------------

struct Sample {
    long threads = 0;
    long descriptors = 0;
    long children = 0;
    long rss_kib = 0;
};

// Reads one number from /proc/PID/status. The colon in the comparison keeps a name from matching a
// longer one, and strtol skips the blanks before the number and stops at a unit behind it. Returns
// -1 when the process is gone or has no such field.
long status_field(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

Sample sample(pid_t pid) {
    Sample s;
    s.threads = status_field(pid, "Threads");
    s.rss_kib = status_field(pid, "VmRSS");
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop and a count of 0
    // instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        (void)entry;
        ++s.descriptors;
    }
    // Finds children by walking all processes and comparing their parent. Entries that are not
    // processes have no readable stat file and drop out when the extraction fails. A child that
    // has ended but was not waited for still has its entry, so it is counted too.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        int child = 0;
        std::string name, state;
        long parent = 0;
        if (stat >> child >> name >> state >> parent && parent == pid) {
            ++s.children;
        }
    }
    return s;
}

// A file that cannot be read yields an empty string. For the command log in main this means no
// flashes, and for a recorded image a mismatch with the loader.
std::string read_text(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    std::string bytes(error ? 0 : size, '\0');
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The content is pseudo-random but depends only on the seed, so the files are the same in every
// run, and the different seeds keep the three images distinct.
void write_bytes(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

fs::path write_configuration(const fs::path& folder) {
    // 65636 bytes: at 16372 data bytes per packet that is four full packets and one of 148, so the
    // faults set on a later DL_DATA packet have one to hit.
    write_bytes(folder / "loader.img", 64 * 1024 + 100, 1);
    write_bytes(folder / "boot.img", 64 * 1024, 2);
    write_bytes(folder / "dtbo.img", 16 * 1024, 3);
    const fs::path xml = folder / "kuv.xml";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before its path is returned.
    std::ofstream(xml) << R"(<kuv><bootrom baud="115200">
<image name="loader" id="0x7" path="loader.img" cycle="3"/></bootrom>
<bootloader tool="fastboot"><image name="boot" partition="boot" path="boot.img" cycle="1"/>
<image name="dtbo" partition="dtbo" path="dtbo.img" cycle="2"/><command name="reboot"/></bootloader></kuv>)";
    return xml;
}

struct Record {
    std::string started;
    // -1 stands for no usable status and equals no expected one, so a record without an outcome
    // counts as wrong.
    int status = -1;
};

// The records kuv wrote, by port, in the order of their start.
std::map<std::string, std::vector<Record>> read_records(const fs::path& folder) {
    std::map<std::string, std::vector<Record>> by_port;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        const QJsonObject record =
            QJsonDocument::fromJson(QByteArray::fromStdString(read_text(entry.path()))).object();
        // A file that does not parse gives an empty object and lands under an empty port name,
        // which main never looks up.
        by_port[record.value(QStringLiteral("port")).toString().toStdString()].push_back(
            {record.value(QStringLiteral("started")).toString().toStdString(),
             record.value(QStringLiteral("outcome")).toObject().value(QStringLiteral("status")).toInt(-1)});
    }
    for (auto& [port, records] : by_port) {
        // main takes a record's position in this list as its board number, so the order matters.
        // The start times are compared as text, which requires a format whose text order is also
        // its time order.
        std::sort(records.begin(), records.end(),
                  [](const Record& a, const Record& b) { return a.started < b.started; });
    }
    return by_port;
}

// Only counts the files without parsing them, as main calls it every 20 ms while it waits. A
// folder that does not exist yet counts as 0.
std::size_t record_count(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
}

void print_row(const char* label, const Sample& s, double wall) {
    std::printf("%-22s %8ld %12ld %9ld %10ld %9.1f\n", label, s.threads, s.descriptors, s.children, s.rss_kib,
                wall);
}

}  // namespace

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    const int wanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    // At least one port and at most 16; text that is not a number becomes 0 in atoi and ends up as
    // 1.
    const int ports = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 16) : 8;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
    // Recognised only as the fourth argument, so boards, ports and seed must be given before it.
    const bool quick = argc > 4 && std::string(argv[4]) == "--quick";
    // Rounded up so that every port gets the same number of boards: 500 boards on 8 ports become
    // 63 rounds, which makes 504 boards.
    const int rounds = (wanted + ports - 1) / ports;
    const int boards = rounds * ports;
    // The kuv program is taken from the directory of this executable, whatever the working
    // directory is.
    const fs::path kuv_program = fs::read_symlink("/proc/self/exe").parent_path() / "kuv";
    kuv::bench::TemporaryFolder folder("kuv-line-soak");

    kuv::sim::SimulatorOptions sim_options;
    // A reference into sim_options: everything has to be set through it before the options are
    // moved into the simulator, and it must not be used after that.
    Scenario& scenario = sim_options.scenario;
    scenario.reboot = {kuv::sim::RebootTrigger::Kind::AfterImage, kLoaderId, {}};
    scenario.boot_delay = 50ms;
    scenario.plug_delay = 1500ms;  // after the station's first look
    scenario.boards_per_device = rounds;
    scenario.replug_delay = 200ms;
    // A board the station has given up on is pulled, as the operator does, and the next one plugged.
    scenario.pulled_after = 10s;
    const auto table = draw_faults(scenario, ports, rounds, seed, quick);
    sim_options.device_count = ports;
    sim_options.output = folder.path() / "sim-out";
    // The transport before any thread: its testbed sets the environment kuv inherits.
    auto transport = std::make_unique<kuv::sim::usb::UsbTransport>(kuv::sim::usb::default_port_paths(ports));
    kuv::sim::Simulator simulator(std::move(sim_options), std::move(transport));
    const fs::path xml = write_configuration(folder.path());
    const fs::path results = folder.path() / "results";

    QProcess kuv;
    kuv.setWorkingDirectory(QString::fromStdString(folder.path().string()));
    // Output goes to files rather than pipes, since nothing here reads from the process while it
    // runs and a full pipe would block it.
    kuv.setStandardOutputFile(QString::fromStdString((folder.path() / "kuv.out").string()));
    kuv.setStandardErrorFile(QString::fromStdString((folder.path() / "kuv.err").string()));
    kuv.start(QString::fromStdString(kuv_program.string()),
              {QStringLiteral("--line"), QStringLiteral("-path"), QString::fromStdString(xml.string()),
               QStringLiteral("--result-dir"), QString::fromStdString(results.string()),
               QStringLiteral("--max-boards"), QString::number(ports)});
    if (!kuv.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start %s\n", kuv_program.c_str());
        return 2;
    }
    const auto pid = static_cast<pid_t>(kuv.processId());
    std::this_thread::sleep_for(1s);
    const auto started = std::chrono::steady_clock::now();
    const auto wall = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Taken before the simulator starts, so no board has been plugged yet; this is the baseline
    // for the idle row at the end.
    const Sample idle_before = sample(pid);
    simulator.start();

    std::printf("line soak: %d boards on %d ports (%d rounds), seed %u\n", boards, ports, rounds, seed);
    std::vector<Sample> per_round;
    std::vector<double> round_wall;
    // One limit for the whole run, not for each round: 63 rounds get 930 seconds.
    const auto deadline = started + std::chrono::seconds(300 + 10 * rounds);
    bool hung = false;
    for (int round = 1; round <= rounds; ++round) {
        // A round is over when the total number of records reaches round x ports, for example 24
        // after round 3 on 8 ports. The ports do not wait for one another, so a fast port may
        // already be on a later board when the sample is taken.
        while (record_count(results) < static_cast<std::size_t>(round * ports)) {
            if (std::chrono::steady_clock::now() > deadline || kuv.state() == QProcess::NotRunning) {
                // Ends the sampling, but the checks below still run on whatever was recorded, so
                // the output shows which boards are missing.
                hung = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (hung) {
            break;
        }
        // Sample and time are added together, so one index gives both for the same round.
        per_round.push_back(sample(pid));
        round_wall.push_back(wall());
    }
    // Idle again: every session has ended and the simulated boards are gone.
    simulator.all_finished().wait_for(30s);
    std::this_thread::sleep_for(1500ms);
    // Set beside the first idle sample, this shows what the process still holds once the boards
    // are done.
    const Sample idle_after = sample(pid);
    ::kill(pid, SIGINT);
    // Gives kuv up to 30 seconds to end after the signal; its records are read only after this.
    kuv.waitForFinished(30000);
    simulator.stop();

    // ---- every board's outcome, images and flashes
    const auto records = read_records(results);
    std::map<std::string, int> wrong_by_kind;
    std::map<Kind, int> count_by_kind;
    int wrong = 0;
    int corrupted = 0;
    int flash_mismatch = 0;
    const std::string loader = read_text(folder.path() / "loader.img");
    for (int device = 0; device < ports; ++device) {
        // Device 0 sits at /usb/1-4, device 1 at /usb/1-5 and so on. The name must match the port
        // that kuv writes into its records, or every board of the port counts as wrong.
        const std::string port = "/usb/1-" + std::to_string(4 + device);
        const auto found = records.find(port);
        // A port without records needs an empty list that outlives the reference bound to it
        // below.
        const std::vector<Record> none;
        const std::vector<Record>& port_records = found == records.end() ? none : found->second;
        int expected_flashes = 0;
        for (int board = 0; board < rounds; ++board) {
            const Kind kind = table[device][board];
            ++count_by_kind[kind];
            const int expected = kinds().at(kind).status;
            // Status 6 belongs here as well, because a refused board fails at dtbo, after boot was
            // flashed. Boards that end with 3 or 4 never reach the first flash.
            if (expected == 0 || expected == 6) {
                ++expected_flashes;
            }
            // Boards and records are paired by position alone. If a board leaves no record, the
            // later ones move up one place and the last boards get -1.
            const int got = board < static_cast<int>(port_records.size()) ? port_records[board].status : -1;
            if (got != expected) {
                ++wrong;
                ++wrong_by_kind[kinds().at(kind).name];
                std::fprintf(stderr, "%s board %d (%s): status %d, expected %d\n", port.c_str(), board,
                             kinds().at(kind).name, got, expected);
            }
        }
        const auto& board_sim = simulator.device(device);
        for (const auto& image : board_sim.recorder().images()) {
            // Only images the simulator marked verified are compared; a transfer cut off by an
            // unplug is expected to be incomplete.
            if (image.status == "verified" && image.image_id == kLoaderId &&
                read_text(board_sim.recorder().folder() / image.file) != loader) {
                ++corrupted;
            }
        }
        const std::string commands = read_text(board_sim.recorder().folder() / "fastboot" / "commands.jsonl");
        int flashes = 0;
        // The quotes are part of the search text, so only the complete command matches and not one
        // for a partition whose name merely begins with boot.
        for (std::size_t at = commands.find("\"flash:boot\""); at != std::string::npos;
             at = commands.find("\"flash:boot\"", at + 1)) {
            ++flashes;
        }
        // Compares the sum over all boards of the port, so it shows that a flash is missing or
        // extra but not on which board.
        if (flashes != expected_flashes) {
            ++flash_mismatch;
            std::fprintf(stderr, "%s: boot flashed %d times, expected %d\n", port.c_str(), flashes,
                         expected_flashes);
        }
    }

    std::printf("\n%-22s %8s %12s %9s %10s %9s\n", "", "threads", "descriptors", "children", "rss KiB",
                "wall s");
    print_row("idle before the boards", idle_before, 0);
    if (!per_round.empty()) {
        std::vector<std::size_t> order(per_round.size());
        std::iota(order.begin(), order.end(), 0);
        print_row("round 1", per_round.front(), round_wall.front());
        // 63 rounds give index 31, shown as round 32; with an even number of rounds it is the
        // upper of the two middle ones.
        const std::size_t middle = per_round.size() / 2;
        const std::string median_label = "round " + std::to_string(middle + 1) + " (median)";
        // The median of each figure over all rounds, shown on the middle round's row for its time.
        Sample median;
        const auto median_of = [&](long Sample::*field) {
            std::vector<long> values;
            for (const Sample& s : per_round) {
                values.push_back(s.*field);
            }
            // nth_element only guarantees the element at `middle`, which is all a median needs. It
            // reorders its input, so it works on a copy and per_round keeps the order of the
            // rounds.
            std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
            return values[middle];
        };
        median.threads = median_of(&Sample::threads);
        median.descriptors = median_of(&Sample::descriptors);
        median.children = median_of(&Sample::children);
        median.rss_kib = median_of(&Sample::rss_kib);
        print_row(median_label.c_str(), median, round_wall[middle]);
        const std::string last_label = "round " + std::to_string(per_round.size()) + " (last)";
        print_row(last_label.c_str(), per_round.back(), round_wall.back());
    }
    print_row("idle after the boards", idle_after, wall());
    std::printf("\nboards by fault:");
    for (const auto& [kind, count] : count_by_kind) {
        std::printf(" %s %d;", kinds().at(kind).name, count);
    }
    std::printf(
        "\nrounds sampled %zu of %d%s; wrong outcomes %d; corrupted images %d; ports flashed a wrong "
        "number of times %d\n",
        per_round.size(), rounds, hung ? " (stopped waiting: a hang)" : "", wrong, corrupted, flash_mismatch);
    // A run that stopped waiting fails even if every board that was recorded had the right
    // outcome.
    return !hung && wrong == 0 && corrupted == 0 && flash_mismatch == 0 ? 0 : 1;
}
