// The window with eight simulated boards at once against one board alone, same images, on emulated USB:
// wall time of the whole two-stage download, KUV's own CPU time per board (the process's, less the
// simulator's threads: the devices and umockdev's worker), the window thread's event-loop latency while the
// slots run (a 10 ms timer probe), and the process's memory and thread count before, during and after (all
// slots unbound); then how long a Stop and an unbinding hold the window's thread while eight boards download.
// Prints a table.
//
// Usage: build/bench_window [MiB per image, default 4] [rounds of eight, default 5]
// Restarts itself under umockdev's preload; runs on the offscreen platform unless QT_QPA_PLATFORM says else.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sim/simulator.h"
#include "sim/usb/usb_testbed.h"
#include "sim/usb/usb_transport.h"
#include "station/my_window.h"
#include "ui_device.h"
#include "ui_group.h"
#include "ui_main_window.h"

namespace kuv::bench {
namespace {

// The application, timing every event it delivers on the window's thread: the slowest ones say what held
// the event loop up.
class TimedApplication : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        QElapsedTimer timer;
        timer.start();
        const double cpu_before = thread_cpu_seconds();
        const int type = event->type();
        const char* receiver_class = receiver->metaObject()->className();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (ms > 30) {
            const double cpu_ms = (thread_cpu_seconds() - cpu_before) * 1000;
            std::string what = std::string(receiver_class) + " event " + std::to_string(type) + " (" +
                               std::to_string(static_cast<int>(cpu_ms)) + " ms CPU)";
            slow_events_.push_back({ms, what});
        }
        return handled;
    }
    // The slow events since the last call, slowest first.
    std::vector<std::pair<double, std::string>> take_slow_events() {
        std::vector<std::pair<double, std::string>> events;
        events.swap(slow_events_);
        std::sort(events.rbegin(), events.rend());
        return events;
    }

  private:
    std::vector<std::pair<double, std::string>> slow_events_;
};

// A field of /proc/self/status in kB (VmRSS, VmHWM) or as a count (Threads).
long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream value(line.substr(name.size() + 1));
            long number = 0;
            value >> number;
            return number;
        }
    }
    return -1;
}

struct Sample {
    long rss_kb = 0;
    long threads = 0;
};

Sample sample_now() {
    return {status_field("VmRSS"), status_field("Threads")};
}

// The user + system CPU seconds of each of the process's threads that is still running and whose name is
// `name`, by thread id.
std::map<long, double> thread_cpu_by_name(const std::string& name) {
    std::map<long, double> threads;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name) {
            continue;
        }
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // After the name in parentheses: state (field 3) ... utime (14), stime (15).
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14) {
                ticks += std::atof(field.c_str());
            }
        }
        threads[std::atol(task.path().filename().c_str())] = ticks / tick;
    }
    return threads;
}

// CPU seconds that the simulator's side of a round has spent since the round began: its devices' threads and
// umockdev's threads that serve the emulated devices' ioctls. The rest of the process is KUV.
class SimulatorCpu {
  public:
    explicit SimulatorCpu(const sim::Simulator& simulator)
        : simulator_(simulator), devices_at_start_(devices_now()), workers_at_start_(workers_now()) {}

    double since_start() const {
        double seconds = devices_now() - devices_at_start_;
        for (const auto& [thread, thread_seconds] : workers_now()) {
            const auto before = workers_at_start_.find(thread);
            seconds += thread_seconds - (before == workers_at_start_.end() ? 0.0 : before->second);
        }
        return seconds;
    }

  private:
    double devices_now() const {
        double seconds = 0;
        for (int device = 0; device < simulator_.device_count(); ++device) {
            seconds += simulator_.device(device).cpu_seconds();
        }
        return seconds;
    }
    static std::map<long, double> workers_now() { return thread_cpu_by_name(sim::usb::kServingThreadName); }

    const sim::Simulator& simulator_;
    double devices_at_start_;
    std::map<long, double> workers_at_start_;
};

// Runs the event loop until `done` holds (checked every 20 ms) or `limit` passed; false on time-out. The loop
// sleeps between events: the window thread's CPU time is the window's own.
template <class Done>
bool run_until(Done done, std::chrono::seconds limit) {
    bool met = done();
    if (met) {
        return true;
    }
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        met = done();
        if (met || clock.elapsed() > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) {
            loop.quit();
        }
    });
    check.start(20);
    loop.exec();
    return met;
}

struct RoundResult {
    double wall_s = 0;
    double kuv_cpu_s = 0;  // the process's CPU time over the download, less the simulator's and the probe's
    double window_cpu_s = 0;     // the part of it on the window's thread
    double bind_latency_ms = 0;  // the tick that waited for the slots to bind and start
    double max_latency_ms = 0;   // every later tick
    Sample peak;
    bool ok = false;
};

struct StopResult {
    double stop_ms = 0;    // the longest Stop press
    double unbind_ms = 0;  // the longest unbind press
    bool ok = false;
};

class Bench {
  public:
    Bench(std::size_t image_bytes) : folder_("kuv-bench-window") {
        std::filesystem::create_directories(folder_.path() / "runLogs");
        std::filesystem::current_path(folder_.path());
        write_image("loader.img", image_bytes, 1);
        write_image("boot.img", image_bytes, 2);
        std::ofstream(folder_.path() / "kuv.xml")
            << R"(<kuv><bootrom tool="uart" baud="115200" cycle="1"><image name="loader" id="0x7" path="loader.img"/>
</bootrom><bootloader tool="fastboot" cycle="1"><image name="boot" partition="boot" path="boot.img"/></bootloader></kuv>)";
    }

    // Downloads `boards` simulated boards at once through the window's slots, then unbinds them all.
    // Boards on emulated USB ports 1-1, 1-2, ..., started, with their output in the bench's folder.
    std::unique_ptr<sim::Simulator> start_simulator(const char* scenario, int boards,
                                                    const std::string& folder) {
        sim::SimulatorOptions options;
        options.scenario = sim::parse_scenario(scenario, "bench scenario");
        options.device_count = boards;
        options.output = folder_.path() / folder;
        std::vector<sim::usb::UsbPortPath> ports;
        for (int board = 0; board < boards; ++board) {
            ports.push_back({1, {static_cast<std::uint8_t>(1 + board)}});
        }
        auto simulator = std::make_unique<sim::Simulator>(
            std::move(options), std::make_unique<sim::usb::UsbTransport>(std::move(ports)));
        simulator->start();
        return simulator;
    }

    RoundResult round(station::MyWindow& window, int boards, int round_number) {
        const auto simulator_owner =
            start_simulator(R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100})", boards,
                            "sim" + std::to_string(round_number));
        sim::Simulator& simulator = *simulator_owner;

        RoundResult result;
        QElapsedTimer since_tick;
        since_tick.start();
        QTimer probe;
        bool dispatched = false;
        bool bind_tick_seen = false;
        double probe_cpu_s = 0;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const double probe_started = thread_cpu_seconds();
            const double lag = static_cast<double>(since_tick.nsecsElapsed()) / 1e6 - 10.0;
            if (dispatched && !bind_tick_seen) {
                bind_tick_seen = true;
                result.bind_latency_ms = lag;
            } else {
                result.max_latency_ms = std::max(result.max_latency_ms, lag);
            }
            since_tick.restart();
            const Sample now = sample_now();
            result.peak.rss_kb = std::max(result.peak.rss_kb, now.rss_kb);
            result.peak.threads = std::max(result.peak.threads, now.threads);
            probe_cpu_s += thread_cpu_seconds() - probe_started;
        });
        probe.start(10);
        const SimulatorCpu simulator_cpu(simulator);
        const double process_cpu_before = process_cpu_seconds();
        const double window_cpu_before = thread_cpu_seconds();

        window.form().configFileLineEdit->setText(
            QString::fromStdString((folder_.path() / "kuv.xml").string()));
        QElapsedTimer wall;
        wall.start();
        for (int board = 0; board < boards; ++board) {
            window.dispatch_new_task(QString::fromStdString(simulator.device(board).force_load_address()));
        }
        dispatched = true;
        result.ok = run_until(
            [&] {
                for (int board = 0; board < boards; ++board) {
                    station::MyDevPort* panel =
                        window.dev_group_list()[static_cast<std::size_t>(board)]->device_widget();
                    if (panel == nullptr || panel->form().startRun->text() != station::MyDevPort::startTxt ||
                        !panel->threads_ended()) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(600));
        result.wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        result.kuv_cpu_s =
            process_cpu_seconds() - process_cpu_before - simulator_cpu.since_start() - probe_cpu_s;
        result.window_cpu_s = thread_cpu_seconds() - window_cpu_before - probe_cpu_s;
        probe.stop();

        for (int board = 0; board < boards; ++board) {
            window.dev_group_list()[static_cast<std::size_t>(board)]->form().bindButton->click();
        }
        simulator.stop();
        // Unbound panels are destroyed once their threads have ended.
        run_until([] { return false; }, std::chrono::seconds(1));
        return result;
    }

    // Starts `boards` boards at once, then, while every one of them downloads, presses each panel's Stop and
    // each slot's unbind button: how long the window's thread was held by the stops and by the unbindings
    // (the largest single press of each kind).
    StopResult stop_round(station::MyWindow& window, int boards, int round_number) {
        const auto simulator_owner =
            start_simulator(R"({"reboot": "never"})", boards, "stop" + std::to_string(round_number));
        sim::Simulator& simulator = *simulator_owner;
        window.form().configFileLineEdit->setText(
            QString::fromStdString((folder_.path() / "kuv.xml").string()));
        for (int board = 0; board < boards; ++board) {
            window.dispatch_new_task(QString::fromStdString(simulator.device(board).force_load_address()));
        }
        const auto slot = [&](int board) { return window.dev_group_list()[static_cast<std::size_t>(board)]; };
        StopResult result;
        result.ok = run_until(
            [&] {
                for (int board = 0; board < boards; ++board) {
                    station::MyDevPort* panel = slot(board)->device_widget();
                    if (panel == nullptr || panel->form().progressShow->value() == 0) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(60));
        QElapsedTimer press;
        for (int board = 0; board < boards; ++board) {
            press.start();
            slot(board)->device_widget()->form().startRun->click();
            result.stop_ms = std::max(result.stop_ms, static_cast<double>(press.nsecsElapsed()) / 1e6);
        }
        for (int board = 0; board < boards; ++board) {
            press.start();
            slot(board)->form().bindButton->click();
            result.unbind_ms = std::max(result.unbind_ms, static_cast<double>(press.nsecsElapsed()) / 1e6);
        }
        // Unbound panels are destroyed once their threads have ended.
        run_until([] { return false; }, std::chrono::seconds(1));
        simulator.stop();
        return result;
    }

  private:
    void write_image(const std::string& name, std::size_t size, std::uint32_t seed) {
        std::vector<char> bytes(size);
        std::uint32_t state = seed;
        for (char& byte : bytes) {
            state = state * 1664525U + 1013904223U;
            byte = static_cast<char>(state >> 24);
        }
        std::ofstream(folder_.path() / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
    }

    TemporaryFolder folder_;
};

void print_row(const char* name, const RoundResult& round, int boards, const Sample& after) {
    std::printf("%-22s %9.2f %14.0f %14.0f %10.1f %12.1f %12.1f %10ld %14ld %12ld %s\n", name, round.wall_s,
                round.kuv_cpu_s * 1000 / boards, round.window_cpu_s * 1000 / boards, round.bind_latency_ms,
                round.max_latency_ms, static_cast<double>(round.peak.rss_kb) / 1024.0, round.peak.threads,
                after.threads, after.rss_kb / 1024, round.ok ? "" : "(did not finish)");
}

// The number in `text` when the whole text is a finite number of at least `least`; else nothing.
std::optional<double> number_argument(const char* text, double least) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < least) {
        return std::nullopt;
    }
    return value;
}

constexpr const char* kUsage =
    "usage: bench_window [MiB per image, default 4] [rounds of eight boards, default 5]\n";

}  // namespace
}  // namespace kuv::bench

int main(int argc, char** argv) {
    // Each argument must be a number: anything else would become a 0 MiB image or no round at all.
    const std::optional<double> mib = argc > 1 ? kuv::bench::number_argument(argv[1], 0.001) : 4.0;
    const std::optional<double> rounds_given = argc > 2 ? kuv::bench::number_argument(argv[2], 1) : 5.0;
    if (argc > 3 || !mib || !rounds_given || *rounds_given != std::floor(*rounds_given)) {
        std::fputs(kuv::bench::kUsage, stderr);
        return 2;
    }
    const int rounds = static_cast<int>(*rounds_given);
    kuv::sim::usb::ensure_umockdev_preload(argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    kuv::bench::TimedApplication application(argc, argv);
    kuv::bench::Bench bench(static_cast<std::size_t>(*mib * 1024 * 1024));

    kuv::station::StationSources sources = kuv::station::StationSources::platform();
    sources.end_process = [](int) {};
    kuv::station::MyWindow window(sources);
    const kuv::bench::Sample before = kuv::bench::sample_now();

    std::printf(
        "window: two-stage download, %.1f MiB force-load image + %.1f MiB partition per board, emulated "
        "USB\n",
        *mib, *mib);
    std::printf("%-22s %9s %14s %14s %10s %12s %12s %10s %14s %12s\n", "case", "wall s", "KUV CPU ms/bd",
                "window thr ms", "bind lag", "max lag ms", "peak RSS MiB", "peak thr", "threads after",
                "RSS after");
    std::printf("%-22s %9s %14s %14s %10s %12s %12s %10s %14ld %12ld\n", "window built", "", "", "", "", "",
                "", "", before.threads, before.rss_kb / 1024);
    const kuv::bench::RoundResult one = bench.round(window, 1, 0);
    print_row("1 board", one, 1, kuv::bench::sample_now());
    double eight_wall = 0;
    double eight_cpu_s = 0;
    double largest_lag_ms = 0;
    double largest_bind_lag_ms = 0;
    for (int round = 1; round <= rounds; ++round) {
        const kuv::bench::RoundResult eight = bench.round(window, 8, round);
        eight_wall += eight.wall_s;
        eight_cpu_s += eight.kuv_cpu_s;
        largest_lag_ms = std::max(largest_lag_ms, eight.max_latency_ms);
        largest_bind_lag_ms = std::max(largest_bind_lag_ms, eight.bind_latency_ms);
        print_row(("8 boards, round " + std::to_string(round)).c_str(), eight, 8, kuv::bench::sample_now());
    }
    const kuv::bench::StopResult stopped = bench.stop_round(window, 8, 0);
    std::printf(
        "8 boards stopped and unbound mid-download: longest Stop press %.1f ms, longest unbind press %.1f "
        "ms%s\n",
        stopped.stop_ms, stopped.unbind_ms, stopped.ok ? "" : " (not all were downloading)");
    std::printf("window-thread events over 30 ms (slowest first):");
    for (const auto& [ms, what] : application.take_slow_events()) {
        std::printf(" %.0f ms %s;", ms, what.c_str());
    }
    std::printf("\n");
    const double one_cpu_ms = one.kuv_cpu_s * 1000;
    const double eight_cpu_ms = eight_cpu_s * 1000 / (8.0 * rounds);
    std::printf(
        "KUV's own CPU per board (window process, simulator left out): %.0f ms alone, %.0f ms with eight at "
        "once "
        "(mean of %d rounds); eight / one: %.2f (goal: at most 1.1)\n",
        one_cpu_ms, eight_cpu_ms, rounds, eight_cpu_ms / one_cpu_ms);
    std::printf(
        "largest event-loop lag of the window's thread over %d rounds of eight: %.1f ms (goal: under 100 "
        "ms); "
        "binding eight boards held it for up to %.1f ms\n",
        rounds, largest_lag_ms, largest_bind_lag_ms);
    std::printf("wall time ratio, eight at once / one alone: %.2f (goal: at most 1.3)\n",
                eight_wall / rounds / one.wall_s);
    std::fflush(stdout);
    std::_Exit(0);
}
