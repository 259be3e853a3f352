#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "device/fastboot_tool.h"
#include "fastboot_tcp_peer.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFastboot = "/usr/bin/fastboot";

class FastbootToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image =
            std::filesystem::temp_directory_path() / ("kuv-fastboot-" + std::to_string(::getpid()) + ".img");
        std::ofstream(image, std::ios::binary) << std::string(100000, 'k') << "end of image";
    }
    void TearDown() override { std::filesystem::remove(image); }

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

    test::FastbootTcpPeer device("userdata");
    const FastbootResult flashed =
        tool.run_captured({"-s", device.serial(), "flash", "boot", image.string()});
    EXPECT_EQ(flashed.exit_code, 0) << flashed.output;
    EXPECT_NE(flashed.output.find("Finished"), std::string::npos) << flashed.output;
    EXPECT_EQ(device.downloaded(), read_file(image));
    EXPECT_EQ(device.commands().back(), "flash:boot");

    const FastbootResult refused =
        tool.run_captured({"-s", device.serial(), "flash", "userdata", image.string()});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_FALSE(refused.succeeded());
    EXPECT_NE(refused.output.find("partition is locked"), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Finished"), std::string::npos);
}

TEST_F(FastbootToolTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    FastbootTool tool("/bin/echo");
    EXPECT_EQ(tool.run_captured({"a b", "$HOME", ";", "*", "'q'"}).output, "a b $HOME ; * 'q'\n");
}

TEST_F(FastbootToolTest, ForwardedRunWritesToThisProcesssOutput) {
    test::FastbootTcpPeer device;
    FastbootTool tool(kFastboot);
    // The child inherits our standard output and error output: catch them in a file for the length of the
    // run.
    const auto caught =
        std::filesystem::temp_directory_path() / ("kuv-forwarded-" + std::to_string(::getpid()));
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
    std::filesystem::remove(caught);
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

TEST_F(FastbootToolTest, StopFromAnotherThreadEndsALongRunPromptly) {
    // With nothing listening on the port, the tool waits for the device without end.
    int closed_port = 0;
    {
        test::FastbootTcpPeer gone;
        closed_port = std::stoi(gone.serial().substr(gone.serial().rfind(':') + 1));
    }
    FastbootTool tool(kFastboot);
    const std::string serial = "tcp:127.0.0.1:" + std::to_string(closed_port);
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
    EXPECT_FALSE(result.succeeded());
    // Later runs end at once without starting the tool.
    EXPECT_TRUE(tool.run_captured({"--version"}).stopped);
}

}  // namespace
}  // namespace kuv
