#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "device/serial_io.h"
#include "device/usb_io.h"
#include "pty_peer.h"
#include "qt_worker.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PtyPeer;
using test::QtWorker;
using test::run_in_qthread;

Bytes filled(std::size_t size, std::uint8_t first) {
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class SerialIoTest : public ::testing::Test {
  protected:
    // A short read time-out keeps the waits of these tests short; the rules do not depend on its length.
    DeviceIoConfig config(double timeout = 0.3, double write_timeout = 30) const {
        return {peer.slave_path(), 115200, timeout, write_timeout};
    }

    PtyPeer peer;
    SerialIo io;
};

TEST_F(SerialIoTest, ReadReturnsByTheLengthOfTheAnswer) {
    struct Case {
        const char* name;
        Bytes answer;
        bool waits_read_timeout;
    };
    const Bytes ack = filled(29, 0xA0);
    Bytes ack_and_more = ack;
    ack_and_more.insert(ack_and_more.end(), {1, 2, 3, 4, 5});
    const Case cases[] = {
        {"an ACK comes back at once", ack, false},
        {"a NAK, shorter than asked for, after the read time-out", filled(14, 0x50), true},
        {"an ACK with bytes behind it comes back whole", ack_and_more, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPeer device;
        SerialIo channel;
        // Every byte value passes unchanged, the tty's special characters (\n, \r, XON, XOFF, ^C) included.
        const Bytes request = filled(16384, 0);
        channel.configure({device.slave_path(), 115200, 0.3, 30});
        QtWorker worker([&] {
            channel.open();
            channel.write(request);
            const auto start = Clock::now();
            EXPECT_EQ(channel.read(29), c.answer);
            const auto waited = Clock::now() - start;
            if (c.waits_read_timeout) {
                EXPECT_GE(waited, 300ms);
            } else {
                EXPECT_LT(waited, 300ms);
            }
            channel.close();
        });
        EXPECT_EQ(device.receive(request.size(), 5s), request);
        device.send(c.answer);
        worker.join();
    }
}

TEST_F(SerialIoTest, SilentDeviceKeepsTheReadWaitingUntilClosedFromAnotherThread) {
    io.configure(config(0.1));
    QtWorker worker([&] {
        io.open();
        EXPECT_THROW(io.read(29), DeviceIoBaseError);
    });
    // Several read time-outs pass without an answer and without a failure.
    EXPECT_FALSE(worker.finished_within(600ms));
    io.close();
    EXPECT_TRUE(worker.finished_within(2s));
    worker.join();
    // The owning thread has closed the port: nothing is sent to the device any more.
    EXPECT_TRUE(peer.receive(1, 100ms).empty());
}

TEST_F(SerialIoTest, BlockedWriteTimesOutOrEndsOnClose) {
    // The device reads nothing, so the terminal's buffer fills and a large packet cannot go out.
    const Bytes large = filled(1 << 20, 0);
    io.configure(config(0.3, 0.3));
    run_in_qthread([&] {
        io.open();
        const auto start = Clock::now();
        try {
            io.write(large);
            ADD_FAILURE() << "the write did not time out";
        } catch (const IoError& error) {  // a handler of input/output failures takes it
            EXPECT_NE(dynamic_cast<const DeviceIoTimeoutError*>(&error), nullptr);
        }
        EXPECT_GE(Clock::now() - start, 300ms);
    });

    PtyPeer other;
    SerialIo channel;
    channel.configure({other.slave_path(), 115200, 0.3, 30});
    QtWorker worker([&] {
        channel.open();
        EXPECT_THROW(channel.write(large), DeviceIoBaseError);
    });
    EXPECT_FALSE(worker.finished_within(300ms));
    channel.close();
    EXPECT_TRUE(worker.finished_within(2s));
    worker.join();
}

TEST_F(SerialIoTest, VanishedDeviceFailsThePendingReadAndLaterCalls) {
    io.configure(config(5));
    QtWorker worker([&] {
        io.open();
        EXPECT_THROW(io.read(29), DeviceIoBaseError);
        EXPECT_THROW(io.write({1, 2, 3}), DeviceIoBaseError);
        EXPECT_THROW(io.read(29), DeviceIoBaseError);
    });
    EXPECT_FALSE(worker.finished_within(200ms));
    peer.unplug();
    // Well before the 5 s read time-out.
    EXPECT_TRUE(worker.finished_within(2s));
    worker.join();
}

TEST_F(SerialIoTest, OpenAndCloseAtTheEdges) {
    // A port that does not exist: the serial layer's own text.
    SerialIo missing;
    missing.configure({"/dev/kuv-no-such-port", 115200, 1, 1});
    run_in_qthread([&] {
        try {
            missing.open();
            ADD_FAILURE() << "opened a missing port";
        } catch (const DeviceIoBaseError& error) {
            EXPECT_STRNE(error.what(), "");
        }
    });

    // close without open, and twice, does nothing.
    SerialIo unopened;
    unopened.close();
    unopened.close();

    io.configure(config());
    run_in_qthread([&] {
        io.open();
        io.close();
        io.close();
        EXPECT_THROW(io.read(29), DeviceIoBaseError);
        EXPECT_THROW(io.write({1}), DeviceIoBaseError);
        // A closed channel stays closed.
        EXPECT_THROW(io.open(), DeviceIoBaseError);
    });
}

TEST_F(SerialIoTest, CloseBeforeOpenFromAnotherThreadKeepsTheChannelShut) {
    // The session's abort may close the channel before the session thread gets to open it.
    io.configure(config());
    io.close();
    run_in_qthread([&] { EXPECT_THROW(io.open(), DeviceIoBaseError); });
}

TEST(DeviceIoFactory, ChoosesTheChannelByPlatformAndName) {
    EXPECT_NE(dynamic_cast<UsbIo*>(DeviceIoFactory::get_platform_device_io().get()), nullptr);
    EXPECT_NE(dynamic_cast<UsbIo*>(DeviceIoFactory::get_platform_device_io("/usb/1-4").get()), nullptr);
    // On Linux a tty is a force-load port reached as a serial port.
    EXPECT_NE(dynamic_cast<SerialIo*>(DeviceIoFactory::get_platform_device_io("/dev/ttyUSB0").get()),
              nullptr);
}

}  // namespace
}  // namespace kuv
