/*
 * Checks PtyLink, the device end of a pseudo-terminal, against a HostPort that opens the other end
 * by path. The tests cover unaltered binary traffic in both directions, a host that closes and
 * reopens the port, unplugging during a blocked receive, and the optional symlink to the terminal.
 * A receive that times out yields no value, while one on an unplugged link throws LinkClosed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/errors.h"
#include "sim/pty_link.h"
#include "sim_test_support.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;
using testing::HostPort;

// Returns 256 bytes per copy, so 40 copies make 10240. The counter is an int because a
// std::uint8_t would wrap from 255 to 0 and never end the loop.
Bytes every_byte_value(std::size_t copies) {
    Bytes bytes;
    for (std::size_t copy = 0; copy < copies; ++copy) {
        for (int value = 0; value < 256; ++value) {
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
    }
    return bytes;
}

// Joins chunks, since one receive may return only part of what was sent. After 2 s without data it
// gives up and returns what it has, so the caller's comparison fails instead of hanging.
Bytes receive_exactly(PtyLink& link, std::size_t size) {
    Bytes received;
    while (received.size() < size) {
        const auto chunk = link.receive(2000ms);
        if (!chunk) {
            break;
        }
        received.insert(received.end(), chunk->begin(), chunk->end());
    }
    return received;
}

TEST(PtyLink, EveryByteValuePassesUnchangedBothWays) {
    PtyLink link;
    HostPort host(link.slave_path());
    // Control characters a terminal would act on (^C, ^D, XON/XOFF, CR, LF, DEL) are data here.
    const Bytes bytes = every_byte_value(40);
    host.write(bytes);
    EXPECT_EQ(receive_exactly(link, bytes.size()), bytes);

    link.send(bytes);
    const auto back = host.read_answer(2000ms, bytes.size(), 50ms);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes);
}

TEST(PtyLink, HostMayCloseAndReopenThePort) {
    PtyLink link;
    EXPECT_FALSE(link.receive(20ms).has_value()) << "nothing sent, nothing received, no error";
    // The link outlives each round's host. The round number in the third byte shows that the data
    // belongs to this round and was not left over from an earlier one.
    for (int round = 0; round < 3; ++round) {
        HostPort host(link.slave_path());
        host.write({0x5F, 0xFA, static_cast<std::uint8_t>(round)});
        EXPECT_EQ(receive_exactly(link, 3), Bytes({0x5F, 0xFA, static_cast<std::uint8_t>(round)}));
    }
}

TEST(PtyLink, UnplugWakesAWaitingReceiveAndRemovesEveryPath) {
    testing::TempDir folder;
    const auto symlink = folder.path() / "ttyKUV";
    PtyLink link(symlink);
    EXPECT_EQ(link.host_path(), symlink.string());
    ASSERT_EQ(std::filesystem::read_symlink(symlink), link.slave_path());
    HostPort host(link.host_path());
    // Kept as a copy because the path is checked after the unplug.
    const std::string slave = link.slave_path();

    std::atomic<bool> closed{false};
    std::thread device([&] {
        try {
            // Far longer than the test waits: only unplug can end it.
            while (true) {
                link.receive(60000ms);
            }
        } catch (const LinkClosed&) {
            closed = true;
        }
    });
    // Gives the thread time to block in receive. If it is slower than that, the test still ends,
    // because receive on an unplugged link throws too.
    std::this_thread::sleep_for(50ms);
    link.unplug();
    device.join();
    EXPECT_TRUE(closed);
    // symlink_status does not follow the link. A plain exists would also be false for a link left
    // behind with its target gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(symlink)));
    EXPECT_FALSE(std::filesystem::exists(slave));
    EXPECT_FALSE(host.read_answer(500ms).has_value()) << "the host sees the port gone";
    EXPECT_THROW(link.send({1, 2, 3}), LinkClosed);
    EXPECT_THROW(link.receive(10ms), LinkClosed);
    link.unplug();  // again: nothing happens
}

TEST(PtyLink, SymlinkReplacesAStaleLinkButNotAFile) {
    testing::TempDir folder;
    const auto stale = folder.path() / "stale";
    std::filesystem::create_symlink("/dev/pts/does-not-exist", stale);
    {
        // The inner scope destroys the link, which must take its symlink with it.
        PtyLink link(stale);
        EXPECT_EQ(std::filesystem::read_symlink(stale), link.slave_path());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(stale)));

    const auto file = folder.path() / "file";
    testing::write_file(file, {1});
    // A regular file makes the constructor throw, and its content must survive the attempt.
    EXPECT_THROW(PtyLink{file}, IoError);
    EXPECT_EQ(testing::read_file(file), Bytes({1}));
}

}  // namespace
}  // namespace kuv::sim
