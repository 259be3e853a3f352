// Download sessions one after another in one process: every way a session ends leaves no thread and no open
// file behind, so a station that downloads all day holds what it held after its first board.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace kuv::engine
