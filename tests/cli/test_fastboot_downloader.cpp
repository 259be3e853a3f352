/*
 * Runs the fastboot phase's downloader with a real tool process and checks what reaches the
 * device, what is printed and how a run ends. Most of these checks start from plan entries. For
 * the flashing tests the simulated device first takes a force-load image, and its fastboot serial
 * then addresses the tool; other tests use an address where nobody answers, so that the tool
 * hangs. A run blocks its caller until the list is through, or throws at the first entry that
 * fails, is stopped or times out. The last test needs no device, because it looks at the built
 * arguments alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "phase_fixture.h"
#include "support/child_processes.h"

namespace kuv::cli::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

PlanEntry flash_entry(std::string partition, std::string path) {
    PlanEntry entry;
    entry.cmd_type = CmdType::image;
    // The name is built before partition is moved from below; after the move the string could be
    // empty. "dtbo" gives "dtbo_image", the text get_curr_state reports later.
    entry.name = partition + "_image";
    entry.partition = std::move(partition);
    entry.path = std::move(path);
    entry.cycle = "1";
    return entry;
}

// An entry as the phase walks it.
FastbootPlanStep step_of(const PlanEntry& entry) {
    return fastboot_steps({entry}).front();
}

using test::child_count;

class FastbootDownloaderTest : public PhaseFixture {
  protected:
    // The device takes one force-load image, reboots and comes up as a fastboot device.
    void boot_into_fastboot(const std::string& fastboot_json = "{}") {
        // The argument is pasted in as raw JSON, so it must be a complete value such as
        // {"fail_partitions": ["dtbo"]}. With after_image 1, the single image sent next is enough
        // to set off the reboot.
        start(R"({"reboot": {"after_image": 1}, "boot_delay_ms": 50, "fastboot": )" + fastboot_json + "}");
        ASSERT_EQ(host().send_image(1, pattern_bytes(64, 1)), sim::testing::all_acks(1));
        ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 5s));
    }
    std::string serial() { return simulator_->device(0).fastboot_serial(); }
    Bytes partition(const std::string& name) {
        return read_file(device_folder() / "fastboot" / (name + ".img"));
    }
};

TEST_F(FastbootDownloaderTest, RealToolFlashesImagesAndRunsCommands) {
    boot_into_fastboot();
    const Bytes boot = add_file("my images/boot.img", 200000, 2);
    const Bytes dtbo = add_file("dtbo.img", 3000, 3);
    FastbootDownloader downloader({flash_entry("boot", "my images/boot.img"), flash_entry("dtbo", "dtbo.img"),
                                   command_entry(" erase cache ")},
                                  serial(), work_dir().string());
    StdoutCapture out;
    downloader.start();
    EXPECT_EQ(partition("boot"), boot);
    EXPECT_EQ(partition("dtbo"), dtbo);
    // The path with a blank is one argument; the printed line shows it unquoted.
    EXPECT_TRUE(appear_in_order(
        out.lines(),
        {"fastboot download start",
         "fastboot -s " + serial() + " flash boot " + (work_dir() / "my images/boot.img").string(),
         std::string(50, '='), "fastboot -s " + serial() + " erase cache", std::string(50, '='),
         "fastboot download complete"}));
    // The state is the entry's name as given, blanks included, although the printed command has
    // the outer ones dropped.
    EXPECT_EQ(downloader.get_curr_state(), " erase cache ");
}

TEST_F(FastbootDownloaderTest, FirstFailingEntryEndsThePhase) {
    boot_into_fastboot(R"({"fail_partitions": ["dtbo"]})");
    add_file("boot.img", 100);
    add_file("dtbo.img", 100);
    add_file("vendor.img", 100);
    FastbootDownloader downloader({flash_entry("boot", "boot.img"), flash_entry("dtbo", "dtbo.img"),
                                   flash_entry("vendor", "vendor.img")},
                                  serial(), work_dir().string());
    StdoutCapture out;
    EXPECT_THROW(downloader.start(), FastbootPhaseError);
    const Strings lines = out.lines();
    EXPECT_TRUE(appear_in_order(lines, {"error executing command, ret code 1"}));
    // One separator belongs to boot. The refused dtbo ends the run before a second is printed, and
    // vendor is not reached.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(50, '=')), 1);
    EXPECT_FALSE(std::filesystem::exists(device_folder() / "fastboot" / "vendor.img"));
    EXPECT_EQ(downloader.get_curr_state(), "dtbo_image");
}

TEST_F(FastbootDownloaderTest, StopEndsALongToolRunAndLeavesNoChild) {
    // Nothing listens on this port: the tool waits for the device until it is stopped.
    FastbootDownloader downloader({command_entry("getvar product")}, "tcp:127.0.0.1:9", work_dir().string());
    StdoutCapture out;
    // start() blocks this thread, so the stop has to come from another one. The 500 ms let the
    // tool get going first.
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        downloader.stop();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(downloader.start(), FastbootPhaseError);
    // The join comes before the downloader goes out of scope, since the thread holds a reference
    // to it and destroying a joinable thread ends the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(appear_in_order(out.lines(), {"waiting for subprocess terminate"}));
    EXPECT_EQ(child_count(), 0);
}

// A tool that hangs on a command-only entry is ended at its bound without a Stop: the phase fails as timed
// out, says so, and leaves no child.
TEST_F(FastbootDownloaderTest, AToolPastItsBoundEndsThePhaseAsTimedOut) {
    // The second entry is there to show that nothing follows a timed-out one.
    FastbootDownloader downloader({command_entry("getvar product"), command_entry("reboot")},
                                  "tcp:127.0.0.1:9", work_dir().string(),
                                  engine::ToolRunLimits{400ms, 400ms, 3145728});
    StdoutCapture out;
    const auto before = std::chrono::steady_clock::now();
    try {
        downloader.start();
        ADD_FAILURE() << "the phase went on past a hung tool";
    } catch (const FastbootPhaseError& error) {
        EXPECT_TRUE(error.timed_out());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    // The 400 ms bound is printed as 1 s, so a part of a second is not shown as 0.
    EXPECT_TRUE(appear_in_order(
        out.lines(),
        {"error: fastboot tool ran longer than 1 s and was ended: -s tcp:127.0.0.1:9 getvar product"}));
    EXPECT_EQ(downloader.get_curr_state(), "getvar product");  // reboot never ran
    EXPECT_EQ(child_count(), 0);
}

TEST_F(FastbootDownloaderTest, EmptyListAndIdleStop) {
    FastbootDownloader downloader({}, "SN1", work_dir().string());
    StdoutCapture out;
    downloader.stop();  // nothing runs: nothing printed
    FastbootDownloader empty({}, "SN1", work_dir().string());
    empty.start();
    // The exact match also covers the idle stop() above: a line from it would make three.
    EXPECT_EQ(out.lines(), (Strings{"fastboot download start", "fastboot download complete"}));
}

TEST(FastbootArguments, CommandWordsSplitAtEverySingleBlank) {
    struct Case {
        const char* name;
        Strings words;
    };
    // Outer blanks go, but each inner blank splits: the two in " erase  userdata " leave an empty
    // word between them, and an empty name still gives one empty word.
    for (const Case& c : {Case{"reboot", {"reboot"}}, Case{" erase  userdata ", {"erase", "", "userdata"}},
                          Case{"", {""}}, Case{"oem unlock go", {"oem", "unlock", "go"}}}) {
        EXPECT_EQ(split_command_words(c.name), c.words) << '"' << c.name << '"';
    }
    FastbootDownloader downloader({}, "SN1", "/work dir");
    EXPECT_EQ(downloader.arguments_for(step_of(flash_entry("boot", "images/boot.img"))),
              (Strings{"-s", "SN1", "flash", "boot", "/work dir/images/boot.img"}));
    // An absolute path is used as it is, not put under the work folder.
    EXPECT_EQ(downloader.arguments_for(step_of(flash_entry("boot", "/abs/boot.img"))).back(),
              "/abs/boot.img");
    EXPECT_EQ(downloader.arguments_for(step_of(command_entry(" erase  userdata "))),
              (Strings{"-s", "SN1", "erase", "", "userdata"}));
}

}  // namespace
}  // namespace kuv::cli::testing
