/*
 * Takes a simulated device through its force-load phase into fastboot and then lets the fastboot
 * tool talk to it. Both tests begin with boot_into_fastboot, since the device has to reach that
 * phase before the tool can use its serial. They compare the tool's exit code and text with the
 * files and the command log that the device keeps below its folder.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QProcess>
#include <QStringList>

#include "sim_fixture.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;
using testing::all_acks;
using testing::pattern_bytes;

using testing::port_accepts;
using testing::run_fastboot;

class Fastboot : public testing::SimulatorFixture {
  protected:
    // Runs the force-load phase to its end (image 1 triggers the reboot) and waits for the fastboot device.
    void boot_into_fastboot(const std::string& fastboot_json) {
        // fastboot_json is pasted in as the value of "fastboot", so it has to be a complete JSON
        // object; "{}" asks for nothing special.
        start(R"({"reboot": {"after_image": 1}, "boot_delay_ms": 50, "fastboot": )" + fastboot_json + "}");
        // 100 bytes fit in one data frame. A failed assertion leaves only this helper, not the
        // test that called it.
        ASSERT_EQ(host().send_image(1, pattern_bytes(100, 1)), all_acks(1));
        ASSERT_TRUE(device().wait_for_phase(DevicePhase::Fastboot, 5s));
    }
    SimDevice& device() { return simulator_->device(0); }
    std::string serial() { return device().fastboot_serial(); }

    // Different seeds give different contents, so one partition's data stored under another's name
    // would be noticed.
    std::filesystem::path write_image(const std::string& name, std::size_t size, std::uint32_t seed) {
        const auto path = out_.path() / name;
        testing::write_file(path, pattern_bytes(size, seed));
        return path;
    }
};

TEST_F(Fastboot, RealToolFlashesTwoPartitionsAndReboots) {
    boot_into_fastboot("{}");
    // 3 * 1024 * 1024 + 17 is 3145745, or 0x300011, the size that the download command in the log
    // below has to carry.
    const auto boot = write_image("boot.img", 3 * 1024 * 1024 + 17, 2);
    const auto system = write_image("system.img", 1000, 3);

    for (const auto& [partition, file] : {std::pair{"boot", boot}, std::pair{"system", system}}) {
        const auto run = run_fastboot(serial(), {QStringLiteral("flash"), QString::fromLatin1(partition),
                                                 QString::fromStdString(file.string())});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_EQ(testing::read_file(device_folder() / "fastboot" / (std::string(partition) + ".img")),
                  testing::read_file(file));
    }
    const auto reboot = run_fastboot(serial(), {QStringLiteral("reboot")});
    EXPECT_EQ(reboot.exit_code, 0) << reboot.output;

    ASSERT_TRUE(device().wait_for_phase(DevicePhase::Finished, 5s));
    EXPECT_EQ(device().end_reason(), "rebooted");
    // After the reboot the device must have closed its TCP port, not just changed its phase.
    EXPECT_FALSE(port_accepts(device().fastboot_port()));
    const auto partitions = device().recorder().partitions();
    ASSERT_EQ(partitions.size(), 2U);
    EXPECT_EQ(partitions[0].partition, "boot");
    EXPECT_EQ(partitions[0].size, 3U * 1024 * 1024 + 17);

    // Every command is in the log, with its answer.
    std::vector<std::string> commands;
    for (const auto& line : testing::read_json_lines(device_folder() / "fastboot" / "commands.jsonl")) {
        // Cut to the four letters of the status, OKAY or FAIL, so that any text after it does not
        // matter.
        commands.push_back(line.value(QStringLiteral("command")).toString().toStdString() + " -> " +
                           line.value(QStringLiteral("answer")).toString().left(4).toStdString());
    }
    // Only presence is checked: the tool may send other commands as well, and their order is left
    // open.
    for (const char* expected : {"getvar:max-download-size -> OKAY", "download:00300011 -> OKAY",
                                 "flash:boot -> OKAY", "flash:system -> OKAY", "reboot -> OKAY"}) {
        EXPECT_NE(std::find(commands.begin(), commands.end(), expected), commands.end()) << expected;
    }
}

TEST_F(Fastboot, ScriptedFailuresMakeTheToolFail) {
    // A bare name such as erase fails that command whatever its argument, while getvar:product
    // fails this one variable and getvar version still works.
    boot_into_fastboot(
        R"({"fail_partitions": ["userdata"], "fail_commands": ["erase", "reboot", "getvar:product"]})");
    const auto image = write_image("userdata.img", 4096, 4);
    const char* scripted = "FAILED (remote: 'command failed (scripted)')";
    struct Case {
        QStringList arguments;
        bool tool_fails;
        const char* output;
    };
    const Case cases[] = {
        {{QStringLiteral("flash"), QStringLiteral("userdata"), QString::fromStdString(image.string())},
         true,
         "FAILED (remote: 'flashing userdata failed (scripted)')"},
        {{QStringLiteral("erase"), QStringLiteral("cache")}, true, scripted},
        {{QStringLiteral("reboot")}, true, scripted},
        // The tool reports a failed getvar but still exits with 0.
        {{QStringLiteral("getvar"), QStringLiteral("product")}, false, scripted},
        // Partitions and commands not named still work.
        {{QStringLiteral("flash"), QStringLiteral("vendor"), QString::fromStdString(image.string())},
         false,
         "Finished."},
        {{QStringLiteral("getvar"), QStringLiteral("version")}, false, "version: 0.4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const auto run = run_fastboot(serial(), c.arguments);
        // A negative code is no exit status of the tool, and the next check would take it for a
        // scripted failure.
        ASSERT_GE(run.exit_code, 0) << run.output;
        EXPECT_EQ(run.exit_code != 0, c.tool_fails) << run.output;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
    }
    // A refused flash must leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(device_folder() / "fastboot" / "userdata.img"));
    EXPECT_TRUE(std::filesystem::exists(device_folder() / "fastboot" / "vendor.img"));
    // The scripted failure of reboot also keeps the device from rebooting, so later commands could
    // still reach it.
    EXPECT_EQ(device().phase(), DevicePhase::Fastboot);
}

}  // namespace
}  // namespace kuv::sim
