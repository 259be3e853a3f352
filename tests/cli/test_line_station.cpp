// The line mode's station in this process: which boards it starts and when, as its lines say, with the USB
// bus it polls played by the test. A board's session here waits for its port on the real bus, where it never
// comes, until the session's time limit ends it: each session lasts that limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/line_station.h"
#include "core/usb_ids.h"
#include "support/hang_guard.h"
#include "support/temp_folder.h"

namespace kuv::cli {
namespace {

using namespace std::chrono_literals;

// The bus the station polls: the devices the test has put on it now.
class PlayedBus {
  public:
    UsbBusOpener opener() {
        return [this]() -> std::unique_ptr<UsbBus> {
            const std::lock_guard<std::mutex> guard(mutex_);
            ++looks_;
            return std::make_unique<Bus>(devices_);
        };
    }
    void set(std::vector<UsbDevice> devices) {
        const std::lock_guard<std::mutex> guard(mutex_);
        devices_ = std::move(devices);
    }
    std::size_t looks() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return looks_;
    }

  private:
    class Bus : public UsbBus {
      public:
        explicit Bus(std::vector<UsbDevice> devices) : devices_(std::move(devices)) {}
        std::vector<UsbDevice> devices() override { return devices_; }
        UsbStrings strings(const UsbDevice&) override { return {}; }

      private:
        std::vector<UsbDevice> devices_;
    };

    mutable std::mutex mutex_;
    std::vector<UsbDevice> devices_;
    std::size_t looks_ = 0;
};

// A board in its boot ROM at /usb/1-<port>, enumerated with device number `address`.
UsbDevice board_at(std::uint8_t port, std::uint8_t address) {
    return {UsbLocation{1, {port}}, address, kForceLoadVendorId, kForceLoadProductId};
}

class LineStationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(work_.path() / "loader.img") << std::string(1000, 'k');
        std::ofstream(work_.path() / "kuv.xml")
            << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x7" path="loader.img" cycle="1"/>
</bootrom></kuv>)";
    }
    void TearDown() override { stop(); }

    void start_station() {
        LineOptions options;
        options.xml_path = (work_.path() / "kuv.xml").string();
        options.result_dir = work_.path() / "results";
        options.log_dir = work_.path() / "runLogs";
        options.poll_interval = 10ms;
        // Every session ends by its time limit, 0.7 s after it starts.
        options.limits.second = 1ms;
        options.limits.serial_base_seconds = 700;
        station_ = std::make_unique<LineStation>(std::move(options),
                                                 NewPortPoller::over_usb_bus(bus_.opener()), writer_);
        const std::size_t looks = bus_.looks();
        thread_ = std::thread([this] { station_->run([this] { return stopping_.load(); }); });
        ASSERT_TRUE(wait_until([&] { return bus_.looks() >= looks + 2; }))
            << "the station did not look at the bus";
    }
    void stop() {
        if (thread_.joinable()) {
            const test::HangGuard guard(5s, "the line station did not end its sessions when asked to");
            stopping_ = true;
            thread_.join();
        }
    }

    // Puts `devices` on the bus and waits until the station has taken two looks at it.
    void plug(std::vector<UsbDevice> devices) {
        bus_.set(std::move(devices));
        const std::size_t looks = bus_.looks();
        ASSERT_TRUE(wait_until([&] { return bus_.looks() >= looks + 2; })) << "the station stopped polling";
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    // What the station said of the board at `port`, in order: when it was plugged, started and had its
    // result (the session's own lines left out, the start and result lines shortened).
    std::vector<std::string> said_for(const std::string& port) const {
        static const std::regex form(R"(^(\S+) +\d\d:\d\d:\d\d\.\d\d\d  (.*)$)");
        std::vector<std::string> texts;
        const std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string& line : lines_) {
            std::smatch match;
            if (std::regex_match(line, match, form) && match[1] == port) {
                std::string text = match[2];
                if (text.rfind("result", 0) == 0) {
                    texts.emplace_back("result");
                } else if (text.rfind("start  log ", 0) == 0) {
                    texts.emplace_back("start");
                } else if (text.rfind("plugged", 0) == 0) {
                    texts.push_back(text);
                }
            }
        }
        return texts;
    }
    std::size_t count(const std::string& port, const std::string& text) const {
        const std::vector<std::string> texts = said_for(port);
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }
    std::string output() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::string all;
        for (const std::string& line : lines_) {
            all += line + "\n";
        }
        return all;
    }

    test::TempFolder work_;
    PlayedBus bus_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LineWriter writer_{[this](std::string_view line) {
        const std::lock_guard<std::mutex> guard(mutex_);
        lines_.emplace_back(line);
    }};
    std::unique_ptr<LineStation> station_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A board that enumerates again on a port whose session still runs (it reset, or was pulled and the next one
// plugged) waits for that session to end: one port never has two sessions, however often it enumerates
// meanwhile. A board on another port starts at once.
TEST_F(LineStationTest, ABoardOnAPortWhoseSessionRunsWaitsForItsEnd) {
    struct Case {
        const char* what;
        std::vector<std::vector<UsbDevice>> looks;  // what the bus shows while the first session runs
        bool same_port;
    };
    const std::vector<Case> cases = {
        {"enumerated again", {{board_at(4, 6)}}, true},
        {"enumerated again twice", {{board_at(4, 6)}, {board_at(4, 7)}}, true},
        {"pulled and plugged again", {{}, {board_at(4, 6)}}, true},
        {"another port", {{board_at(4, 5), board_at(5, 6)}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        bus_.set({});
        stopping_ = false;
        start_station();
        plug({board_at(4, 5)});
        ASSERT_TRUE(wait_until([&] { return count("/usb/1-4", "start") == 1; })) << output();
        for (const std::vector<UsbDevice>& look : c.looks) {
            plug(look);
        }
        ASSERT_EQ(count("/usb/1-4", "result"), 0U) << "the first session ended before the test looked\n"
                                                   << output();
        if (c.same_port) {
            EXPECT_EQ(said_for("/usb/1-4"),
                      (std::vector<std::string>{"plugged", "start", "plugged; waiting for a free session"}))
                << output();
            EXPECT_EQ(station_->sessions_running(), 1U);
            // Once the first session has ended, the waiting board gets the port's next one.
            EXPECT_TRUE(wait_until([&] { return count("/usb/1-4", "start") == 2; }, 10s)) << output();
            EXPECT_EQ(said_for("/usb/1-4"),
                      (std::vector<std::string>{"plugged", "start", "plugged; waiting for a free session",
                                                "result", "start"}))
                << output();
        } else {
            EXPECT_TRUE(wait_until([&] { return count("/usb/1-5", "start") == 1; })) << output();
            EXPECT_EQ(said_for("/usb/1-5"), (std::vector<std::string>{"plugged", "start"})) << output();
            EXPECT_EQ(count("/usb/1-4", "result"), 0U) << output();
        }
        stop();
    }
}

}  // namespace
}  // namespace kuv::cli
