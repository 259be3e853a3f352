// The timing guard's limits from the configuration's image sizes, and when it stops a stage, on an injected
// clock.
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

constexpr std::uintmax_t kMiB = 1024 * 1024;

ConfigEntry entry(std::string tag, AttributeList attributes) {
    return ConfigEntry{std::move(tag), std::move(attributes)};
}

class TimingGuardTest : public ::testing::Test {
  protected:
    std::string folder() const { return folder_.path().string() + "/"; }

    // A file of `size` bytes that takes no room on the disk.
    void add_file(const std::string& name, std::uintmax_t size) {
        std::ofstream(folder_.path() / name).close();
        std::filesystem::resize_file(folder_.path() / name, size);
    }

    void configure(std::vector<ConfigEntry> entries) {
        ConfigSection section{"bootrom", {{"tool", "uart"}}, std::move(entries)};
        panel_.set_config({section}, folder() + "kuv.xml");
    }

    // What the guard shows when it starts on the panel's configuration (and, to `totals`, what it counts).
    std::vector<std::string> warnings(ImageTotals* totals = nullptr) {
        panel_.clear_record();
        TimingGuard guard(panel_.words, fast_);
        EventFlag over;
        over.set();
        guard.run(panel_.burn_run(), over);
        if (totals != nullptr) {
            *totals = guard.totals();
        }
        return panel_.lines();
    }

    test::TempFolder folder_;
    TestPanel panel_;
    TimingLimits fast_{10240, 3145728, 120, 60, 5ms};
    EventFlag run_over_;  // set: the engine's run that the guard watches is over
};

TEST_F(TimingGuardTest, LimitsFollowTheImageSizesOfEachStage) {
    add_file("loader.img", kMiB / 2);
    add_file("ddr.bin", kMiB / 2);
    add_file("system.img", 30 * kMiB);
    configure({entry("image", {{"name", "loader"}, {"id", "0x1"}, {"path", "loader.img"}}),
               entry("image", {{"name", "ddr_param"}, {"id", "0x2"}, {"path", folder() + "ddr.bin"}}),
               entry("image", {{"name", "system"}, {"partition", "system"}, {"path", "system.img"}}),
               entry("command", {{"name", "auth"}, {"path", "system.img"}}),
               entry("image", {{"name", "none"}, {"id", "0x3"}, {"path", ""}})});
    run_over_.set();
    TimingGuard guard(panel_.words, fast_);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "second start gives the same limits");
        guard.run(panel_.burn_run(), run_over_);
        EXPECT_EQ(guard.totals().force_download_total_size, kMiB);
        EXPECT_EQ(guard.totals().fastboot_download_total_size, 30 * kMiB);
        EXPECT_DOUBLE_EQ(guard.force_download_time_limit(), 222.4);
        EXPECT_DOUBLE_EQ(guard.fastboot_download_time_limit(), 70);
    }
    EXPECT_EQ(panel_.lines(), std::vector<std::string>{});
}

TEST_F(TimingGuardTest, MissingFilesWarnOnceEachAndAddNothing) {
    add_file("both.img", 100);
    configure({entry("image", {{"id", "0x1"}, {"path", "gone.img"}}),
               entry("image", {{"id", "0x2"}, {"partition", "boot"}, {"path", "gone too.img"}}),
               entry("image", {{"id", "0x3"}, {"partition", "boot"}, {"path", "both.img"}}),
               entry("image", {{"partition", "boot"}, {"path", "sub/gone.img"}})});
    EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING: cannot find " + folder() + "gone.img",
                                                    "WARNING: cannot find " + folder() + "gone too.img",
                                                    "WARNING: cannot find " + folder() + "sub/gone.img"}));
    const ImageTotals totals = image_totals(*panel_.config(), [](const std::string&) {});
    EXPECT_EQ(totals.force_download_total_size, 100U) << "an entry with id and partition counts toward both";
    EXPECT_EQ(totals.fastboot_download_total_size, 100U);
}

// The guard counts the files the engine sends: a relative path with a folder lies in the configuration's
// folder as one without does (not in the working folder), an absolute path is taken as written.
TEST_F(TimingGuardTest, CountsTheFilesTheEngineSendsWhereverTheWorkingFolderIs) {
    std::filesystem::create_directories(folder_.path() / "images");
    add_file("images/boot.img", 3000);
    add_file("loader.img", 200);
    add_file("ddr.bin", 10);
    ASSERT_NE(std::filesystem::current_path(), folder_.path());
    configure({entry("image", {{"name", "loader"}, {"id", "0x1"}, {"path", "loader.img"}}),
               entry("image", {{"name", "ddr_param"}, {"id", "0x2"}, {"path", folder() + "ddr.bin"}}),
               entry("image", {{"name", "boot"}, {"partition", "boot"}, {"path", "images/boot.img"}})});
    ImageTotals totals;
    EXPECT_EQ(warnings(&totals), std::vector<std::string>{}) << "no warning for a file that exists";
    EXPECT_EQ(totals.force_download_total_size, 210U);
    EXPECT_EQ(totals.fastboot_download_total_size, 3000U);
}

// An image entry counts toward the force-load total with an id and toward the fastboot total with a
// partition; only an entry that counts somewhere warns of its missing file.
TEST_F(TimingGuardTest, OnlyAnEntryThatCountsWarnsOfItsMissingFile) {
    std::filesystem::create_directories(folder_.path() / "images");
    add_file("images/x.img", 100);
    struct Case {
        const char* what;
        AttributeList attributes;
        std::uintmax_t force_load;
        std::uintmax_t fastboot;
    };
    const Case cases[] = {
        {"id only", {{"name", "x"}, {"id", "0x1"}}, 100, 0},
        {"partition only", {{"name", "x"}, {"partition", "x"}}, 0, 100},
        {"neither", {{"name", "x"}}, 0, 0},
        {"both", {{"name", "x"}, {"id", "0x1"}, {"partition", "x"}}, 100, 100},
    };
    for (const Case& c : cases) {
        for (const bool present : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (present ? ", file there" : ", file missing"));
            AttributeList attributes = c.attributes;
            attributes.push_back({"path", present ? "images/x.img" : "images/gone.img"});
            configure({entry("image", attributes)});
            ImageTotals totals;
            const std::vector<std::string> shown = warnings(&totals);
            const bool counts = c.force_load != 0 || c.fastboot != 0;
            EXPECT_EQ(shown, !present && counts ? std::vector<std::string>{"WARNING: cannot find " +
                                                                           folder() + "images/gone.img"}
                                                : std::vector<std::string>{});
            EXPECT_EQ(totals.force_download_total_size, present ? c.force_load : 0);
            EXPECT_EQ(totals.fastboot_download_total_size, present ? c.fastboot : 0);
        }
    }
}

struct StageCase {
    const char* name;
    const char* dev_name;
    const char* message;  // empty: the guard only waits for the stop flag
    bool force_images;
    bool fastboot_images;
};

// What GoogleTest prints for a case, and with it the name CTest lists.
void PrintTo(const StageCase& c, std::ostream* out) {
    *out << c.name;
}

class TimingGuardStageTest : public TimingGuardTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(TimingGuardStageTest, StopsTheStageThatRunsPastItsLimit) {
    const StageCase& c = GetParam();
    add_file("a.img", 10240);
    std::vector<ConfigEntry> entries;
    if (c.force_images) {
        entries.push_back(entry("image", {{"id", "0x1"}, {"path", "a.img"}}));
    }
    if (c.fastboot_images) {
        entries.push_back(entry("image", {{"partition", "a"}, {"path", "a.img"}}));
    }
    configure(entries);
    panel_.set_dev_name(c.dev_name);
    std::atomic<double> now{1000};
    std::atomic<int> readings{0};
    TimingGuard guard(panel_.words, fast_, [&] {
        ++readings;
        return now.load();
    });
    std::thread guard_thread([&] { panel_.run_guard(guard, panel_.burn_run(), run_over_); });
    while (readings == 0) {  // the guard has taken its start time
        std::this_thread::sleep_for(1ms);
    }
    // Just inside both limits (121 s and about 60 s), then past the one of the stage.
    now = 1000 + 60;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(panel_.stops(), 0);
    now = 1000 + 121.5;
    const bool stopped = panel_.wait_for_stops(1, 2s);
    run_over_.set();
    guard_thread.join();
    if (std::string(c.message).empty()) {
        EXPECT_FALSE(stopped);
        EXPECT_EQ(panel_.lines(), std::vector<std::string>{});
    } else {
        EXPECT_TRUE(stopped);
        EXPECT_EQ(panel_.lines(), std::vector<std::string>{c.message});
        EXPECT_EQ(panel_.stops(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimingGuardStageTest,
    ::testing::Values(StageCase{"ForceLoadOverTty", "/dev/ttyUSB0", "=======强制升级超时=======", true, true},
                      StageCase{"ForceLoadOverUsb", "/usb/1-2.4", "=======强制升级超时=======", true, false},
                      StageCase{"Fastboot", "0123456789ABCDEF", "=======fastboot升级超时=======", true, true},
                      StageCase{"ForceLoadWithoutImagesHasNoLimit", "/dev/ttyUSB0", "", false, true},
                      StageCase{"FastbootWithoutImagesHasNoLimit", "tcp:127.0.0.1:5554", "", true, false}),
    [](const ::testing::TestParamInfo<StageCase>& case_info) { return std::string(case_info.param.name); });

// A bound device name read into the panel's stage, by each platform branch's rules.
TEST(PanelStage, ABoundNameIsAForceLoadPortOrAFastbootSerialNumber) {
    using Kind = PortAddress::Kind;
    struct NameCase {
        Os os;
        const char* name;
        Kind kind;  // fastboot_serial: a fastboot stage
    };
    const NameCase cases[] = {
        {Os::Linux, "/usb/1-4", Kind::usb_location},
        {Os::Linux, "/usb/3-1.2.4", Kind::usb_location},
        {Os::Linux, "/dev/ttyACM0", Kind::tty_path},
        {Os::Linux, "0123456789ABCDEF", Kind::fastboot_serial},
        {Os::Linux, "tcp:127.0.0.1:5554", Kind::fastboot_serial},
        {Os::Linux, "/usb/serial", Kind::fastboot_serial},
        {Os::Windows, "COM7", Kind::com_name},
        // "COM" as written: a serial number with "com" in lower case is not a port.
        {Os::Windows, "8com7a1", Kind::fastboot_serial},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelStage stage = PanelStage::of_device(c.os, c.name);
        EXPECT_EQ(stage.device_name(), c.name);
        EXPECT_EQ(stage.is_force_load(), c.kind != Kind::fastboot_serial);
        if (const ForceLoad* port = stage.force_load()) {
            EXPECT_EQ(port->port.kind, c.kind);
        }
    }
    const PanelStage hub_port = PanelStage::of_device(Os::Linux, "/usb/3-1.2.4");
    const ForceLoad* usb = hub_port.force_load();
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->port.usb.bus, 3);
    EXPECT_EQ(usb->port.usb.port_path_text(), "1.2.4");
    // A USB port name whose numbers are out of range is a force-load port whose opening fails.
    const PanelStage out_of_range = PanelStage::of_device(Os::Linux, "/usb/1-999");
    const ForceLoad* unopenable = out_of_range.force_load();
    ASSERT_NE(unopenable, nullptr);
    EXPECT_EQ(unopenable->name, "/usb/1-999");
    EXPECT_THROW(open_burn_channel(*unopenable, 115200), NumberFormatError);
    EXPECT_TRUE(hub_port.force_load()->unreadable.empty());
}

}  // namespace
}  // namespace kuv::engine::testing
