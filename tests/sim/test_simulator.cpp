/*
 * Runs whole simulated devices through their life: force-load on a pseudo-terminal, reboot,
 * fastboot on a TCP port, and the end. The fixture starts a simulator from scenario JSON, and the
 * tests then act as the host, sending packets and images and calling the fastboot tool. Phase
 * changes happen in the background, so tests wait for a phase with a time limit before checking
 * ports and paths. Pseudo-terminals are looked up through their symlinks while these exist, so
 * that their removal can be checked later.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QJsonArray>
#include <QProcess>
#include <QStringList>

#include <set>
#include <thread>

#include "sim_fixture.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;
using testing::all_acks;
using testing::classify;
using testing::misc_packet;
using testing::pattern_bytes;

using testing::port_accepts;

int run_fastboot(const std::string& serial, const QStringList& arguments) {
    return testing::run_fastboot(serial, arguments).exit_code;
}

// Looks at the link itself, so a symlink whose target is gone still counts as present.
bool path_exists(const std::filesystem::path& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class Lifecycle : public testing::SimulatorFixture {};

TEST_F(Lifecycle, RebootAfterTheNamedImageSwapsForceLoadForFastboot) {
    const auto link = out_.path() / "ttyKUV";
    start(R"({"reboot": {"after_image": "0x3"}, "boot_delay_ms": 100})", 1, link);
    SimDevice& device = simulator_->device(0);
    // Resolved now, because the symlink disappears with the reboot and the terminal could not be
    // found afterwards.
    const testing::OpenPty pts(std::filesystem::read_symlink(link).string());
    EXPECT_FALSE(port_accepts(device.fastboot_port())) << "no fastboot before the reboot";

    EXPECT_EQ(host().send_image(0x2, pattern_bytes(50, 2)), all_acks(1));
    EXPECT_EQ(device.phase(), DevicePhase::ForceLoad) << "another image does not trigger the reboot";
    // The trigger's CONN_END is still answered before the port goes.
    EXPECT_EQ(host().send_image(0x3, pattern_bytes(50, 3)), all_acks(1));
    ASSERT_TRUE(device.wait_for_phase(DevicePhase::Booting, 5s));
    EXPECT_FALSE(path_exists(link));
    EXPECT_FALSE(pts.still_there()) << pts.path();
    EXPECT_FALSE(host().read_answer(100ms).has_value()) << "the host's open port is dead";

    ASSERT_TRUE(device.wait_for_phase(DevicePhase::Fastboot, 5s));
    EXPECT_TRUE(port_accepts(device.fastboot_port()));
    // reboot-bootloader leaves fastboot for the boot delay and comes back.
    EXPECT_EQ(
        run_fastboot(device.fastboot_serial(), {QStringLiteral("reboot"), QStringLiteral("bootloader")}), 0);
    EXPECT_EQ(run_fastboot(device.fastboot_serial(), {QStringLiteral("getvar"), QStringLiteral("product")}),
              0);
    // A plain reboot ends the device's run, unlike the reboot to the bootloader above, which
    // returns to fastboot.
    EXPECT_EQ(run_fastboot(device.fastboot_serial(), {QStringLiteral("reboot")}), 0);
    ASSERT_TRUE(device.wait_for_phase(DevicePhase::Finished, 5s));
    EXPECT_EQ(device.end_reason(), "rebooted");
    EXPECT_FALSE(port_accepts(device.fastboot_port()));
    // The simulator counts a device as finished just after the device reports its last phase.
    EXPECT_TRUE(simulator_->all_finished().wait_for(1s));

    std::vector<std::string> events;
    for (const auto& line : transcript()) {
        // The transcript also holds entries without an event key, which are passed over.
        if (line.contains(QStringLiteral("event"))) {
            events.push_back(line.value(QStringLiteral("event")).toString().toStdString());
        }
    }
    // The order matters as well as the content. The first "fastboot reboot" is the bootloader one
    // and is followed by "fastboot up"; the second leads to "finished".
    EXPECT_EQ(events, (std::vector<std::string>{"force-load up", "reboot", "fastboot up", "fastboot reboot",
                                                "fastboot up", "fastboot reboot", "finished"}));
}

TEST_F(Lifecycle, IdleHostTriggersTheRebootOnlyAfterAnImage) {
    start(R"({"reboot": {"idle_ms": 150}, "boot_delay_ms": 0})");
    SimDevice& device = simulator_->device(0);
    EXPECT_EQ(classify(host().exchange(misc_packet(11))), "ACK");
    // The wait of 400 ms is well over the idle time of 150 ms, so a timer started by the MISC
    // exchange would have fired by now.
    EXPECT_FALSE(device.wait_for_phase(DevicePhase::Booting, 400ms)) << "no image yet: the device waits";
    EXPECT_EQ(host().send_image(0x1, pattern_bytes(10, 1)), all_acks(1));
    EXPECT_TRUE(device.wait_for_phase(DevicePhase::Fastboot, 5s));
}

TEST_F(Lifecycle, EightDevicesRunAtOnceEachWithItsOwnPortsAndResults) {
    constexpr int kDevices = 8;
    const auto link = out_.path() / "ttyKUV";
    start(R"({"reboot": {"after_image": 1}, "boot_delay_ms": 20,
              "die_id": [1, 2, 3, 4, 5, "0x1000"]})",
          kDevices, link);
    std::vector<testing::OpenPty> ptys;
    std::set<std::string> pty_names;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < kDevices; ++i) {
        // With several devices the index is appended to the link name, giving ttyKUV0 to ttyKUV7.
        const auto path = link.string() + std::to_string(i);
        EXPECT_EQ(simulator_->device(i).force_load_address(), path);
        ptys.emplace_back(std::filesystem::read_symlink(path).string());
        pty_names.insert(ptys.back().path());
        ports.insert(simulator_->device(i).fastboot_port());
        host(i);  // opened here: the fixture's table of ports is not shared between threads
    }
    // Sets drop duplicates, so a size of 8 proves that no two devices share a terminal; the same
    // goes for the ports.
    EXPECT_EQ(pty_names.size(), 8U);
    EXPECT_EQ(ports.size(), 8U);

    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. The results are read after the joins.
    std::vector<std::vector<std::string>> answers(kDevices);
    std::vector<std::uint32_t> die_id_words(kDevices);
    std::vector<std::thread> hosts;
    for (int i = 0; i < kDevices; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        hosts.emplace_back([&, i] {
            auto& port = *hosts_.at(i);
            // Answer 12 carries the last two die id words, so index 1 is the sixth, 0x1000 in the
            // scenario. Device i is expected to report 0x1000 + i.
            die_id_words[i] = get_ret_from_ack(*port.exchange(misc_packet(12)))[1];
            // Size and pattern seed both depend on the device, so an image stored under the wrong
            // device would not match.
            answers[i] = port.send_image(0x1, pattern_bytes(40000 + i, 100 + i));
        });
    }
    for (auto& thread : hosts) {
        thread.join();
    }
    for (int i = 0; i < kDevices; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        // An image of 40000 bytes needs three data packets, since one cannot hold as many as 16373
        // bytes.
        EXPECT_EQ(answers[i], all_acks(3));
        EXPECT_EQ(die_id_words[i], 0x1000U + i) << "each device has its own die id";
        EXPECT_EQ(stored_image(1, 0x1, i), pattern_bytes(40000 + i, 100 + i));
        EXPECT_TRUE(simulator_->device(i).wait_for_phase(DevicePhase::Fastboot, 5s));
        EXPECT_TRUE(port_accepts(simulator_->device(i).fastboot_port()));
    }

    // Must come after the joins, because the threads use references to these ports.
    hosts_.clear();
    simulator_->stop();
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(simulator_->device(i).end_reason(), "stopped");
        EXPECT_FALSE(port_accepts(simulator_->device(i).fastboot_port()));
    }
    for (const testing::OpenPty& pts : ptys) {
        EXPECT_FALSE(pts.still_there()) << pts.path();
    }
    const QJsonObject summary = simulator_->summary();
    EXPECT_EQ(summary.value(QStringLiteral("devices")).toArray().size(), kDevices);
}

TEST_F(Lifecycle, StopInTheForceLoadPhaseRemovesThePorts) {
    const auto link = out_.path() / "ttyKUV";
    // With "never" the devices stay in force-load, so it is stop, not a reboot, that has to remove
    // the links and terminals.
    start(R"({"reboot": "never"})", 2, link);
    const testing::OpenPty pts(std::filesystem::read_symlink(link.string() + "0").string());
    EXPECT_EQ(classify(host(0).exchange(misc_packet(3))), "ACK");
    simulator_->stop();
    EXPECT_FALSE(path_exists(link.string() + "0"));
    EXPECT_FALSE(path_exists(link.string() + "1"));
    EXPECT_FALSE(pts.still_there()) << pts.path();
    // The summary can still be written once the devices have stopped.
    const auto path = simulator_->write_summary();
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kuv::sim
