#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "device/fastboot_tool.h"
#include "sim/fastboot_device.h"
#include "sim/one_shot_event.h"
#include "sim/recorder.h"
#include "support/temp_folder.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFastboot = "/usr/bin/fastboot";

// The simulator's fastboot device on the fastboot TCP transport, serving until the end of the test. It
// refuses to flash "userdata".
class SimulatedFastbootDevice {
  public:
    SimulatedFastbootDevice() {
        behaviour_.fail_partitions = {"userdata"};
        port_.listen();
        serving_ = std::thread([this] { device_.serve(port_, stop_); });
    }
    ~SimulatedFastbootDevice() {
        stop_.set();
        serving_.join();
    }
    SimulatedFastbootDevice(const SimulatedFastbootDevice&) = delete;
    SimulatedFastbootDevice& operator=(const SimulatedFastbootDevice&) = delete;

    std::string serial() const { return port_.serial(); }
    std::filesystem::path flashed(const std::string& partition) const {
        return recorder_.partition_path(partition);
    }

  private:
    test::TempFolder folder_;
    sim::DeviceRecorder recorder_{0, folder_.path() / "dev0", std::chrono::steady_clock::now()};
    sim::FastbootBehaviour behaviour_;
    sim::FastbootPort port_{0};
    sim::FastbootDevice device_{0, behaviour_, recorder_};
    sim::OneShotEvent stop_;
    std::thread serving_;
};

class FastbootToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image = folder.path() / "boot.img";
        std::ofstream(image, std::ios::binary) << std::string(100000, 'k') << "end of image";
    }

    test::TempFolder folder;
    std::filesystem::path image;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(FastbootToolTest, CapturedRunsGiveOutputAndExitStatus) {
    FastbootTool tool(kFastboot);
    const FastbootResult version = tool.run_captured({"--version"});
    EXPECT_TRUE(version.succeeded());
    EXPECT_NE(version.output.find("fastboot version"), std::string::npos) << version.output;

    SimulatedFastbootDevice device;
    const FastbootResult flashed =
        tool.run_captured({"-s", device.serial(), "flash", "boot", image.string()});
    EXPECT_EQ(flashed.exit_code, 0) << flashed.output;
    EXPECT_NE(flashed.output.find("Finished"), std::string::npos) << flashed.output;
    EXPECT_EQ(read_file(device.flashed("boot")), read_file(image));

    const FastbootResult refused =
        tool.run_captured({"-s", device.serial(), "flash", "userdata", image.string()});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_FALSE(refused.succeeded());
    EXPECT_NE(refused.output.find("FAILED"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Finished"), std::string::npos);
}

TEST_F(FastbootToolTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    FastbootTool tool("/bin/echo");
    EXPECT_EQ(tool.run_captured({"a b", "$HOME", ";", "*", "'q'"}).output, "a b $HOME ; * 'q'\n");
}

TEST_F(FastbootToolTest, ForwardedRunWritesToThisProcesssOutput) {
    SimulatedFastbootDevice device;
    FastbootTool tool(kFastboot);
    // The child inherits our standard output and error output: catch them in a file for the length of the
    // run.
    const auto caught = folder.path() / "forwarded.txt";
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::dup2(file, 2);
    const FastbootResult result =
        tool.run_forwarded({"-s", device.serial(), "flash", "boot", image.string()});
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(file);

    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.output.empty());
    EXPECT_NE(read_file(caught).find("Finished"), std::string::npos) << read_file(caught);
}

TEST_F(FastbootToolTest, AToolThatCannotStartIsNotAFailedCommand) {
    FastbootTool missing("/nonexistent/kuv/fastboot");
    EXPECT_THROW(missing.run_captured({"devices"}), FastbootStartError);
    EXPECT_THROW(missing.run_forwarded({"devices"}), FastbootStartError);
    // A command that the tool rejects is an ordinary result with a failing status.
    const FastbootResult rejected = FastbootTool(kFastboot).run_captured({"--no-such-option"});
    EXPECT_NE(rejected.exit_code, 0);
    EXPECT_FALSE(rejected.stopped);
}

TEST_F(FastbootToolTest, AChildEndedByASignalReportsTheSignalNegated) {
    struct Case {
        const char* script;
        int exit_code;
    };
    for (const Case& c : {Case{"exit 3", 3}, Case{"kill -INT $$", -2}, Case{"kill -TERM $$", -15}}) {
        SCOPED_TRACE(c.script);
        const FastbootResult result = FastbootTool("/bin/sh").run_captured({"-c", c.script});
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_FALSE(result.stopped);
        EXPECT_FALSE(result.succeeded());
    }
}

TEST_F(FastbootToolTest, StopFromAnotherThreadEndsALongRunPromptly) {
    // A device still booting: its port refuses connections, and the tool waits for it without end.
    const sim::FastbootPort booting(0);
    FastbootTool tool(kFastboot);
    const std::string serial = booting.serial();
    auto run = std::async(std::launch::async, [&] {
        return tool.run_captured({"-s", serial, "getvar", "product"});
    });
    EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout);
    const auto stopped_at = std::chrono::steady_clock::now();
    tool.stop();
    ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    const FastbootResult result = run.get();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.exit_code, -15);  // ended by the terminate signal
    EXPECT_FALSE(result.succeeded());
    // Later runs end at once without starting the tool.
    EXPECT_TRUE(tool.run_captured({"--version"}).stopped);
}

// On Windows a terminate request never reaches a console program (QProcess posts WM_CLOSE), so the tool is
// killed at once there. A tool that ignores the terminate signal stands in for it here: ended by a kill,
// a stop takes far less than the grace a terminate is given.
TEST_F(FastbootToolTest, AToolThatIgnoresTerminateIsKilledAtOnceWhereThatIsTheEnding) {
    EXPECT_EQ(tool_ending_for(Os::Windows), ToolEnding::kill);
    EXPECT_EQ(tool_ending_for(Os::Linux), ToolEnding::terminate_then_kill);

    FastbootTool tool("/bin/sh", ToolEnding::kill);
    auto run = std::async(std::launch::async, [&] {
        return tool.run_captured({"-c", "trap '' TERM; echo started; exec sleep 30"});
    });
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    const auto stopped_at = std::chrono::steady_clock::now();
    tool.stop();
    ASSERT_EQ(run.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, FastbootTool::kTerminateGrace / 2);
    const FastbootResult result = run.get();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.exit_code, -9);  // killed
    EXPECT_EQ(result.output, "started\n");
}

TEST_F(FastbootToolTest, ARunPastItsTimeLimitIsEndedAndSaysSo) {
    FastbootTool tool("/bin/sh");
    const auto started = std::chrono::steady_clock::now();
    const FastbootResult hung = tool.run_captured({"-c", "echo partial; exec sleep 30"}, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_FALSE(hung.stopped);
    EXPECT_FALSE(hung.succeeded());
    EXPECT_EQ(hung.output, "partial\n");
    // The limit does not stop the tool: later runs still start, and one within its limit succeeds.
    const FastbootResult quick = tool.run_captured({"-c", "echo done"}, 5s);
    EXPECT_FALSE(quick.timed_out);
    EXPECT_TRUE(quick.succeeded());
    EXPECT_FALSE(list_fastboot_devices("/nonexistent/kuv/fastboot").has_value());
}

}  // namespace
}  // namespace kuv
