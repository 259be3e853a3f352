// Download sessions one after another in one process: every way a session ends leaves no thread and no open
// file behind, so a station that downloads all day holds what it held after its first board. And a session on
// a tty that belongs to a USB device goes on to the fastboot device on that device's port by itself. A stop
// between two fastboot entries flashes nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/usb_ids.h"
#include "device/fake_sysfs.h"
#include "device/scripted_bus.h"
#include "engine/session.h"
#include "sim_fixture.h"

namespace kuv::engine {
namespace {

using namespace std::chrono_literals;

std::size_t entries_in(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

struct Held {
    std::size_t threads;
    std::size_t files;
};

Held held_now() {
    return {entries_in("/proc/self/task"), entries_in("/proc/self/fd")};
}

Console quiet_console() {
    Console console;
    console.print = [](std::string_view) {};
    console.print_error = [](std::string_view) {};
    console.log_info = [](std::string_view, const char*) {};
    return console;
}

// Tells when a session has reached its delay entry.
class DelayWatch : public Reporter {
  public:
    void report(const Event& event) override {
        if (std::holds_alternative<DelayStarted>(event)) {
            started.set();
        }
    }
    StopSignal started;
};

class ManySessionsTest : public sim::testing::SimulatorFixture {
  protected:
    void SetUp() override {
        start(R"({"reboot": "never"})");
        sim::testing::write_file(work_.path() / "loader.img", sim::testing::pattern_bytes(40000, 3));
        std::ofstream(work_.path() / "kuv.xml")
            << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x4" path="loader.img" cycle="1"/>
<command name="delay" value="3c"/></bootrom></kuv>)";
        std::ofstream(work_.path() / "quick.xml")
            << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x4" path="loader.img" cycle="1"/>
</bootrom></kuv>)";
    }

    SessionSettings settings(const std::string& port, const char* config) const {
        SessionSettings settings;
        settings.port = port;
        settings.xml_path = (work_.path() / config).string();
        settings.read_timeout = 2;
        settings.write_timeout = 2;
        settings.console = quiet_console();
        settings.limits.second = 20ms;
        return settings;
    }

    // Runs one session of each way of ending and checks the outcome.
    void run_each_kind() {
        {
            SCOPED_TRACE("done");
            DownloadSession session(settings(pty(), "quick.xml"), reporter_);
            session.start();
            session.wait();
            EXPECT_EQ(session.outcome().kind, OutcomeKind::done) << session.outcome().context;
        }
        {
            SCOPED_TRACE("time limit while the port is awaited");
            SessionSettings limited = settings("/dev/kuv-none", "quick.xml");
            limited.limits.serial_base_seconds = 2;
            DownloadSession session(limited, reporter_);
            session.start();
            session.wait();
            EXPECT_EQ(session.outcome().kind, OutcomeKind::time_limit);
        }
        {
            SCOPED_TRACE("stopped in the middle of a long delay, channel open");
            SessionSettings long_limit = settings(pty(), "kuv.xml");
            long_limit.limits.second = 1s;
            DelayWatch delay;
            DownloadSession session(long_limit, delay);
            session.start();
            ASSERT_TRUE(delay.started.wait_for(10s));
            session.abort(OutcomeKind::stopped, "test");
            session.wait();
            EXPECT_EQ(session.outcome().kind, OutcomeKind::stopped);
        }
        {
            SCOPED_TRACE("destroyed while it runs");
            DownloadSession session(settings(pty(), "kuv.xml"), reporter_);
            session.start();
        }
    }

    std::string pty() const { return simulator_->device(0).force_load_address(); }

    sim::testing::TempDir work_;
    SilentReporter reporter_;
};

TEST_F(ManySessionsTest, ThreadsAndOpenFilesDoNotGrow) {
    run_each_kind();  // the first round may set up what the process keeps (Qt's thread data, the log)
    const Held before = held_now();
    for (int round = 0; round < 10; ++round) {
        run_each_kind();
    }
    // Qt runs a QThread's system thread detached: it leaves the process a moment after wait() has returned.
    Held after = held_now();
    for (int look = 0; look < 50 && after.threads > before.threads; ++look) {
        std::this_thread::sleep_for(100ms);
        after = held_now();
    }
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.files, before.files);
}

// Holds the session between its first and second fastboot entry until the test lets it go on, and tells
// when the time limit has run out and when the session's early end has stopped its phase.
class BetweenEntries : public Reporter {
  public:
    void report(const Event& event) override {
        if (std::holds_alternative<EntryDone>(event) && ++entries_done_ == 1) {
            between.set();
            EXPECT_TRUE(go_on.wait_for(10s)) << "the test did not let the session go on";
        } else if (std::holds_alternative<TimeLimitReached>(event)) {
            limit_reached = true;
        } else if (std::holds_alternative<PhaseState>(event)) {
            phase_stopped.set();
        }
    }
    StopSignal between;
    StopSignal go_on;
    std::atomic<bool> limit_reached{false};
    StopSignal phase_stopped;

  private:
    std::atomic<int> entries_done_{0};
};

// A board already in its bootloader, named by its fastboot serial number: the session runs the fastboot
// phase alone.
class FastbootPhaseSessionTest : public sim::testing::SimulatorFixture {};

// Ctrl+C or the time limit that comes between two fastboot entries ends the session there: no later entry
// flashes the board.
TEST_F(FastbootPhaseSessionTest, AStopBetweenTwoEntriesLeavesTheLaterOnesUnflashed) {
    enum class Stop { ctrl_c, time_limit };
    struct Case {
        const char* what;
        Stop stop;
        OutcomeKind kind;
        // The length of one second of the limits: the fastboot phase's limit is 60 of them. In the time-limit
        // case it runs out while the session is held after its first entry.
        std::chrono::milliseconds second;
    };
    const Case cases[] = {{"ctrl+c", Stop::ctrl_c, OutcomeKind::stopped, 1s},
                          {"the time limit", Stop::time_limit, OutcomeKind::time_limit, 30ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hosts_.clear();  // the last case's board is gone
        start(R"({"reboot": {"after_image": 1}, "boot_delay_ms": 50, "fastboot": {}})");
        ASSERT_EQ(host().send_image(1, sim::testing::pattern_bytes(64, 1)), sim::testing::all_acks(1));
        ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 5s));
        sim::testing::TempDir work;
        for (const char* name : {"boot", "dtbo", "vendor"}) {
            sim::testing::write_file(work.path() / (std::string(name) + ".img"),
                                     sim::testing::pattern_bytes(3000, 9));
        }
        std::ofstream(work.path() / "kuv.xml") << R"(<kuv><bootrom baud="115200"></bootrom>
<bootloader tool="fastboot"><image name="boot" partition="boot" path="boot.img" cycle="1"/>
<image name="dtbo" partition="dtbo" path="dtbo.img" cycle="1"/>
<image name="vendor" partition="vendor" path="vendor.img" cycle="1"/></bootloader></kuv>)";

        SessionSettings settings;
        settings.port = simulator_->device(0).fastboot_serial();
        settings.xml_path = (work.path() / "kuv.xml").string();
        settings.console = quiet_console();
        settings.fastboot_tool = "fastboot";
        settings.capture_fastboot_output = true;
        settings.limits.second = c.second;
        BetweenEntries hold;
        DownloadSession session(settings, hold);
        session.start();
        ASSERT_TRUE(hold.between.wait_for(10s)) << "the first entry did not end";
        if (c.stop == Stop::ctrl_c) {
            session.abort(OutcomeKind::stopped, "ctrl+c");
        }
        EXPECT_TRUE(hold.phase_stopped.wait_for(10s)) << "the session was not ended";
        EXPECT_EQ(hold.limit_reached, c.stop == Stop::time_limit);
        hold.go_on.set();
        session.wait();

        EXPECT_EQ(session.outcome().kind, c.kind) << session.outcome().context;
        const std::filesystem::path flashed = device_folder() / "fastboot";
        EXPECT_TRUE(std::filesystem::exists(flashed / "boot.img"));
        EXPECT_FALSE(std::filesystem::exists(flashed / "dtbo.img")) << "flashed after the stop";
        EXPECT_FALSE(std::filesystem::exists(flashed / "vendor.img")) << "flashed after the stop";
        simulator_->stop();
    }
}

// Keeps what the switch to the fastboot device said.
class SwitchWatch : public Reporter {
  public:
    void report(const Event& event) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (const auto* found = std::get_if<FastbootDeviceFound>(&event)) {
            found_.push_back(found->serial);
        } else if (std::holds_alternative<SwitchSkipped>(event)) {
            ++skipped_;
        }
    }
    std::vector<std::string> found() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return found_;
    }
    int skipped() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return skipped_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> found_;
    int skipped_ = 0;
};

class TtySessionTest : public sim::testing::SimulatorFixture {};

// The board's boot ROM is a USB serial tty (here a pty that sysfs places on USB port 1-4); once the tty has
// gone, its bootloader is found on that port and flashed.
TEST_F(TtySessionTest, ATtyOnUsbSwitchesToTheFastbootDeviceOnItsPort) {
    start(R"({"reboot": {"after_image": 4}, "boot_delay_ms": 0})");
    sim::testing::TempDir work;
    const Bytes boot = sim::testing::pattern_bytes(30000, 7);
    sim::testing::write_file(work.path() / "loader.img", sim::testing::pattern_bytes(20000, 3));
    sim::testing::write_file(work.path() / "boot.img", boot);
    std::ofstream(work.path() / "kuv.xml")
        << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x4" path="loader.img" cycle="1"/></bootrom>
<bootloader tool="fastboot"><image name="boot" partition="boot" path="boot.img" cycle="1"/></bootloader></kuv>)";

    const std::string tty = simulator_->device(0).force_load_address();
    const kuv::test::FakeSysfs sysfs;
    sysfs.usb_tty(std::filesystem::canonical(tty).filename().string(), "1", "4", "1-4");
    const UsbLocation port{1, {4}};
    kuv::test::ScriptedBus bus(
        {kuv::test::ScriptedBus::Look{{{port, 9, kFastbootVendorId, kFastbootProductId}}}});
    bus.set_serial(port, simulator_->device(0).fastboot_serial());

    SessionSettings settings;
    settings.port = tty;
    settings.xml_path = (work.path() / "kuv.xml").string();
    settings.console = quiet_console();
    settings.fastboot_tool = "fastboot";
    settings.capture_fastboot_output = true;
    settings.limits.second = 100ms;
    settings.scanner_poll = 20ms;
    PlatformDevScan::Sources sources;
    sources.os = Os::Linux;
    sources.open_usb_bus = bus.opener();
    sources.sysfs_root = sysfs.root().string();
    sources.poll = 20ms;
    settings.scanner_sources = sources;
    SwitchWatch watch;
    DownloadSession session(settings, watch);
    session.start();
    session.wait();

    EXPECT_EQ(session.outcome().kind, OutcomeKind::done) << session.outcome().context;
    EXPECT_EQ(watch.found(), std::vector<std::string>{simulator_->device(0).fastboot_serial()});
    EXPECT_EQ(watch.skipped(), 0);
    EXPECT_EQ(sim::testing::read_file(device_folder() / "fastboot" / "boot.img"), boot);
}

}  // namespace
}  // namespace kuv::engine
