// The timing guard with the rates and allowances a panel gives it (the defaults): each stage's limit is its
// own fixed time plus the sum of its image files at its own rate, and a stage is stopped just after its
// limit, not just before it.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "burn_test_host.h"
#include "engine/timing_guard.h"
#include "support/temp_folder.h"

namespace kuv::engine::testing {
namespace {

using namespace std::chrono_literals;

struct LimitCase {
    const char* name;
    const char* dev_name;
    double limit;  // seconds from the guard's start
    const char* message;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class GuardDefaultsTest : public ::testing::TestWithParam<LimitCase> {
  protected:
    void SetUp() override {
        // Force-load images of 51200 bytes in all; two partitions of 3 and 6 MiB.
        const std::pair<const char*, std::uintmax_t> files[] = {
            {"a.img", 25600}, {"b.img", 25600}, {"boot.img", 3 * 1048576}, {"system.img", 6 * 1048576}};
        for (const auto& [name, size] : files) {
            std::ofstream(folder_.path() / name).close();
            std::filesystem::resize_file(folder_.path() / name, size);
        }
        const auto image = [](const char* key, const char* value, const char* path) {
            return ConfigEntry{"image", {{"name", path}, {key, value}, {"path", path}}};
        };
        panel_.set_config(
            {ConfigSection{
                 "bootrom", {{"tool", "uart"}}, {image("id", "0x1", "a.img"), image("id", "0x2", "b.img")}},
             ConfigSection{
                 "bootloader",
                 {{"tool", "fastboot"}},
                 {image("partition", "boot", "boot.img"), image("partition", "system", "system.img")}}},
            folder_.path().string() + "/kuv.xml");
    }

    test::TempFolder folder_;
    TestPanel panel_;
};

TEST_P(GuardDefaultsTest, StopsTheStageJustAfterItsOwnLimit) {
    const LimitCase& c = GetParam();
    panel_.set_dev_name(c.dev_name);
    TimingLimits limits;  // the panel's rates and allowances
    limits.poll = 2ms;
    constexpr double kStart = 5000;
    std::atomic<double> now{kStart};
    std::atomic<int> readings{0};
    TimingGuard guard(panel_.words, limits, [&] {
        ++readings;
        return now.load();
    });
    EventFlag run_over;
    std::thread guard_thread([&, what = panel_.burn_run()] { panel_.run_guard(guard, what, run_over); });
    while (readings == 0) {  // the guard has taken its start time
        std::this_thread::sleep_for(1ms);
    }
    // Lets the guard look at the clock a few more times at `seconds` after its start.
    const auto looks_at = [&](double seconds) {
        now = kStart + seconds;
        const int seen = readings;
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (readings < seen + 3 && std::chrono::steady_clock::now() < deadline && panel_.stops() == 0) {
            std::this_thread::sleep_for(1ms);
        }
    };

    looks_at(c.limit - 0.05);
    EXPECT_EQ(panel_.stops(), 0) << "stopped before the limit of " << c.limit << " s";
    looks_at(c.limit + 0.05);
    const bool stopped = panel_.wait_for_stops(1, 2s);
    run_over.set();
    guard_thread.join();
    EXPECT_TRUE(stopped) << "not stopped after the limit of " << c.limit << " s";
    EXPECT_EQ(panel_.lines(), std::vector<std::string>{c.message});
}

INSTANTIATE_TEST_SUITE_P(
    Stages, GuardDefaultsTest,
    // 120 s + 51200 / 10240 B/s; 60 s + 9 MiB / 3 MiB/s.
    ::testing::Values(LimitCase{"ForceLoad", "/dev/ttyUSB0", 125.0, "=======强制升级超时======="},
                      LimitCase{"Fastboot", "0123456789ABCDEF", 63.0, "=======fastboot升级超时======="}),
    [](const ::testing::TestParamInfo<LimitCase>& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace kuv::engine::testing
