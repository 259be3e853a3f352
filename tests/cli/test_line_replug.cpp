// The line mode with one session at a time: a board that waits for the session and is unplugged and plugged
// in again meanwhile still gets exactly one download, once the session is free. The boards are emulated USB
// devices that the test plugs and unplugs itself; they never answer, so a session lasts until its board is
// pulled. The executable has its own main(): it restarts itself under umockdev's preload.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/board_record.h"
#include "sim/usb/usb_testbed.h"
#include "support/small_file_system.h"
#include "support/temp_folder.h"

namespace kuv::cli {
namespace {

using namespace std::chrono_literals;
using sim::usb::force_load_device;
using sim::usb::UsbPortPath;

const UsbPortPath kFirst{1, {4}};   // /usb/1-4
const UsbPortPath kSecond{1, {5}};  // /usb/1-5

// A board that takes every packet and never answers: its session waits for an answer until the board is
// pulled (or its read time-outs use up the packet's budget, which takes seconds).
class SilentBoard {
  public:
    SilentBoard(sim::usb::UsbTestbed& testbed, const UsbPortPath& place)
        : link_(testbed.plug(place, force_load_device())), drain_([this] {
              try {
                  while (true) {
                      link_->receive(100ms);
                  }
              } catch (const sim::LinkClosed&) {
              }
          }) {}
    ~SilentBoard() { pull(); }
    SilentBoard(const SilentBoard&) = delete;
    SilentBoard& operator=(const SilentBoard&) = delete;

    void pull() {
        if (drain_.joinable()) {
            link_->unplug();
            drain_.join();
        }
    }

  private:
    std::unique_ptr<sim::usb::UsbSimLink> link_;
    std::thread drain_;
};

class LineReplugTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (kuv_.state() != QProcess::NotRunning) {
            kuv_.kill();
            kuv_.waitForFinished(5000);
        }
    }

    void start_line(const QStringList& more = {}) {
        std::ofstream(work_.path() / "kuv.xml")
            << R"(<kuv><bootrom baud="115200"><image name="loader" id="0x7" path="loader.img" cycle="1"/>
</bootrom></kuv>)";
        std::ofstream(work_.path() / "loader.img") << std::string(1000, 'k');
        // The testbed has set UMOCKDEV_DIR, and the preload is in LD_PRELOAD: kuv sees the emulated bus.
        kuv_.setWorkingDirectory(QString::fromStdString(work_.path().string()));
        const QStringList arguments =
            QStringList{QStringLiteral("--line"), QStringLiteral("-path"), QStringLiteral("kuv.xml"),
                        QStringLiteral("--max-boards"), QStringLiteral("1")} +
            more;
        kuv_.start(QStringLiteral(KUV_BUILD_DIR "/kuv"), arguments);
        ASSERT_TRUE(kuv_.waitForStarted(5000));
        // Boards plugged before the mode's first look would be left alone.
        ASSERT_TRUE(read_until(
            [&] {
                return std::any_of(lines_.begin(), lines_.end(), [](const std::string& line) {
                    return line.find("line mode: ") != std::string::npos;
                });
            },
            10s))
            << "kuv --line did not start";
    }

    // Reads kuv's output until `done` holds, bounded.
    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            kuv_.waitForReadyRead(50);
            pending_ += kuv_.readAllStandardOutput().toStdString();
            for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
                lines_.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
            }
        }
        return done();
    }
    // The texts (after the time) of the board at `port`'s lines.
    std::vector<std::string> texts(const std::string& port) const {
        const QRegularExpression form(QStringLiteral("^(\\S+) +\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (.*)$"));
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            const auto match = form.match(QString::fromStdString(line));
            if (match.hasMatch() && match.captured(1).toStdString() == port) {
                found.push_back(match.captured(2).toStdString());
            }
        }
        return found;
    }
    // Lines of the board at `port` whose text (after the time) starts with `text`.
    std::size_t count(const std::string& port, const std::string& text) const {
        const QRegularExpression form(QStringLiteral("^(\\S+) +\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (.*)$"));
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
                const auto match = form.match(QString::fromStdString(line));
                return match.hasMatch() && match.captured(1).toStdString() == port &&
                       match.captured(2).toStdString().rfind(text, 0) == 0;
            }));
    }
    bool wait_for(const std::string& port, const std::string& text, std::size_t times = 1) {
        return read_until([&] { return count(port, text) >= times; }, 15s);
    }
    std::string output() const {
        std::string all;
        for (const std::string& line : lines_) {
            all += line + "\n";
        }
        return all;
    }

    sim::usb::UsbTestbed testbed_;
    test::TempFolder work_;
    QProcess kuv_;
    std::vector<std::string> lines_;
    std::string pending_;
};

TEST_F(LineReplugTest, ABoardPluggedAgainWhileItWaitsGetsOneSession) {
    start_line();
    SilentBoard first(testbed_, kFirst);
    ASSERT_TRUE(wait_for("/usb/1-4", "loader  0%")) << output();
    auto second = std::make_unique<SilentBoard>(testbed_, kSecond);
    ASSERT_TRUE(wait_for("/usb/1-5", "plugged; waiting for a free session")) << output();

    // Pulled and plugged in again while the first board still has the session.
    second.reset();
    read_until([] { return false; }, 500ms);
    second = std::make_unique<SilentBoard>(testbed_, kSecond);
    read_until([] { return false; }, 500ms);
    EXPECT_EQ(count("/usb/1-5", "start"), 0U) << "started while the only session was taken\n" << output();

    first.pull();
    ASSERT_TRUE(wait_for("/usb/1-4", "result")) << output();
    ASSERT_TRUE(wait_for("/usb/1-5", "loader  0%")) << output();
    second->pull();
    ASSERT_TRUE(wait_for("/usb/1-5", "result")) << output();
    // No second session for the same board once the first has ended.
    read_until([] { return false; }, 1s);
    EXPECT_EQ(count("/usb/1-5", "start"), 1U) << output();
    EXPECT_EQ(count("/usb/1-5", "result"), 1U) << output();

    ::kill(static_cast<pid_t>(kuv_.processId()), SIGINT);
    ASSERT_TRUE(kuv_.waitForFinished(10000));
    EXPECT_EQ(kuv_.exitCode(), 5);
}

// The result folder on a full disk: a board's record waits in memory and is written, whole, with the next
// board's once there is space again; a record still not taken when the mode ends goes to the standard error
// stream as a JSON line, and the last line says how many.
TEST_F(LineReplugTest, RecordsAFullDiskDidNotTakeAreWrittenOnceThereIsSpaceOrPrintedAtTheEnd) {
    const std::filesystem::path results = work_.path() / "results";
    test::SmallFileSystem disk(results, 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    disk.fill();
    start_line({QStringLiteral("--result-dir"), QStringLiteral("results")});
    const auto one_board = [&](const UsbPortPath& place, const std::string& port, std::size_t nth) {
        SilentBoard board(testbed_, place);
        ASSERT_TRUE(wait_for(port, "loader  0%", nth)) << output();
        board.pull();
        ASSERT_TRUE(wait_for(port, "result", nth)) << output();
    };
    const auto last_result = [&](const std::string& port) {
        std::string result;
        for (const std::string& text : texts(port)) {
            result = text.rfind("result", 0) == 0 ? text : result;
        }
        return result;
    };

    one_board(kFirst, "/usb/1-4", 1);
    EXPECT_NE(last_result("/usb/1-4").find("record not written: cannot write " + results.string()),
              std::string::npos)
        << output();
    EXPECT_NE(last_result("/usb/1-4").find("No space left on device (kept; 1 record(s) wait"),
              std::string::npos)
        << output();

    disk.free_space();
    one_board(kSecond, "/usb/1-5", 1);
    EXPECT_NE(last_result("/usb/1-5").find("record " + results.string()), std::string::npos) << output();
    ASSERT_TRUE(wait_for("/usb/1-4", "record " + results.string())) << output();
    // Both records whole, each of its own board.
    std::vector<std::string> ports;
    for (const auto& entry : std::filesystem::directory_iterator(results)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string json{std::istreambuf_iterator<char>(in), {}};
        const engine::BoardRecord record = engine::parse_record(QByteArray::fromStdString(json));
        EXPECT_EQ(record.outcome.kind, engine::OutcomeKind::channel_failure) << entry.path();
        ports.push_back(record.port);
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"/usb/1-4", "/usb/1-5"}));

    disk.fill();
    one_board(kFirst, "/usb/1-4", 2);
    EXPECT_NE(last_result("/usb/1-4").find("record not written: "), std::string::npos) << output();
    ::kill(static_cast<pid_t>(kuv_.processId()), SIGINT);
    ASSERT_TRUE(kuv_.waitForFinished(10000));
    read_until([] { return false; }, 200ms);
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find("; 1 record(s) could not be written to " + results.string() +
                                 ": on standard error as JSON lines"),
              std::string::npos)
        << output();
    const std::string errors = kuv_.readAllStandardError().toStdString();
    const QByteArray last_error = QByteArray::fromStdString(errors).trimmed().split('\n').last();
    const engine::BoardRecord printed = engine::parse_record(last_error);
    EXPECT_EQ(printed.port, "/usb/1-4");
    EXPECT_EQ(printed.outcome.kind, engine::OutcomeKind::channel_failure);
}

}  // namespace
}  // namespace kuv::cli

int main(int argc, char** argv) {
    kuv::sim::usb::ensure_umockdev_preload(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
