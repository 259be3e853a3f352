// The window with eight simulated boards at once against one board alone, same images, on emulated USB:
// wall time of the whole two-stage download, the window thread's event-loop latency while the slots run (a
// 10 ms timer probe), and the process's memory and thread count before, during and after (all slots
// unbound); then how long a Stop and an unbinding hold the window's thread while eight boards download.
// Prints a table.
//
// Usage: build/bench_window [MiB per image, default 4] [rounds of eight, default 1]
// Restarts itself under umockdev's preload; runs on the offscreen platform unless QT_QPA_PLATFORM says else.
#include <QApplication>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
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

// Processes events until `done` holds or `limit` passed; false on time-out.
template <class Done>
bool run_until(Done done, std::chrono::seconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

struct RoundResult {
    double wall_s = 0;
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
        QObject::connect(&probe, &QTimer::timeout, [&] {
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
        });
        probe.start(10);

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

void print_row(const char* name, const RoundResult& round, const Sample& after) {
    std::printf("%-22s %9.2f %10.1f %12.1f %12.1f %10ld %14ld %12ld %s\n", name, round.wall_s,
                round.bind_latency_ms, round.max_latency_ms, static_cast<double>(round.peak.rss_kb) / 1024.0,
                round.peak.threads, after.threads, after.rss_kb / 1024, round.ok ? "" : "(did not finish)");
}

}  // namespace
}  // namespace kuv::bench

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const double mib = argc > 1 ? std::atof(argv[1]) : 4.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    kuv::bench::TimedApplication application(argc, argv);
    kuv::bench::Bench bench(static_cast<std::size_t>(mib * 1024 * 1024));

    kuv::station::StationSources sources = kuv::station::StationSources::platform();
    sources.end_process = [](int) {};
    kuv::station::MyWindow window(sources);
    const kuv::bench::Sample before = kuv::bench::sample_now();

    std::printf(
        "window: two-stage download, %.1f MiB force-load image + %.1f MiB partition per board, emulated "
        "USB\n",
        mib, mib);
    std::printf("%-22s %9s %10s %12s %12s %10s %14s %12s\n", "case", "wall s", "bind lag", "max lag ms",
                "peak RSS MiB", "peak thr", "threads after", "RSS after");
    std::printf("%-22s %9s %10s %12s %12s %10s %14ld %12ld\n", "window built", "", "", "", "", "",
                before.threads, before.rss_kb / 1024);
    const kuv::bench::RoundResult one = bench.round(window, 1, 0);
    print_row("1 board", one, kuv::bench::sample_now());
    double eight_wall = 0;
    for (int round = 1; round <= rounds; ++round) {
        const kuv::bench::RoundResult eight = bench.round(window, 8, round);
        eight_wall = eight.wall_s;
        print_row(("8 boards, round " + std::to_string(round)).c_str(), eight, kuv::bench::sample_now());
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
    std::printf("wall time ratio, eight at once / one alone: %.2f (goal: at most 1.3)\n",
                eight_wall / one.wall_s);
    std::fflush(stdout);
    std::_Exit(0);
}
