// The fastboot stage's pieces that both engines share: how a command's text becomes the tool's arguments
// under each front end's rule, and the stage time limits' rounding.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_processes.h"

#include "engine/fastboot_stage.h"
#include "engine/time_limit.h"

namespace kuv::engine {
namespace {

using Strings = std::vector<std::string>;

TEST(FastbootStage, CommandWordsFollowEachFrontEndsRule) {
    struct Case {
        const char* text;
        Strings every_blank;     // the console: an empty word between two blanks goes to the tool
        Strings runs_of_blanks;  // the window: runs of blanks are one cut
    };
    const Case cases[] = {
        {"getvar product", {"getvar", "product"}, {"getvar", "product"}},
        {" erase  userdata ", {"erase", "", "userdata"}, {"erase", "userdata"}},
        {"\treboot bootloader\r\n", {"reboot", "bootloader"}, {"reboot", "bootloader"}},
        {"oem\tunlock", {"oem\tunlock"}, {"oem\tunlock"}},  // only blanks cut inside the text
        {"", {""}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_command_words(c.text, CommandWords::every_blank), c.every_blank)
            << '"' << c.text << '"';
        EXPECT_EQ(split_command_words(c.text, CommandWords::runs_of_blanks), c.runs_of_blanks)
            << '"' << c.text << '"';
    }
    EXPECT_EQ(command_arguments("SN1", "  flashing  unlock", CommandWords::runs_of_blanks),
              (Strings{"-s", "SN1", "flashing", "unlock"}));
    // Joined for the log, an empty first word still keeps its blank.
    EXPECT_EQ(joined_words({"", "a", "", "b"}), " a  b");
}

TEST(FastbootStage, OutputLosesOneFinalLineEndOnly) {
    EXPECT_EQ(without_final_line_end("Finished. Total time: 0.1s\r\n"), "Finished. Total time: 0.1s");
    EXPECT_EQ(without_final_line_end("a\n\n"), "a\n");
    EXPECT_EQ(without_final_line_end("\r"), "\r");
    EXPECT_EQ(without_final_line_end(""), "");
}

// Each run of the tool has a bound of its own: a flash its image at the fastboot stage's rate on top of the
// base, anything else the command's fixed bound.
TEST(ToolRunLimit, AFlashAddsItsImageAtTheStageRateACommandHasAFixedBound) {
    using std::chrono::milliseconds;
    const std::filesystem::path image = std::filesystem::temp_directory_path() / "kuv-tool-run-limit.img";
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out << std::string(3 * 3145728 / 2, 'x');  // 1.5 s at 3 MiB/s
    }
    const ToolRunLimits limits{milliseconds(5000), milliseconds(7000), 3145728};
    struct Case {
        const char* name;
        Strings arguments;
        milliseconds expected;
    };
    const Case cases[] = {
        {"a flash", flash_arguments("SN1", "boot", image.string()), milliseconds(8500)},
        {"a flash whose image is gone", flash_arguments("SN1", "boot", image.string() + ".gone"),
         milliseconds(7000)},
        {"a command", command_arguments("SN1", "getvar product", CommandWords::runs_of_blanks),
         milliseconds(5000)},
        {"a command that names flash later",
         command_arguments("SN1", "oem flash boot x", CommandWords::every_blank), milliseconds(5000)},
        {"a reboot", command_arguments("SN1", "reboot", CommandWords::every_blank), milliseconds(5000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool_run_limit(c.arguments, limits), c.expected) << c.name;
    }
    // The defaults lie far beyond a working run: minutes, not seconds.
    EXPECT_GE(tool_run_limit({"-s", "SN1", "getvar", "product"}), std::chrono::minutes(2));
    std::filesystem::remove(image);
}

// A tool that hangs (here the real tool waiting for a device that never comes) is ended at its bound, as a
// stop ends it, and leaves no child behind; the stage then still runs the next command.
TEST(FastbootStage, ARunPastItsBoundIsEndedAndComesBackTimedOut) {
    using namespace std::chrono_literals;
    FastbootStage stage("fastboot", ToolRunLimits{300ms, 300ms, 3145728});
    const auto before = std::chrono::steady_clock::now();
    const FastbootResult result = stage.run({"-s", "tcp:127.0.0.1:9", "getvar", "product"}, true);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.stopped);
    EXPECT_FALSE(result.succeeded());
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(test::child_count(), 0);
    const FastbootResult next = stage.run({"--version"}, true);
    EXPECT_TRUE(next.succeeded()) << next.output;
}

// Stand-ins for the tool that end at once with a given status, and the files they are handed.
class FlashDigestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_);
        write(dir_ / "ok.sh", "#!/bin/sh\nexit 0\n");
        write(dir_ / "fails.sh", "#!/bin/sh\nexit 1\n");
        for (const char* tool : {"ok.sh", "fails.sh"}) {
            std::filesystem::permissions(dir_ / tool, std::filesystem::perms::owner_exec,
                                         std::filesystem::perm_options::add);
        }
        write(dir_ / "abc.img", "abc");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static void write(const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    const std::filesystem::path dir_ = std::filesystem::temp_directory_path() / "kuv-flash-digest";
};

// A flash that ends with status 0 names the bytes the tool read; a failed flash or a command names none.
TEST_F(FlashDigestTest, OnlyAFlashThatEndedWithStatusZeroCarriesItsFilesDigest) {
    const std::string sha256_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        const char* what;
        const char* tool;
        Strings arguments;
        std::string sha256;
    };
    const Case cases[] = {
        {"a flash", "ok.sh", {"-s", "SN1", "flash", "boot", path("abc.img")}, sha256_of_abc},
        {"a failed flash", "fails.sh", {"-s", "SN1", "flash", "boot", path("abc.img")}, ""},
        {"a flash of a file that cannot be read",
         "ok.sh",
         {"-s", "SN1", "flash", "boot", path("none.img")},
         ""},
        {"a command", "ok.sh", {"-s", "SN1", "getvar", "product"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FastbootStage stage(path(c.tool));
        const StageRun run = stage.run(c.arguments, true);
        EXPECT_EQ(run.image_sha256, c.sha256);
    }
    EXPECT_EQ(file_sha256(path("abc.img")), sha256_of_abc);
}

// The image is hashed while the tool flashes it; a stop does not wait for the hashing of a large image.
TEST_F(FlashDigestTest, AStopEndsTheHashingOfALargeImage) {
    using namespace std::chrono_literals;
    std::ofstream(dir_ / "large.img").close();
    std::filesystem::resize_file(dir_ / "large.img", std::uintmax_t{1} << 30);
    FastbootStage stage(path("ok.sh"));
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stage.stop();
    });
    const auto before = std::chrono::steady_clock::now();
    const StageRun run = stage.run({"-s", "SN1", "flash", "boot", path("large.img")}, true);
    const auto took = std::chrono::steady_clock::now() - before;
    stopper.join();
    EXPECT_EQ(run.image_sha256, "");
    // Hashing a whole GiB takes seconds; the stop ends it within a block.
    EXPECT_LT(took, 2s);
}

TEST(StageTimeLimit, WholeSecondsRoundTheImagePartDown) {
    const std::int64_t bytes = 3 * 10240 + 5000;
    EXPECT_EQ(stage_time_limit(kForceLoadRate, bytes, LimitRounding::whole_seconds, 7), 120 + 3 + 7);
    EXPECT_DOUBLE_EQ(stage_time_limit(kForceLoadRate, bytes, LimitRounding::exact), 120 + bytes / 10240.0);
    EXPECT_EQ(stage_time_limit(kForceLoadRate, 10239, LimitRounding::whole_seconds), 120);
    EXPECT_EQ(stage_time_limit(kFastbootRate, 0, LimitRounding::exact), 60);
}

}  // namespace
}  // namespace kuv::engine
