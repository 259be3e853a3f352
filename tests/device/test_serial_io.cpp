#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>

#include "core/event_flag.h"
#include "device/serial_io.h"
#include "device/tty_io_linux.h"
#include "device/usb_io.h"
#include "pty_peer.h"
#include "qt_worker.h"
#include "sim/pty_transport.h"
#include "sim/simulator.h"
#include "support/temp_folder.h"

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

// One simulated boot ROM on a pseudo-terminal, whose first CONN_START meets `fault`. Its scripted faults give
// the answers and silences that the read rules are about.
class SimulatedBootRom {
  public:
    explicit SimulatedBootRom(std::optional<sim::FaultAction> fault = std::nullopt, Bytes extra = {}) {
        sim::SimulatorOptions options;
        options.scenario.reboot.kind = sim::RebootTrigger::Kind::Never;
        if (fault) {
            sim::Fault scripted;
            scripted.type = PacketType::CONN_START;
            scripted.nth = 1;
            scripted.action = *fault;
            scripted.reason = 6;  // "error crc"
            scripted.bytes = std::move(extra);
            options.scenario.faults.push_back(scripted);
        }
        options.output = output_.path();
        simulator_ = std::make_unique<sim::Simulator>(std::move(options),
                                                      std::make_unique<sim::PtyTransport>(1, std::nullopt));
        simulator_->start();
    }
    ~SimulatedBootRom() { simulator_->stop(); }
    SimulatedBootRom(const SimulatedBootRom&) = delete;
    SimulatedBootRom& operator=(const SimulatedBootRom&) = delete;

    // The channel's settings for this device; the read time-out is short to keep the tests short.
    DeviceIoConfig config() const { return {simulator_->device(0).force_load_address(), 115200, 0.3, 30}; }

  private:
    test::TempFolder output_;
    std::unique_ptr<sim::Simulator> simulator_;
};

Bytes conn_start() {
    return PacketFactory::generate_packet(PacketType::CONN_START).get_payload();
}

TEST(SerialIoOnSimulator, ReadReturnsByTheLengthOfTheAnswer) {
    struct Case {
        const char* name;
        std::optional<sim::FaultAction> fault;
        Bytes extra;
        std::size_t length;
        RespType kind;
        bool waits_read_timeout;
    };
    const Case cases[] = {
        {"an ACK comes back at once", std::nullopt, {}, Packet::ack_size, RespType::ACK, false},
        {"a NAK, shorter than asked for, after the read time-out",
         sim::FaultAction::Nak,
         {},
         Packet::nak_size,
         RespType::NAK,
         true},
        {"an ACK with bytes behind it comes back whole",
         sim::FaultAction::AckExtra,
         {0xFA, 0x5F, 0x00},
         Packet::ack_size + 3,
         RespType::UNKNOWN,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedBootRom rom(c.fault, c.extra);
        SerialIo io;
        io.configure(rom.config());
        run_in_qthread([&] {
            io.open();
            io.write(conn_start());
            const auto begin = Clock::now();
            const Bytes answer = io.read(Packet::ack_size);
            const auto waited = Clock::now() - begin;
            EXPECT_EQ(answer.size(), c.length);
            EXPECT_EQ(get_resp_type(answer), c.kind);
            if (c.waits_read_timeout) {
                EXPECT_GE(waited, 300ms);
            } else {
                EXPECT_LT(waited, 300ms);
            }
            io.close();
        });
    }
}

TEST(SerialIoOnSimulator, SilentDeviceKeepsTheReadWaitingUntilClosedFromAnotherThread) {
    SimulatedBootRom rom(sim::FaultAction::Silent);
    SerialIo io;
    io.configure(rom.config());
    QtWorker worker([&] {
        io.open();
        io.write(conn_start());
        EXPECT_THROW(io.read(Packet::ack_size), DeviceIoBaseError);
    });
    // Several read time-outs pass without an answer and without a failure.
    EXPECT_FALSE(worker.finished_within(1000ms));
    io.close();
    EXPECT_TRUE(worker.finished_within(2s));
    worker.join();
}

TEST(SerialIoOnSimulator, VanishedDeviceFailsThePendingReadAndLaterCalls) {
    SimulatedBootRom rom(sim::FaultAction::Unplug);
    SerialIo io;
    io.configure(rom.config());
    run_in_qthread([&] {
        io.open();
        io.write(conn_start());
        const auto begin = Clock::now();
        EXPECT_THROW(io.read(Packet::ack_size), DeviceIoBaseError);
        // Without waiting for answers that cannot come.
        EXPECT_LT(Clock::now() - begin, 2s);
        EXPECT_THROW(io.write(conn_start()), DeviceIoBaseError);
        EXPECT_THROW(io.read(Packet::ack_size), DeviceIoBaseError);
    });
}

TEST_F(SerialIoTest, EveryByteValuePassesUnchanged) {
    // The tty's special characters (\n, \r, XON, XOFF, ^C, ...) included, both ways.
    const Bytes packet = filled(16384, 0);
    const Bytes answer = filled(256, 0);
    io.configure(config());
    QtWorker worker([&] {
        io.open();
        io.write(packet);
        EXPECT_EQ(io.read(answer.size()), answer);
        io.close();
    });
    EXPECT_EQ(peer.receive(packet.size(), 5s), packet);
    peer.send(answer);
    worker.join();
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
        io.close();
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

// A port is opened, read, written and closed by one thread: Qt's Windows back end completes a read only on
// the thread that opened the port, while its Unix back end would let a second thread pass unseen. The test
// build therefore stops the program at the first call from another thread.
TEST_F(SerialIoTest, OneThreadOpensUsesAndClosesThePortWithoutAWarning) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg) {
                warnings.append(text);
            }
        });
    io.configure(config());
    run_in_qthread([&] {
        io.open();
        io.write(filled(64, 1));
        EXPECT_EQ(peer.receive(64, 2s), filled(64, 1));
        peer.send(filled(14, 9));
        EXPECT_EQ(io.read(14), filled(14, 9));
        io.close();
    });
    // Closed by its thread: nothing reaches the device any more, from any thread.
    EXPECT_THROW(io.write(filled(4, 1)), DeviceIoBaseError);
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}

struct ForeignCall {
    const char* name;
    std::function<void(std::unique_ptr<SerialIo>&)> call;
};

void PrintTo(const ForeignCall& c, std::ostream* out) {
    *out << c.name;
}

class SerialIoForeignThreadTest : public SerialIoTest, public ::testing::WithParamInterface<ForeignCall> {};

TEST_P(SerialIoForeignThreadTest, ACallFromAnotherThreadStopsTheTestBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The opening thread stays alive meanwhile: a thread that has ended may pass its id on to the next.
    EXPECT_DEATH(
        {
            auto port = std::make_unique<SerialIo>();
            port->configure(config());
            EventFlag opened;
            EventFlag done;
            QtWorker opener([&] {
                port->open();
                opened.set();
                done.wait_for(10s);
            });
            opened.wait_for(10s);
            run_in_qthread([&] { GetParam().call(port); });
            done.set();
        },
        "from a thread that did not open it");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialIoForeignThreadTest,
    ::testing::Values(ForeignCall{"Read", [](auto& port) { static_cast<void>(port->read(1)); }},
                      ForeignCall{"Write", [](auto& port) { port->write({1}); }},
                      // A close from another thread is a request that the owner carries out; destroying the
                      // channel there would close the port in the wrong thread.
                      ForeignCall{"Destroy", [](auto& port) { port.reset(); }}),
    [](const ::testing::TestParamInfo<ForeignCall>& case_info) { return std::string(case_info.param.name); });

TEST(DeviceIoFactory, ChoosesTheChannelByPlatformAndName) {
    EXPECT_NE(dynamic_cast<UsbIo*>(DeviceIoFactory::get_platform_device_io().get()), nullptr);
    // A USB channel is made for the location already read: configure does not read the port name again.
    const std::unique_ptr<DeviceIo> usb =
        DeviceIoFactory::get_platform_device_io(parse_port_address(Os::Linux, "/usb/3-2.4"));
    const auto* usb_io = dynamic_cast<UsbIo*>(usb.get());
    ASSERT_NE(usb_io, nullptr);
    EXPECT_EQ(usb_io->bus(), 3);
    EXPECT_EQ(usb_io->port_path(), (std::vector<int>{2, 4}));
    // On Linux a tty is a force-load port reached as a serial device, on its file descriptor.
    EXPECT_NE(
        dynamic_cast<TtyIo*>(
            DeviceIoFactory::get_platform_device_io(parse_port_address(Os::Linux, "/dev/ttyUSB0")).get()),
        nullptr);
}

}  // namespace
}  // namespace kuv
