// The window's burn engine against simulated boards: the serial stage over a pty, the switch-over and the
// fastboot stage with the real fastboot tool, retries and resends, the parameter-image sequences, stops.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "burn_test_host.h"
#include "core/loggers.h"
#include "engine/burn_engine.h"
#include "engine/timing_guard.h"
#include "plans/ufs_para_img.h"
#include "plans/window_config.h"
#include "sim_fixture.h"
#include "station/panel_worker.h"
#include "support/child_processes.h"
#include "support/hang_guard.h"
#include "support/lines.h"

namespace kuv::engine::testing {
namespace {

using namespace std::chrono_literals;
using sim::testing::pattern_bytes;
using sim::testing::read_file;
using Strings = std::vector<std::string>;

using station::PanelWorker;
using test::appear_in_order;
using test::child_count;

// Takes head by value, so the shared list a table starts from, such as `auth` in the
// malformed-entry cases, stays as it was while each case gets its own extended copy.
Strings operator+(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Compares whole lines, so a line that is shown with a trailing newline, like "loader镜像0下载成功\n",
// has to be passed with it or the count is 0.
std::size_t count_of(const Strings& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// "die id: " and six words of "0x" and eight lower-case hexadecimal digits, one blank apart.
bool is_die_id_line(const std::string& line) {
    const std::string head = "die id:";
    // Each word takes 11 characters: the blank before it, "0x" and eight digits. With the 7
    // characters of the head, a matching line is 7 + 66 = 73 characters long. The length test
    // comes first, so the substr calls below can't run past the end.
    if (line.rfind(head, 0) != 0 || line.size() != head.size() + 6 * 11) {
        return false;
    }
    for (std::size_t word = 0; word < 6; ++word) {
        const std::string text = line.substr(head.size() + word * 11, 11);
        // The first three characters are compared as they stand and the search starts behind them,
        // so the "x" isn't taken for a wrong digit. Upper-case digits fail the search.
        if (text.substr(0, 3) != " 0x" ||
            text.find_first_not_of("0123456789abcdef", 3) != std::string::npos) {
            return false;
        }
    }
    return true;
}

// One run of an engine on its own thread, stopped the way a panel stops it: when the run has ended by itself
// (its end stops the panel) or when the test says so, the run is interrupted and joined.
class EngineRun {
  public:
    // Starts the run at once. The stop request is cleared before the thread exists, because an
    // earlier EngineRun on the same engine ended with request_stop() and that request must not end
    // the new run. The engine and the panel are held by reference and have to outlive this object.
    EngineRun(BurnEngine& engine, TestPanel& panel) : engine_(engine), panel_(panel) {
        engine_.clear_stop();
        // Read before the thread starts: a run that ends very quickly would otherwise already be
        // in the count, and wait_and_stop() would wait for one stop too many.
        stops_before_ = panel_.stops();
        // The capture calls burn_run() on the test's thread before the new thread starts, so what
        // the run is given is settled when the constructor returns, whatever the test does to the
        // panel afterwards.
        thread_ = std::thread([this, what = panel_.burn_run()] {
            panel_.run_engine(engine_, what);
            // Set only after run_engine() has returned, so a test can tell a run that came to its
            // end by itself from one that had to be interrupted and joined.
            finished_ = true;
        });
    }
    // Also covers a test left early by a failed ASSERT: destroying a std::thread that is still
    // joinable would terminate the whole test program.
    ~EngineRun() { stop(); }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // Waits until the run's end has stopped the panel, then stops and joins it as the panel does. False when
    // the panel was not stopped.
    bool wait_and_stop(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        // The panel's stop count is a running total, hence the wait for one more than at the
        // start. stop() follows whatever the answer is, so after a timeout the thread is joined as
        // well.
        const bool asked = panel_.wait_for_stops(stops_before_ + 1, timeout);
        stop();
        return asked;
    }
    void stop() {
        // The test lets stop() be called more than once. After wait_and_stop() has joined the
        // thread, the destructor's call finds nothing to join and sends no second stop request.
        if (thread_.joinable()) {
            engine_.request_stop();
            thread_.join();
        }
    }
    bool finished() const { return finished_; }

  private:
    BurnEngine& engine_;
    TestPanel& panel_;
    int stops_before_ = 0;
    // Written by the run's thread and polled from the test's thread while the run is going on, so
    // it has to be atomic.
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Gives each test a temporary folder, one panel and one engine. The usual order is start() for the
// simulated board, add_file() for the images, configure(), open_port() and then
// run_to_panel_stop(). The board has to be running before open_port(), which asks it for its
// address, and the configuration has to be set before the run is started.
class BurnEngineTest : public sim::testing::SimulatorFixture {
  protected:
    // Applies to this fixture's own engine_ only. The engines made in the eight-board test and
    // inside PanelWorker are other objects and keep the pause they were built with.
    void SetUp() override { engine_.set_command_pause(10ms); }

    // Ends with a slash because the tests build paths, and the paths expected in messages, by
    // plain concatenation.
    std::string folder() const { return work_.path().string() + "/"; }
    std::string config_path() const { return folder() + "kuv.xml"; }

    // Returns what it wrote, so the test can compare it with what the board stored. The name may
    // contain folders, which are made first. Tests with several images give them different seeds,
    // so that one image delivered in place of another shows up in the comparison.
    Bytes add_file(const std::string& name, std::size_t size, std::uint32_t seed = 1) {
        const Bytes content = pattern_bytes(size, seed);
        std::filesystem::create_directories((work_.path() / name).parent_path());
        sim::testing::write_file(work_.path() / name, content);
        return content;
    }

    // Writes the configuration and gives it to the panel, as loading it in a panel does.
    void configure(TestPanel& panel, const std::string& sections) {
        // The stream is a temporary that is destroyed, and so flushed and closed, at the end of
        // this statement. The parser below therefore reads a complete file.
        std::ofstream(config_path()) << "<kuv>" << sections << "</kuv>";
        const auto config =
            xml_parse_window_config(config_path(), [](const std::string& error) { ADD_FAILURE() << error; });
        // In a helper, ASSERT leaves only the helper. The test is marked as failed but carries on
        // in its own body, with the panel still holding its previous configuration.
        ASSERT_TRUE(config);
        panel.set_config(config->config_data, config_path());
    }
    void configure(const std::string& sections) { configure(panel_, sections); }

    // Binds the panel to board `index`'s force-load port and opens it, as the panel's port opener does.
    void open_port(TestPanel& panel, int index = 0) {
        // The same address serves as the panel's device name and as the channel's port. The name
        // matters too: it decides whether the engine runs the serial stage or the fastboot stage.
        const std::string port = simulator_->device(index).force_load_address();
        panel.set_dev_name(port);
        panel.set_channel(open_burn_channel(port, 115200));
    }
    void open_port() { open_port(panel_); }

    // One run up to its end, which stops the panel.
    Strings run_to_panel_stop() {
        // The lines are read after the run has been joined, so nothing is added to them any more.
        // They include what earlier runs of the same panel left, unless the test called
        // clear_record() in between.
        EngineRun run(engine_, panel_);
        EXPECT_TRUE(run.wait_and_stop());
        return panel_.lines();
    }

    // The request types the board saw, in order.
    Strings packet_types(int index = 0) const {
        Strings types;
        for (const QJsonObject& line : transcript(index)) {
            // A transcript line counts as a request when it has a "type" and no "event"; entries
            // that carry an "event" are left out even if they name a type as well.
            if (line.contains(QStringLiteral("type")) && !line.contains(QStringLiteral("event"))) {
                types.push_back(line.value(QStringLiteral("type")).toString().toStdString());
            }
        }
        return types;
    }

    // The board takes one image from the test, reboots and comes up as a fastboot device.
    void boot_into_fastboot(const std::string& fastboot_json = "{}") {
        // The board reboots after image 1, which is the id of the image sent just below. That
        // image has 64 bytes, so it goes over in a single data frame.
        start(R"({"reboot": {"after_image": 1}, "boot_delay_ms": 50, "fastboot": )" + fastboot_json + "}");
        ASSERT_EQ(host().send_image(1, pattern_bytes(64, 1)), sim::testing::all_acks(1));
        // The serial number is taken only once the board is in its fastboot phase. A run started
        // earlier would put the tool on a device that is still booting.
        ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 5s));
        panel_.set_dev_name(simulator_->device(0).fastboot_serial());
    }
    // Reads back what was flashed: the simulated board keeps each partition as "<name>.img" in the
    // "fastboot" folder of its device folder.
    Bytes partition(const std::string& name, int index = 0) const {
        return read_file(device_folder(index) / "fastboot" / (name + ".img"));
    }

    sim::testing::TempDir work_;
    // Has to be declared before engine_, which is built with references to it: members are
    // constructed in this order and destroyed in reverse, so the panel is there for the engine's
    // whole life.
    TestPanel panel_;
    BurnEngine engine_{panel_, panel_, panel_.words};
};

// ---- a whole download ----------------------------------------------------------------------------------

TEST_F(BurnEngineTest, TwoStageDownloadOverPtyThenFastbootUnderTheSerialNumber) {
    // The reboot is tied to image 0x7, the loader's id in the configuration below, so finishing
    // the serial stage is what brings the board up in fastboot.
    start(
        R"({"reboot": {"after_image": "0x7"}, "boot_delay_ms": 100, "fastboot": {"vars": {"product": "kuvsim"}}})");
    // 40000 bytes go over in three frames: 16372, 16372 and the remaining 7256, which are the
    // frame sizes expected below.
    const Bytes loader = add_file("images/loader.img", 40000, 3);
    const Bytes boot = add_file("images/boot.img", 150000, 4);
    configure(R"(<bootrom tool="UART" baud="115200" cycle="1">
  <command name="misc" value="b"/>
  <command name="auth"/>
  <image name="loader" id="0x7" path="images/loader.img"/>
</bootrom>
<bootloader tool="fastboot" cycle="1">
  <image name="boot" partition="boot" path="images/boot.img"/>
  <command name="getvar product"/>
</bootloader>)");
    engine_.set_start_time(1000);
    // The fixed clock makes the total time predictable: 1125.7 - 1000 is 125.7 seconds, shown as
    // "2m5s" with the fraction dropped.
    engine_.set_clock([] { return 1125.7; });
    open_port();

    // Stage one: under the port name, up to the switch-over, where the run ends and stops the panel.
    Strings lines = run_to_panel_stop();
    EXPECT_TRUE(appear_in_order(
        lines,
        {"发送misc命令", "发送auth命令", "dl_auth_flag = true", "开始下载loader镜像0", "镜像包：40000字节",
         "镜像id：0x7", ">> 开始发送镜像数据包", "第 1 帧 size：16372", "第 3 帧 size：7256",
         ">> 镜像数据包发送完成，等待单板内部校验", "loader镜像0下载成功\n", "串口阶段镜像下载完成"}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_die_id_line), 1);
    // Both sections are in the configuration, but under a port name the run has to end at the
    // switch-over without announcing the fastboot stage.
    EXPECT_EQ(count_of(lines, "fastboot阶段开始"), 0U);
    EXPECT_EQ(panel_.wakeups, 1);
    // The percentages are cut off, not rounded: 16372 of 40000 bytes is 40.9 and shows as 40,
    // 32744 of 40000 is 81.9 and shows as 81, and the last frame gives 100.
    EXPECT_EQ(panel_.progress(), (std::vector<int>{0, 40, 81, 100}));
    EXPECT_EQ(stored_image(1, 7), loader);

    // The scanner finds the board in fastboot mode; the panel takes its serial number and starts again.
    ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 10s));
    // The second stage has no serial channel. The serial number as device name is what makes the
    // same configuration run its <bootloader> section this time.
    panel_.set_channel(nullptr);
    panel_.set_dev_name(simulator_->device(0).fastboot_serial());
    // Without this the first run's lines would still be in the list, and the check that the loader
    // isn't downloaded again would count them.
    panel_.clear_record();
    lines = run_to_panel_stop();
    const std::string boot_path = folder() + "images/boot.img";
    EXPECT_TRUE(appear_in_order(
        lines, {"fastboot阶段开始", "开始烧写boot镜像.", "fastboot命令  flash boot \"" + boot_path + "\"",
                "boot镜像烧写成功.\n", "fastboot命令  getvar product", "getvar product命令完成.\n",
                ">>> xml命令执行完成，总耗时2m5s"}));
    EXPECT_EQ(count_of(lines, "开始下载loader镜像0"), 0U) << "the force-load section is skipped";
    EXPECT_EQ(partition("boot"), boot);
    // The start text and the end belong to a download that is done as a whole. Over both runs they
    // are seen once, although the panel was stopped after each.
    EXPECT_EQ(panel_.start_text_shown, 1);
    EXPECT_EQ(panel_.ends, 1);
}

// ---- retries and resends -------------------------------------------------------------------------------

struct RetryCase {
    // The texts are plain pointers to literals, which live as long as the program, so cases can be
    // copied into the parameter table freely. The name becomes part of the test's name and may
    // hold only letters and digits.
    const char* name;
    const char* faults;   // the scenario's faults
    const char* entries;  // the force-load section's entries (images "a" id 0x1 and "b" id 0x2 exist)
    const char* cycle;    // the section's cycle
    Strings expected;     // log view lines, in this order
    bool fails;           // the run ends before the end of the section
    bool aborts;          // ... with the image's failure and a CONN_ABORT
    // The bar's looks; a run that completes ends with the finished one (2).
    std::vector<int> colors;
    std::size_t stored_a;  // transfers of image a that the board verified
    std::size_t retries;   // whole-image retries ("分区烧写异常，等待重试！")
};

// What GoogleTest prints for a case, and with it the name CTest lists.
void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

// Combines the fixture with the table: every case gets a fresh folder, board, panel and engine, so
// faults and retry counts can't leak from one case to the next.
class BurnRetryTest : public BurnEngineTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(BurnRetryTest, FollowsTheRetryAndResendRules) {
    const RetryCase& c = GetParam();
    // With "never" the board stays in its serial stage after a verified image, so a retry or the
    // next image still finds it listening.
    start(std::string(R"({"reboot": "never", "faults": )") + c.faults + "}");
    // 20000 bytes make two frames, 16372 and 3628, so a fault on the first frame leaves one more
    // to show whether the engine resends, goes on or gives up.
    const Bytes a = add_file("a.img", 20000, 5);
    add_file("b.img", 100, 6);
    configure(std::string(R"(<bootrom tool="uart" baud="115200" cycle=")") + c.cycle + "\">" + c.entries +
              "</bootrom>");
    open_port();
    const Strings lines = run_to_panel_stop();
    Strings expected = c.expected;
    for (std::string& line : expected) {
        // "GONE" stands for the full path of the missing file, which is known only at run time
        // because the folder is a temporary one. The search is case-sensitive, so the image's own
        // name "gone" in the other lines is left alone.
        if (const auto at = line.find("GONE"); at != std::string::npos) {
            line.replace(at, 4, folder() + "gone.img");
        }
    }
    EXPECT_TRUE(appear_in_order(lines, expected));
    // The completion line appears only when the engine gets to the end of the section. An image
    // that was refused with "error misc" doesn't prevent it; an image that failed for good does.
    EXPECT_EQ(count_of(lines, "串口阶段镜像下载完成"), c.fails ? 0U : 1U);
    EXPECT_EQ(panel_.colors(), c.colors);
    std::size_t verified_a = 0;
    for (const auto& record : simulator_->device(0).recorder().images()) {
        // Counts by status, so a transfer that was broken off, or that the board found damaged,
        // doesn't pass for a stored one.
        verified_a += record.image_id == 1 && record.status == "verified" ? 1 : 0;
    }
    EXPECT_EQ(verified_a, c.stored_a);
    EXPECT_EQ(count_of(lines, "分区烧写异常，等待重试！"), c.retries);
    const Strings types = packet_types();
    // The abort has to be the last request the board sees. A refusal with a final reason also ends
    // the run, but sends no abort, which is why this is checked apart from `fails`.
    EXPECT_EQ(types.back() == "CONN_ABORT", c.aborts);
}

// A plain pointer to a literal is set before any code runs, so it is ready when the table below is
// built during start-up.
const char* kTwoImages = R"(<image name="a" id="0x1" path="a.img"/><image name="b" id="0x2" path="b.img"/>)";

// A cycle of n allows n + 1 attempts: " 2 " gives three attempts and two retries. In the bar's
// looks 1 is red after the resends ran out, 0 is set with each retry and 2 is finished. "times": 4
// refuses the first sending and its three resends, so the retry's first frame is accepted. In the
// shared-cycle case image a uses one of the three retries and leaves two for the missing image:
// three retries in all, and looks {1, 0, 0, 0}.
INSTANTIATE_TEST_SUITE_P(
    Table, BurnRetryTest,
    ::testing::Values(
        RetryCase{"MissingImageWithCycle0FailsAtOnce",
                  "[]",
                  R"(<image name="gone" id="0x3" path="gone.img" cycle="0"/>)",
                  "0",
                  {"开始下载gone镜像0", "异常：找不到GONE镜像文件！", "gone 镜像升级失败"},
                  true,
                  true,
                  {},
                  0,
                  0},
        RetryCase{"MissingImageWithCycle2IsAttemptedThreeTimes",
                  "[]",
                  R"(<image name="gone" id="0x3" path="gone.img" cycle=" 2 "/>)",
                  "0",
                  {"异常：找不到GONE镜像文件！", "分区烧写异常，等待重试！", "异常：找不到GONE镜像文件！",
                   "分区烧写异常，等待重试！", "异常：找不到GONE镜像文件！", "gone 镜像升级失败"},
                  true,
                  true,
                  {0, 0},
                  0,
                  2},
        RetryCase{
            "DataFrameRefusedWithAFinalReasonGoesOnWithTheNextFrame",
            R"([{"type": "DL_DATA", "nth": 1, "action": "nak", "reason": "error verify"}])",
            kTwoImages,
            "0",
            {"第 1 帧 size：16372", "错误类型：error verify", "第 2 帧 size：3628",
             ">> 镜像数据包发送完成，等待单板内部校验", ">> 错误类型：error verify", ">> a镜像升级失败"},
            true,
            false,
            {},
            0,
            0},
        RetryCase{"DataFrameRefusedWithCrcThenAcknowledgedOnTheFirstResend",
                  R"([{"type": "DL_DATA", "nth": 1, "action": "nak", "reason": "error crc"}])",
                  kTwoImages,
                  "0",
                  {"第 1 帧 size：16372", "错误类型：error crc", "第1次数据重传！", "第 2 帧 size：3628",
                   "a镜像0下载成功\n", "b镜像0下载成功\n"},
                  false,
                  false,
                  {2},
                  1,
                  0},
        RetryCase{"ConnStartRefusedWithErrorMiscGoesOnWithTheNextEntry",
                  R"([{"type": "CONN_START", "nth": 1, "action": "nak", "reason": "error misc"}])",
                  kTwoImages,
                  "0",
                  {"开始下载a镜像0", ">> 错误类型：error misc", ">> a镜像升级失败", "开始下载b镜像0",
                   "b镜像0下载成功\n"},
                  false,
                  false,
                  {2},
                  0,
                  0},
        RetryCase{"ThreeResendsWithoutAckTurnTheBarRedAndRetry",
                  R"([{"type": "DL_DATA", "nth": 1, "times": 4, "action": "nak", "reason": "error crc"}])",
                  R"(<image name="a" id="0x1" path="a.img" cycle="1"/>)",
                  "0",
                  {"错误类型：error crc", "第1次数据重传！", "第2次数据重传！", "第3次数据重传！",
                   "分区烧写异常，等待重试！", "开始下载a镜像0", "a镜像0下载成功\n"},
                  false,
                  false,
                  {1, 0, 2},
                  1,
                  1},
        RetryCase{
            "ASectionCycleIsSharedByTheImagesOfTheSection",
            R"([{"type": "DL_DATA", "nth": 1, "times": 4, "action": "nak", "reason": "error crc"}])",
            R"(<image name="a" id="0x1" path="a.img"/><image name="gone" id="0x3" path="gone.img"/>)",
            "3",
            {"第3次数据重传！", "分区烧写异常，等待重试！", "a镜像0下载成功\n", "异常：找不到GONE镜像文件！",
             "分区烧写异常，等待重试！", "分区烧写异常，等待重试！", "gone 镜像升级失败"},
            true,
            true,
            {1, 0, 0, 0},
            1,
            3},
        // A retry that itself runs out of resends ends the image, though the cycle leaves two more attempts.
        RetryCase{"ARetryThatRunsOutOfResendsEndsTheImage",
                  R"([{"type": "DL_DATA", "every": true, "action": "nak", "reason": "error crc"}])",
                  R"(<image name="a" id="0x1" path="a.img"/>)",
                  "3",
                  {"第3次数据重传！", "分区烧写异常，等待重试！", "开始下载a镜像0", "第3次数据重传！",
                   "a 镜像升级失败"},
                  true,
                  true,
                  {1, 0, 1},
                  0,
                  1}),
    [](const ::testing::TestParamInfo<RetryCase>& case_info) { return std::string(case_info.param.name); });

// None of the files exists, so the "not found" line shows which path the engine worked out,
// without a transfer.
TEST_F(BurnEngineTest, ImagePathsFollowTheConfigurationFolder) {
    start(R"({"reboot": "never"})");
    struct Case {
        std::string attributes;
        std::string shown_path;
    };
    const std::string absolute = work_.path().string() + "/elsewhere/boot.img";
    // Without a path, or with an empty one, the file is the image's name plus ".img" in the
    // configuration's folder. A relative path is appended to that folder, a backslash in it stays
    // as written, and an absolute path is used unchanged.
    const Case cases[] = {
        {R"(name="boot")", folder() + "boot.img"},
        {R"(name="boot" path="")", folder() + "boot.img"},
        {R"(name="x" path="boot.img")", folder() + "boot.img"},
        {R"(name="x" path="sub/boot.img")", folder() + "sub/boot.img"},
        {R"(name="x" path="sub\boot.img")", folder() + "sub\\boot.img"},
        {R"(name="x" path=")" + absolute + "\"", absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // With cycle 0 there is a single attempt, so the line with the path is expected exactly
        // once. A larger cycle would repeat it.
        configure(R"(<bootrom tool="uart" baud="115200"><image id="0x1" cycle="0" )" + c.attributes +
                  "/></bootrom>");
        panel_.clear_record();
        open_port();  // every Start opens the port afresh
        const Strings lines = run_to_panel_stop();
        EXPECT_EQ(count_of(lines, "异常：找不到" + c.shown_path + "镜像文件！"), 1U);
    }
}

// A configuration loaded during a run (another file in another folder) is the next run's: the running one
// takes its images from where it started, by the configuration's folder and by the image folder alike.
TEST_F(BurnEngineTest, AConfigurationLoadedDuringARunLeavesThatRunAlone) {
    start(R"({"reboot": "never"})");
    const Bytes first = add_file("a.img", 100, 1);
    const Bytes second = add_file("sub/b.img", 100, 2);
    // The other folder holds files of the same names and sizes but with other content. A run that
    // wrongly followed the new configuration would still succeed, and only the comparison of the
    // stored bytes would show it.
    add_file("other/a.img", 100, 3);
    add_file("other/sub/b.img", 100, 4);
    // The delay command opens a gap before the first image is read, in which the test can swap the
    // configuration. The two images, one beside the configuration and one in a subfolder, cover
    // both ways a path is found.
    configure(
        R"(<bootrom tool="uart" baud="115200"><command name="delay" value="0x1"/>)"
        R"(<image name="a" id="0x1" path="a.img"/><image name="b" id="0x2" path="sub/b.img"/></bootrom>)");
    open_port();
    EngineRun run(engine_, panel_);
    // Polls for at most 1000 times 5 ms, about 5 seconds. The swap must come after the run has
    // started but before the delay is over, and the delay line marks that moment.
    for (int look = 0; look < 1000 && count_of(panel_.lines(), "发送delay命令") == 0; ++look) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(count_of(panel_.lines(), "发送delay命令"), 1U);
    // Replaces both the configuration data, with an empty one, and the path that image folders are
    // derived from.
    panel_.set_config({}, folder() + "other/kuv.xml");

    ASSERT_TRUE(run.wait_and_stop());
    EXPECT_EQ(count_of(panel_.lines(), "串口阶段镜像下载完成"), 1U);
    EXPECT_EQ(stored_image(1, 1), first);
    EXPECT_EQ(stored_image(2, 2), second);
}

TEST_F(BurnEngineTest, TwoFramesMoveTheBarTo99ThenTo100) {
    start(R"({"reboot": "never"})");
    // One full frame and 100 bytes more: 16372 of 16472 is 99.4 percent, cut off to 99, and the
    // second frame takes the bar to 100.
    const Bytes image = add_file("two.img", 16372 + 100, 14);
    // The id is given without "0x" and in upper case. It is read as hexadecimal all the same,
    // shown as "0x1a" and sent as 0x1A.
    configure(R"(<bootrom tool="uart" baud="115200"><image name="two" id="1A" path="two.img"/></bootrom>)");
    open_port();
    const Strings lines = run_to_panel_stop();
    EXPECT_TRUE(appear_in_order(
        lines, {"镜像包：16472字节", "镜像id：0x1a", "第 1 帧 size：16372", "第 2 帧 size：100"}));
    EXPECT_EQ(panel_.progress(), (std::vector<int>{0, 99, 100}));
    EXPECT_EQ(stored_image(1, 0x1A), image);
}

TEST_F(BurnEngineTest, ARefusedCommandStopsTheRunUnlessTheReasonIsErrorMisc) {
    struct Case {
        const char* reason;
        bool goes_on;
    };
    // Each reason gets its own scenario. The auth command behind the refused one shows the
    // difference: its "dl_auth_flag = true" line appears only if the run went on.
    for (const Case& c : {Case{"error misc", true}, Case{"error args", false}}) {
        SCOPED_TRACE(c.reason);
        // The fault's misc_code 11 is the 0xb of the command in the configuration; with another
        // value the refusal wouldn't hit this command.
        start(
            std::string(
                R"({"reboot": "never", "faults": [{"type": "MISC", "misc_code": 11, "nth": 1, "action": "nak", "reason": ")") +
            c.reason + "\"}]}");
        configure(
            R"(<bootrom tool="uart" baud="115200"><command name="misc" value="0xb"/><command name="auth"/></bootrom>)");
        panel_.clear_record();
        open_port();
        const Strings lines = run_to_panel_stop();
        EXPECT_EQ(count_of(lines, std::string(">> 错误类型：") + c.reason), 1U);
        // A refused die id query shows no die id line: the words would be an earlier command's.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), is_die_id_line), 0);
        EXPECT_EQ(count_of(lines, "dl_auth_flag = true"), c.goes_on ? 1U : 0U);
        // The faults are part of the scenario given to start(), so the board is taken down here
        // and the next turn starts one with the other reason.
        simulator_->stop();
    }
}

// ---- malformed entries ---------------------------------------------------------------------------------

// A configuration is read into steps when it is loaded, but a malformed entry fails only when its turn comes
// in a run, through the catch-all with the failure's own text: the entries before it have run, none after.
TEST_F(BurnEngineTest, AMalformedEntryFailsAtItsTurnWithItsOwnText) {
    start(R"({"reboot": "never"})");
    add_file("a.img", 100, 15);
    struct Case {
        const char* name;
        bool fastboot_stage;   // under a serial number, else over the board's port
        std::string sections;  // the configuration
        Strings shown;         // the lines before the catch-all's
        std::string failure;   // e of "{devName}异常：{e}!"
    };
    // Most of the serial cases put their bad entry between two valid auth commands. The first has
    // to leave its two lines and the second none, which shows both halves of the rule.
    const std::string open = R"(<bootrom tool="uart" baud="115200"><command name="auth"/>)";
    const std::string close = R"(<command name="auth"/></bootrom>)";
    const Strings auth = {"发送auth命令", "dl_auth_flag = true"};
    // "1FFFFFFFFFFFFFFFF" has 17 digits and needs 65 bits, one more than a 64-bit number holds.
    // Blanks are handled in two ways: a serial image's cycle loses only the outer ones, so " 1 0 "
    // is reported as '1 0', while a section's cycle and a fastboot image's cycle lose all of them,
    // so "1 x" is reported as '1x'.
    const Case cases[] = {
        {"ImageIdNotHexadecimal", false, open + R"(<image name="a" id="0xg1" path="a.img"/>)" + close, auth,
         "'0xg1' is not a hexadecimal number"},
        {"ImageWithoutId", false, open + R"(<image name="a" path="a.img"/>)" + close, auth,
         "'' is not a hexadecimal number"},
        {"ImageIdTooLarge", false, open + R"(<image name="a" id="1FFFFFFFFFFFFFFFF" path="a.img"/>)" + close,
         auth, "'1FFFFFFFFFFFFFFFF' is too large"},
        {"ImageCycleKeepsItsInnerBlank", false,
         open + R"(<image name="a" id="0x1" path="a.img" cycle=" 1 0 "/>)" + close, auth,
         "cycle '1 0' is not a decimal integer"},
        {"CommandWithoutName", false, open + R"(<command value="1"/>)" + close, auth,
         "<command> has no name"},
        {"MiscValueNotHexadecimal", false, open + R"(<command name="misc" value="zz"/>)" + close,
         auth + Strings{"发送misc命令"}, "'zz' is not a hexadecimal number"},
        {"DelayWithoutValue", false, open + R"(<command name="delay"/>)" + close,
         auth + Strings{"发送delay命令"}, "'' is not a hexadecimal number"},
        {"SectionWithoutTool", false, open + R"(</bootrom><bootloader cycle="1"/>)",
         auth + Strings{"串口阶段镜像下载完成"}, "<bootloader> has no tool"},
        {"SectionCycleLosesItsBlanks", false, open + R"(</bootrom><bootrom tool="uart" cycle="1 x"/>)",
         auth + Strings{"串口阶段镜像下载完成"}, "cycle '1x' is not a decimal integer"},
        // A section's cycle is read before its kind, so a skipped section fails too.
        {"SkippedSectionsCycle",
         true,
         R"(<bootrom tool="uart" cycle="x"/><bootloader tool="fastboot"/>)",
         {},
         "cycle 'x' is not a decimal integer"},
        {"FastbootImageCycleLosesItsBlanks",
         true,
         R"(<bootloader tool="fastboot"><image name="b" partition="b" cycle="1 x"/></bootloader>)",
         {"fastboot阶段开始"},
         "cycle '1x' is not a decimal integer"},
        {"FastbootCommandWithoutName",
         true,
         R"(<bootloader tool="fastboot"><command/></bootloader>)",
         {"fastboot阶段开始"},
         "<command> has no name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.sections);  // loading takes it
        panel_.clear_record();
        if (c.fastboot_stage) {
            panel_.set_channel(nullptr);
            // No board has to answer under this serial number: the fastboot cases fail before a
            // tool command is shown, and the name alone selects the stage.
            panel_.set_dev_name("0123456789ABCDEF");
        } else {
            open_port();
        }
        const Strings lines = run_to_panel_stop();
        // Compares the complete list instead of searching it in order, so an extra line from an
        // entry behind the bad one fails the test. It also fixes how far an entry gets: a bad
        // image id fails before the image is announced, a bad misc value only after "发送misc命令".
        EXPECT_EQ(lines, c.shown + Strings{panel_.dev_name() + "异常：" + c.failure + "!"});
    }
}

// ---- the fastboot stage --------------------------------------------------------------------------------

TEST_F(BurnEngineTest, AFlashThatNeverFinishesIsRunCyclePlusOneTimesThenTurnsTheBarRed) {
    boot_into_fastboot(R"({"fail_partitions": ["boot"]})");
    add_file("boot.img", 1000, 7);
    // The first image has no path. In this stage the file is then named after the partition, so
    // "kernel" on partition "boot" reads boot.img; in the serial stage the image's name would be
    // used.
    configure(R"(<bootloader tool="fastboot" cycle="2"><image name="kernel" partition="boot"/>
<image name="never" partition="dtbo" path="dtbo.img"/></bootloader>)");
    const Strings lines = run_to_panel_stop();
    const std::string tool_line = "fastboot命令  flash boot \"" + folder() + "boot.img\"";
    // A cycle of 2 gives three attempts. With three tool lines in all, this order puts a "重新烧写"
    // line after the second and after the third of them, followed by the final failure line.
    EXPECT_TRUE(appear_in_order(lines, {"fastboot阶段开始", "开始烧写kernel镜像.", tool_line, tool_line,
                                        ">>kernel镜像烧写失败，重新烧写！", tool_line,
                                        ">>kernel镜像烧写失败，重新烧写！", ">>kernel镜像烧写失败！"}));
    EXPECT_EQ(count_of(lines, tool_line), 3U);
    // The second image's file was never created. If the section went on, its announcement would be
    // in the record even though the flash couldn't work.
    EXPECT_EQ(count_of(lines, "开始烧写never镜像."), 0U) << "a failed image ends its section";
    // The bar turns red once, at the final failure; the attempts in between don't change it.
    EXPECT_EQ(panel_.colors(), (std::vector<int>{1}));
    EXPECT_EQ(panel_.start_text_shown, 0);
    EXPECT_EQ(panel_.stops(), 1);
}

TEST_F(BurnEngineTest, AMissingFastbootImageEndsItsSectionWithoutACompletionLine) {
    boot_into_fastboot();
    configure(R"(<bootloader tool="fastboot" cycle="0"><image name="x" partition="x" path="x.img"/>
<command name="reboot"/></bootloader>)");
    const Strings lines = run_to_panel_stop();
    EXPECT_TRUE(appear_in_order(lines, {"开始烧写x镜像.", ">>异常：找不到" + folder() + "x.img镜像文件！"}));
    // The command stands behind the missing image, so its absence shows that the section was left
    // and not merely the image skipped.
    EXPECT_EQ(count_of(lines, "fastboot命令  reboot"), 0U);
    EXPECT_EQ(panel_.start_text_shown, 0);
}

TEST_F(BurnEngineTest, AFastbootSectionUnderAPortNameAsksToStopAndShowsNothingMore) {
    start(R"({"reboot": "never"})");
    configure(R"(<bootloader tool="fastboot"><command name="reboot"/></bootloader>)");
    open_port();
    EngineRun run(engine_, panel_);
    // Waits for the run's own stop without calling run.stop(), because a stop request from the
    // test would hide whether the run ended by itself.
    ASSERT_TRUE(panel_.wait_for_stops(1, 10s));
    // The run ends at the switch-over by itself: nothing waits for the panel's stop.
    for (int look = 0; look < 500 && !run.finished(); ++look) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(run.finished());
    const std::vector<Outcome> outcomes = panel_.outcomes();
    // An ASSERT, since the lines below read outcomes[0], which must exist.
    ASSERT_EQ(outcomes.size(), 1U);
    EXPECT_EQ(outcomes[0].kind, OutcomeKind::stopped) << "the board is not done: its fastboot stage follows";
    EXPECT_FALSE(outcomes[0].stop_requested);
    run.stop();
    // Not even the line that announces the fastboot stage may appear; it belongs to the later run
    // under the serial number.
    EXPECT_EQ(panel_.lines(), Strings{});
    EXPECT_EQ(panel_.stops(), 1);
}

TEST_F(BurnEngineTest, AStopDuringAFlashLeavesNoToolBehind) {
    start(R"({"reboot": "never"})");
    add_file("boot.img", 100, 8);
    // Nothing listens on this serial's port: the tool waits for the device until it is ended.
    panel_.set_dev_name("tcp:127.0.0.1:9");
    configure(
        R"(<bootloader tool="fastboot"><image name="boot" partition="boot" path="boot.img"/></bootloader>)");
    // Taken before the run starts and used as a baseline, so child processes that were there
    // already don't matter.
    const int children_before = child_count();
    EngineRun run(engine_, panel_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The stop has to hit the flash while the tool is running. Stopping before the child process
    // exists would pass without testing anything, hence the ASSERT after the loop.
    while (child_count() == children_before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(child_count(), children_before) << "the tool started";
    run.stop();
    // stop() has joined the run, so the tool must be gone by the time the engine returns, not some
    // time later.
    EXPECT_EQ(child_count(), children_before);
    EXPECT_EQ(panel_.stops(), 0) << "a stopped run says nothing more";
}

// ---- stops during the serial stage's waits -------------------------------------------------------------

struct StopCase {
    const char* name;
    const char* scenario;
    const char* entries;
    const char* waiting_line;  // the last line before the wait
};

// What GoogleTest prints for a case, and with it the name CTest lists.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case brings the engine into a different wait of the serial stage; the test then stops it
// the same way for all of them.
class BurnStopTest : public BurnEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(BurnStopTest, AStopEndsTheWaitAtOnceAndSilently) {
    const StopCase& c = GetParam();
    start(c.scenario);
    add_file("a.img", 50000, 9);
    configure(std::string(R"(<bootrom tool="uart" baud="115200">)") + c.entries + "</bootrom>");
    open_port();
    EngineRun run(engine_, panel_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Looks for the last line shown before the wait, giving up after 10 seconds. If it never came,
    // the checks below would be made on a run in some other state.
    while (count_of(panel_.lines(), c.waiting_line) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // The line is shown just before the engine begins to wait. The pause lets it get into the
    // wait, and lets a late line arrive before the lines are counted.
    std::this_thread::sleep_for(300ms);
    const std::size_t lines_before = panel_.lines().size();
    const auto stop_started = std::chrono::steady_clock::now();
    {
        // Two limits work together. The guard ends a stop that would block for ever in the join,
        // which no check after it could report, and the 2-second check judges a stop that works
        // but is slow.
        const test::HangGuard guard(3s,
                                    std::string("the stop did not end the engine's wait (") + c.name + ")");
        run.stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 2s);
    // Compares the number of lines with the one taken before the stop, so even one further
    // message, such as a failure caused by the interruption, is noticed.
    EXPECT_EQ(panel_.lines().size(), lines_before);
    EXPECT_EQ(panel_.stops(), 0);
}

// The delay's "3c" is hexadecimal, 60 in decimal, far more than the test is ready to wait. Of the
// two garbage replies one is reported with "数据异常！" and the other leaves no line, so there the last
// line is that of the command itself.
INSTANTIATE_TEST_SUITE_P(
    Table, BurnStopTest,
    ::testing::Values(
        StopCase{"DelayCommand", R"({"reboot": "never"})", R"(<command name="delay" value="3c"/>)",
                 "发送delay命令"},
        StopCase{
            "SilentBoardUnderAPacket",
            R"({"reboot": "never", "faults": [{"type": "CONN_START", "every": true, "action": "silent"}]})",
            R"(<image name="a" id="0x1" path="a.img"/>)", "开始下载a镜像0"},
        StopCase{
            "AbnormalReply",
            R"({"reboot": "never", "faults": [{"type": "DL_AUTH", "nth": 1, "action": "garbage", "bytes": "5f fa 01"}]})",
            R"(<command name="auth"/>)", "数据异常！"},
        StopCase{
            "DiscardedReply",
            R"({"reboot": "never", "faults": [{"type": "DL_AUTH", "nth": 1, "action": "garbage", "bytes": "01 02 03"}]})",
            R"(<command name="auth"/>)", "发送auth命令"}),
    [](const ::testing::TestParamInfo<StopCase>& case_info) { return std::string(case_info.param.name); });

// ---- the parameter-image sequences --------------------------------------------------------------------

// Image ids of the transfers the board verified, in order.
std::vector<std::uint32_t> verified_ids(const sim::SimDevice& board) {
    // Transfers the board refused or never completed are skipped, so a retried image appears once
    // for each time it really arrived.
    std::vector<std::uint32_t> ids;
    for (const auto& record : board.recorder().images()) {
        if (record.status == "verified") {
            ids.push_back(record.image_id);
        }
    }
    return ids;
}

TEST_F(BurnEngineTest, DdrSegmentsAreAddressedFromTheEndOfTheHeader) {
    // The board asks for two segments after the first transfer. The second one has length 0, which
    // means everything from its offset to the end of the file.
    start(R"({"reboot": "never", "ddr": {"image_id": "0x5", "requests": [
        {"offset": "0x40", "length": "0x200"}, {"offset": "0x400", "length": "0x0"}]}})");
    Bytes ddr = add_file("ddr.bin", 0x800, 11);
    // Bytes 28 to 31 hold the header length: 00 01 00 00 read from the low end is 0x100. They
    // overwrite the generated pattern, and the file is written again below because add_file()
    // stored it with the pattern's values.
    ddr[28] = 0x00;  // header length 0x100, little-endian
    ddr[29] = 0x01;
    ddr[30] = 0x00;
    ddr[31] = 0x00;
    sim::testing::write_file(work_.path() / "ddr.bin", ddr);
    configure(
        R"(<bootrom tool="uart" baud="115200"><image name="ddr_param" id="0x5" path="ddr.bin"/></bootrom>)");
    open_port();
    const Strings lines = run_to_panel_stop();
    EXPECT_TRUE(appear_in_order(
        lines,
        {"开始下载ddr_param镜像0", "镜像包：272字节", "ddr_param镜像0下载成功\n", "开始下载ddr_param镜像1",
         "镜像包：512字节", "ddr_param镜像1下载成功\n", "开始下载ddr_param镜像2", "镜像包：752字节",
         "ddr_param镜像2下载成功\n", "串口阶段镜像下载完成"}));
    // Cuts the half-open range [begin, end) out of the file's content, so end is the offset just
    // behind the last byte.
    const auto part = [&](std::size_t begin, std::size_t end) {
        return Bytes(ddr.begin() + static_cast<std::ptrdiff_t>(begin),
                     ddr.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // The first transfer is the header of 0x100 bytes and 0x10 more, 272 bytes. Offsets count from
    // its end: 0x110 + 0x40 is 0x150, and 0x200 bytes from there end at 0x350. 0x110 + 0x400 is
    // 0x510, and the rest up to 0x800 is 752 bytes.
    EXPECT_EQ(stored_image(1, 5), part(0, 0x110));
    EXPECT_EQ(stored_image(2, 5), part(0x150, 0x350));
    EXPECT_EQ(stored_image(3, 5), part(0x510, 0x800));
}

TEST_F(BurnEngineTest, AMissingDdrFileEndsTheRunThroughTheCatchAll) {
    start(R"({"reboot": "never"})");
    configure(
        R"(<bootrom tool="uart" baud="115200"><image name="ddr_param" id="0x5" path="none.bin"/></bootrom>)");
    open_port();
    const Strings lines = run_to_panel_stop();
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(lines.empty());
    // A missing parameter file doesn't take the way of an ordinary missing image, which has its
    // own line and retries. It ends in the catch-all, whose line starts with the device name; the
    // test fixes the start, the closing mark and the file's name and leaves the wording open.
    const std::string expected_start = panel_.dev_name() + "异常：";
    EXPECT_EQ(lines.back().rfind(expected_start, 0), 0U) << lines.back();
    EXPECT_EQ(lines.back().back(), '!');
    EXPECT_NE(lines.back().find("none.bin"), std::string::npos);
}

// A download announces its length in 32 bits: a larger image ends the run with its size named, before any of
// it is read into memory (the file is sparse: reading it would take gigabytes) and before anything is sent.
TEST_F(BurnEngineTest, AnImageLargerThanADownloadCanAnnounceEndsTheRunUnread) {
    start(R"({"reboot": "never"})");
    const std::filesystem::path huge = std::filesystem::path(folder()) / "huge.img";
    // resize_file() needs an existing file, so an empty one is made first.
    add_file("huge.img", 0);
    // The shift is done in std::uintmax_t because 5 << 30 doesn't fit into an int. The result,
    // 5368709120, is above the 32-bit limit of 4294967295.
    std::filesystem::resize_file(huge, std::uintmax_t{5} << 30);
    configure(
        R"(<bootrom tool="uart" baud="115200"><image name="huge" id="0x4" path="huge.img"/></bootrom>)");
    open_port();
    const Strings lines = run_to_panel_stop();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(
        lines.back().find("is 5368709120 bytes, more than the 4294967295 bytes a download can announce"),
        std::string::npos)
        << lines.back();
    // DL_INFO is the request that opens an image's transfer, so none may have reached the board.
    EXPECT_EQ(count_of(packet_types(), "DL_INFO"), 0U);
}

// Describes one run of the provisioning sequence. The switch, the list and the faults are the
// input; the lines, the verified transfers and the number of MISC requests are what has to come
// out.
struct UfsCase {
    const char* name;
    bool load_ufs_para;
    const char* ffu_list;  // nullptr: no list
    const char* faults;
    Strings expected;
    std::vector<std::uint32_t> transfers;  // image ids the board verified
    int misc_queries;
};

// What GoogleTest prints for a case, and with it the name CTest lists.
void PrintTo(const UfsCase& c, std::ostream* out) {
    *out << c.name;
}

class BurnUfsTest : public BurnEngineTest, public ::testing::WithParamInterface<UfsCase> {};

TEST_P(BurnUfsTest, ProvisioningAndFirmwareUpdate) {
    const UfsCase& c = GetParam();
    start(std::string(
              R"({"reboot": "never", "ufs": {"vendor": "KUVSIM", "model": "SIMUFS-128G", "version": "0100"},
        "faults": )") +
          c.faults + "}");
    std::filesystem::copy_file(std::filesystem::path(KUV_EXAMPLES_DIR) / "ufs_para.xml",
                               work_.path() / "ufs.xml");
    // Also creates the ZQ_FFU folder, so the list can be written into it below. It must come
    // before that write.
    const Bytes firmware = add_file("ZQ_FFU/fw.bin", 30000, 12);
    if (c.ffu_list != nullptr) {
        std::ofstream(work_.path() / "ZQ_FFU" / "ffu_list.txt") << c.ffu_list;
    }
    // The auth command behind the image is a marker: whatever the sequence does, it has to be the
    // last request. Cycle 1 leaves one retry for the case with the failed firmware transfer.
    configure(
        R"(<bootrom tool="uart" baud="115200"><image name="ufs_param" id="0x3" path="ufs.xml" cycle="1"/>
<command name="auth"/></bootrom>)");
    engine_.set_load_ufs_para(c.load_ufs_para);
    open_port();
    const Strings lines = run_to_panel_stop();
    EXPECT_TRUE(appear_in_order(lines, c.expected));
    EXPECT_EQ(verified_ids(simulator_->device(0)), c.transfers);
    const Strings types = packet_types();
    // The board is asked two questions each time the sequence gets to the firmware list, and none
    // if there is no list or the sequence is switched off.
    EXPECT_EQ(std::count(types.begin(), types.end(), "MISC"), c.misc_queries);
    EXPECT_EQ(types.back(), "DL_AUTH") << "the run goes on with the next entry";

    UfsParaXmlParser parser;
    parser.parse_xml((work_.path() / "ufs.xml").string());
    // The expected bytes come from the same parser and the same file as the engine's. This checks
    // that they arrive unchanged, not that their layout is right.
    const Bytes provisioning = parser.gen_payload();
    const auto records = simulator_->device(0).recorder().images();
    for (const auto& record : records) {
        if (record.status == "verified") {
            SCOPED_TRACE("transfer " + std::to_string(record.order));
            EXPECT_EQ(stored_image(record.order, record.image_id),
                      record.image_id == 0xE ? firmware : provisioning);
        }
    }
    // The frame check makes sense only where a firmware transfer is expected; elsewhere the list
    // of frames would be empty.
    if (std::find(c.transfers.begin(), c.transfers.end(), 0xEU) != c.transfers.end()) {
        std::vector<int> firmware_frames;
        bool in_firmware = false;
        for (const QJsonObject& line : transcript()) {
            const QString type = line.value(QStringLiteral("type")).toString();
            if (type == QStringLiteral("DL_INFO")) {
                // Accepts the id as a number or as the text "0xe". toInt() gives 0 for a text
                // value, so the second comparison is needed for that form.
                in_firmware = line.value(QStringLiteral("image_id")).toInt() == 0xE ||
                              line.value(QStringLiteral("image_id")).toString() == QStringLiteral("0xe");
                if (in_firmware) {
                    firmware_frames.clear();  // the frames of the last firmware transfer
                }
            } else if (type == QStringLiteral("DL_DATA") && in_firmware) {
                // Only frames that follow a firmware DL_INFO are taken; a DL_INFO for another
                // image switches the collecting off. Since a new firmware DL_INFO empties the
                // list, the refused frames of a first attempt don't count.
                firmware_frames.push_back(line.value(QStringLiteral("data_len")).toInt());
            }
        }
        // Firmware goes over in smaller frames than the 16372 bytes of other images: 30000 is
        // twice 12288 and a rest of 5424.
        EXPECT_EQ(firmware_frames, (std::vector<int>{12288, 12288, 5424}));
    }
}

// The first three fields have to match the vendor, model and version the board reports; the fourth
// is the firmware file in the same folder.
const char* kListLine = "KUVSIM SIMUFS-128G 0100 fw.bin\n";

// A full run sends the provisioning image, the firmware and the provisioning image again, hence
// {3, 0xE, 3}. The fault's image_id 14 is 0xE. When its four refusals use up the resends, the
// whole sequence starts over, so provisioning is sent again first: {3, 3, 0xE, 3}, with two
// questions in each pass and therefore four MISC requests.
INSTANTIATE_TEST_SUITE_P(
    Table, BurnUfsTest,
    ::testing::Values(
        UfsCase{
            "SwitchedOff", false, kListLine, "[]", {"未启用传输ufs开卡镜像，跳过", "发送auth命令"}, {}, 0},
        UfsCase{"NoFirmwareList",
                true,
                nullptr,
                "[]",
                {"开始下载ufs_param镜像0", "ufs_param镜像0下载成功\n", "未找到ffu list，跳过ufs固件升级"},
                {3},
                0},
        UfsCase{"NoMatchingLine",
                true,
                "OTHER SIMUFS-128G 0100 fw.bin\n",
                "[]",
                {"ufs_param镜像0下载成功\n", "ufs固件信息 KUVSIM SIMUFS-128G 0100",
                 "未找到对应固件，跳过ufs固件升级"},
                {3},
                2},
        UfsCase{
            "FullRun",
            true,
            kListLine,
            "[]",
            {"ufs_param镜像0下载成功\n", "ufs固件信息 KUVSIM SIMUFS-128G 0100", "开始下载ufs_fw镜像0",
             "镜像id：0xe", "ufs_fw镜像0下载成功\n", "开始下载ufs_param镜像1", "ufs_param镜像1下载成功\n"},
            {3, 0xE, 3},
            2},
        UfsCase{
            "FailedFirmwareExchangeRetriesTheWholeSequence",
            true,
            kListLine,
            R"([{"type": "DL_DATA", "image_id": 14, "nth": 1, "times": 4, "action": "nak", "reason": "error crc"}])",
            {"开始下载ufs_fw镜像0", "第3次数据重传！", "分区烧写异常，等待重试！", "开始下载ufs_param镜像1",
             "镜像id：0x3", "开始下载ufs_fw镜像0", "ufs_fw镜像0下载成功\n", "ufs_param镜像2下载成功\n"},
            {3, 3, 0xE, 3},
            4}),
    [](const ::testing::TestParamInfo<UfsCase>& case_info) { return std::string(case_info.param.name); });

// ---- many boards ---------------------------------------------------------------------------------------

TEST_F(BurnEngineTest, EightEnginesOnEightBoardsEachGetTheirOwnImages) {
    constexpr int kBoards = 8;
    start(R"({"reboot": "never"})", kBoards);
    // The engine refers to the panel beside it, so a slot must not move in memory. The slots are
    // therefore held by pointer, and the panel is declared before the engine that uses it.
    struct Slot {
        TestPanel panel;
        BurnEngine engine{panel, panel, panel.words};
        Bytes image;
    };
    std::vector<std::unique_ptr<Slot>> boards;
    for (int i = 0; i < kBoards; ++i) {
        auto slot = std::make_unique<Slot>();
        const std::string name = "board" + std::to_string(i) + ".img";
        // Size and seed both depend on the board's number, from 30000 bytes with seed 100 to 37000
        // with seed 107, so an image that ended up on the wrong board can't match.
        slot->image =
            add_file(name, 30000 + static_cast<std::size_t>(i) * 1000, 100 + static_cast<std::uint32_t>(i));
        std::ofstream(work_.path() / ("kuv" + std::to_string(i) + ".xml"))
            << R"(<kuv><bootrom tool="uart" baud="115200"><image name="img" id="0x9" path=")" << name
            << R"("/><command name="misc" value="b"/></bootrom></kuv>)";
        const std::string path = (work_.path() / ("kuv" + std::to_string(i) + ".xml")).string();
        const auto config =
            xml_parse_window_config(path, [](const std::string& error) { ADD_FAILURE() << error; });
        ASSERT_TRUE(config);
        slot->panel.set_config(config->config_data, path);
        // The index picks the board whose port is opened; the same index is used below to read
        // back what that board stored.
        open_port(slot->panel, i);
        boards.push_back(std::move(slot));
    }
    // Declared after `boards`, so the runs are destroyed first. Their threads are joined before
    // the engines and panels they use go away, also when the test is left early.
    std::vector<std::unique_ptr<EngineRun>> runs;
    for (auto& slot : boards) {
        // All runs are started before the first one is waited for; waiting inside this loop would
        // handle the boards one after the other.
        runs.push_back(std::make_unique<EngineRun>(slot->engine, slot->panel));
    }
    for (int i = 0; i < kBoards; ++i) {
        SCOPED_TRACE("board " + std::to_string(i));
        EXPECT_TRUE(runs[static_cast<std::size_t>(i)]->wait_and_stop());
        EXPECT_EQ(stored_image(1, 9, i), boards[static_cast<std::size_t>(i)]->image);
        EXPECT_EQ(count_of(boards[static_cast<std::size_t>(i)]->panel.lines(), "串口阶段镜像下载完成"), 1U);
    }
}

// ---- the Qt threads ------------------------------------------------------------------------------------

TEST_F(BurnEngineTest, ThePanelWorkerCarriesTheEnginesAndTheGuardsSignals) {
    // A run ends only once its guard has: a guard that outlives its run keeps the worker from ending.
    const test::HangGuard hang(10s,
                               "a panel worker's run did not end: its timing guard or engine kept running");
    start(R"({"reboot": "never"})");
    add_file("a.img", 100, 13);
    configure(R"(<bootrom tool="uart" baud="115200"><image name="a" id="0x1" path="a.img"/></bootrom>)");
    // Guards the lines, the stop count and the outcomes. The handlers below are connected without
    // a receiver object, so they run directly on whichever thread emits the signal: the worker's,
    // the engine's or the guard's.
    std::mutex mutex;
    QStringList lines;
    int stops = 0;
    std::vector<engine::OutcomeKind> outcomes;
    // How each run ended, as the panel's records hear it.
    struct Outcomes : station::RunWatcher {
        std::mutex& mutex;
        std::vector<engine::OutcomeKind>& kinds;
        Outcomes(std::mutex& m, std::vector<engine::OutcomeKind>& k) : mutex(m), kinds(k) {}
        // Events are ignored here; the texts are checked through the LogMsg signal instead.
        void report(const engine::Event&) override {}
        void run_ended(const engine::Outcome& outcome) override {
            const std::lock_guard<std::mutex> guard(mutex);
            kinds.push_back(outcome.kind);
        }
    } watcher(mutex, outcomes);
    // Connects one worker to the shared records. The handlers refer to local variables of the
    // test, which are declared before the workers and so outlive them.
    const auto record = [&](PanelWorker& worker) {
        QObject::connect(&worker, &PanelWorker::LogMsg, [&](const QString& text) {
            const std::lock_guard<std::mutex> guard(mutex);
            lines << text;
        });
        // What stops the panel: a run that ended by itself, a guard past its limit.
        QObject::connect(&worker, &PanelWorker::runEnded, [&](bool stop_requested) {
            const std::lock_guard<std::mutex> guard(mutex);
            // A run that ended because the panel asked for it isn't counted, since the panel is
            // stopping already.
            stops += stop_requested ? 0 : 1;
        });
        QObject::connect(&worker, &PanelWorker::timedOut, [&] {
            const std::lock_guard<std::mutex> guard(mutex);
            ++stops;
        });
        // The start text reaches the panel as the worker's signal.
        QObject::connect(&worker, &PanelWorker::showStartText, [&] { ++panel_.start_text_shown; });
    };

    // A fastboot serial number: the force-load section is skipped and the run ends at once.
    panel_.set_dev_name("0123456789ABCDEF");
    {
        PanelWorker burn(panel_, panel_, TimingLimits{}, &watcher);
        record(burn);
        burn.engine().set_start_time(10);
        // 75.5 - 10 is 65.5 seconds, shown as "1m5s".
        burn.engine().set_clock([] { return 75.5; });
        burn.start_run(panel_.burn_run());
        ASSERT_TRUE(burn.join(5000)) << "the run did not end: its timing guard outlived it";
        const std::lock_guard<std::mutex> guard(mutex);
        // This is the only line: under a serial number no port is opened, so there is no
        // connection message, and the skipped section says nothing.
        EXPECT_EQ(lines, QStringList{QStringLiteral(">>> xml命令执行完成，总耗时1m5s")});
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(outcomes, std::vector<engine::OutcomeKind>{engine::OutcomeKind::done});
    }
    EXPECT_EQ(panel_.start_text_shown, 1);

    // In a force-load stage the worker opens the port and the force-load limit applies; with these numbers
    // it has run out at the guard's first look, while the engine pauses in a delay command. The stop that
    // follows ends the run.
    configure(R"(<bootrom tool="uart" baud="115200"><command name="delay" value="0x5"/>)"
              R"(<image name="a" id="0x1" path="a.img"/></bootrom>)");
    const std::string port = simulator_->device(0).force_load_address();
    panel_.set_dev_name(port);
    {
        // The lock has a scope of its own, so it is released before the next worker starts and its
        // handlers need the mutex.
        const std::lock_guard<std::mutex> guard(mutex);
        lines.clear();
        stops = 0;
        outcomes.clear();
    }
    PanelWorker timed(panel_, panel_, TimingLimits{1e12, 1e12, 0, 0, 5ms}, &watcher);
    record(timed);
    // The panel's part once the port is open: the download begins.
    QObject::connect(&timed, &PanelWorker::serOpenSucMsg, [&timed] { timed.begin_download(); });
    timed.start_run(panel_.burn_run());
    // Stopped once the guard has asked for it and the engine has begun its pause.
    const auto stopped = [&] {
        const std::lock_guard<std::mutex> guard(mutex);
        // The three lines are the connection, the timeout and the delay command. Stopping on the
        // first stop alone could catch the engine before it shows the delay line, and the
        // comparison at the end would fail now and then.
        return stops > 0 && lines.size() == 3;
    };
    for (int look = 0; look < 2000 && !stopped(); ++look) {
        std::this_thread::sleep_for(5ms);
    }
    // The stop is requested before the port is released and the worker is joined last, so the
    // engine already knows it is to stop when its port goes away.
    timed.ask_stop();
    timed.release_port();
    ASSERT_TRUE(timed.join(5000)) << "the stopped run did not end: its timing guard or engine kept running";
    const std::lock_guard<std::mutex> guard(mutex);
    // The guard and the engine speak from their own threads: their lines may come in either order.
    QStringList sorted = lines;
    sorted.sort();
    QStringList expected{QString::fromStdString(port) + QStringLiteral("连接成功"),
                         QStringLiteral("=======强制升级超时======="), QStringLiteral("发送delay命令")};
    expected.sort();
    EXPECT_EQ(sorted, expected);
    // The count comes from the guard's timeout alone. The run's own end carries stop_requested and
    // adds nothing, and its outcome is "stopped", not "done".
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(outcomes, std::vector<engine::OutcomeKind>{engine::OutcomeKind::stopped});
}

// ---- the run log --------------------------------------------------------------------------------------

// The lines of the run log written while the engine runs until it asks for a stop.
class BurnEngineRunLogTest : public BurnEngineTest {
  protected:
    // Opens the log for the length of a single run and gives back its lines. The flush and the
    // close come before the file is read, because records still waiting to be written would be
    // missing. The run's own lines stay with the panel and aren't returned.
    std::vector<std::string> logged_run() {
        const std::filesystem::path log_folder = work_.path() / "runLogs";
        RunLogSettings settings;
        settings.folder = log_folder;
        settings.process_name = "kuv-test";
        logger().open(settings);
        run_to_panel_stop();
        EXPECT_TRUE(logger().flush());
        logger().close();
        std::ifstream in(log_folder / "run_log_all.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(BurnEngineRunLogTest, RunLogLinesCarryTheDeviceNameAndTheShownText) {
    start(R"({"reboot": "never"})");
    configure(R"(<bootrom tool="uart" baud="115200"><command name="auth"/>
<image name="ddr_param" id="0x5" path="none.bin"/></bootrom>)");
    open_port();
    Strings messages;
    for (const std::string& line : logged_run()) {
        // "{time} - | {process} | {thread} | {module}.{function}: {line} | {level} | - {message}"
        const std::size_t level = line.find(" | INFO | - ") != std::string::npos ? line.find(" | INFO | - ")
                                                                                 : line.find(" | ERROR | - ");
        // A record with neither level fails here, before the position is used to cut the line.
        ASSERT_NE(level, std::string::npos) << line;
        // The search starts at the level, and 5 is the length of " | - ", so the message begins
        // right behind that separator.
        messages.push_back(line.substr(line.find(" | - ", level) + 5));
        // " | ERROR " has 9 characters, which is the length compared. The level is put in front of
        // the message as "E " or "I ", so one ordered search checks level and text together.
        messages.back().insert(0, line.compare(level, 9, " | ERROR ") == 0 ? "E " : "I ");
    }
    const std::string dev = panel_.dev_name();
    // In the log the device name comes first, then ">>> " and the text. The failure from the
    // catch-all is recorded as an error, the ordinary steps as information.
    EXPECT_TRUE(appear_in_order(
        messages, {"I " + dev + ">>> 发送auth命令", "I " + dev + ">>> dl_auth_flag = true",
                   "E " + dev + ">>> 异常：DDR parameter file " + folder() + "none.bin not found!"}));
}

// A record names the engine's step that made it ("{module}.{function}: {line}"), not the code that writes it.
TEST_F(BurnEngineRunLogTest, RunLogRecordsNameTheStepThatMadeThem) {
    start(R"({"reboot": "never"})");
    configure(R"(<bootrom tool="uart" baud="115200"><command name="auth"/></bootrom>)");
    open_port();
    // If the same message is logged twice, the later record's place replaces the earlier one.
    std::map<std::string, std::string> place_of;  // message -> "{module}.{function}"
    for (const std::string& line : logged_run()) {
        // Steps over three " | " separators, the ones before the process, the thread and the
        // module, and adds 3 to land on the module's first character. The place then ends at the
        // next ": ", in front of the line number.
        const std::size_t place = line.find(" | ", line.find(" | ", line.find(" | ") + 3) + 3) + 3;
        const std::size_t colon = line.find(": ", place);
        place_of[line.substr(line.find(" | - ") + 5)] = line.substr(place, colon - place);
    }
    const std::string dev = panel_.dev_name();
    // The three messages come from three different steps of the same run. A message that was never
    // logged gives an empty place here and fails the comparison.
    EXPECT_EQ(place_of[dev + ">>> 发送auth命令"], "burn_engine.force_load_command");
    EXPECT_EQ(place_of[dev + ">>> dl_auth_flag = true"], "burn_engine.send_cmd");
    EXPECT_EQ(place_of[dev + ">>> 串口阶段镜像下载完成"], "burn_engine.force_load_section");
}

}  // namespace
}  // namespace kuv::engine::testing
