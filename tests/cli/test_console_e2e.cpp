// The console program end to end: the real build/kuv process against simulated devices.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/session.h"
#include "phase_fixture.h"
#include "sim/fastboot_device.h"

namespace kuv::cli::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What one run left behind. The status stays -1 unless the process ended by itself, which keeps a
// crash or a kill apart from the exit statuses the tests expect.
struct KuvRun {
    int status = -1;
    Strings out;
    std::string err;
};

// Cuts output at each newline. Text that ends in a newline yields one empty piece too many, which
// is dropped: "a\n\nb\n" gives a, an empty line and b. Blank lines inside the output stay.
Strings split_lines(const QByteArray& text) {
    Strings lines;
    for (const QByteArray& line : text.split('\n')) {
        lines.push_back(line.toStdString());
    }
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Runs the built program as a process of its own inside the fixture's work folder, so relative
// paths on its command line, its logs and the files written by the tests meet in one place.
class ConsoleTest : public PhaseFixture {
  protected:
    // Runs build/kuv in the work folder, bounded; `on_started` may act on the running process.
    KuvRun kuv(const QStringList& arguments, std::chrono::milliseconds limit = 30s,
               const std::function<void(QProcess&)>& on_started = {}) {
        QProcess process;
        process.setWorkingDirectory(QString::fromStdString(work_dir().string()));
        process.start(QStringLiteral(KUV_BUILD_DIR "/kuv"), arguments);
        EXPECT_TRUE(process.waitForStarted(5000));
        // Runs before the wait below begins, so time spent in the callback does not count against
        // the limit.
        if (on_started) {
            on_started(process);
        }
        // A run that overstays is killed and recorded as a failure, but its output is still
        // collected and returned, so the caller's checks can show how far it got.
        if (!process.waitForFinished(static_cast<int>(limit.count()))) {
            process.kill();
            process.waitForFinished(2000);
            ADD_FAILURE() << "kuv did not end in time";
        }
        KuvRun run;
        // exitCode() means nothing after a crash or a signal, so it is read only after a normal
        // exit.
        run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        // QProcess kept emptying both pipes into its buffers during the wait, so a talkative run
        // could not block on a full pipe; everything is read from there.
        run.out = split_lines(process.readAllStandardOutput());
        run.err = process.readAllStandardError().toStdString();
        return run;
    }

    void write_config(const std::string& name, const std::string& xml) {
        // The name may contain folders, as in cfg/kuv.xml; they are created first because ofstream
        // does not create them.
        std::filesystem::create_directories((work_dir() / name).parent_path());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a process is started on it. An existing file is overwritten.
        std::ofstream(work_dir() / name) << xml;
    }

    // Needs a running simulator with a device 0, so a test starts the device before it asks for
    // the address.
    std::string pty() const { return simulator_->device(0).force_load_address(); }
    static QString q(const std::string& text) { return QString::fromStdString(text); }
};

// A plan with a serial part only. Tests that concern the fastboot tool write their own
// configuration.
const char* const kSerialOnly =
    R"(<kuv><bootrom baud="115200"><image name="loader" id="0x4" path="loader.img" cycle="2"/>
<command name="misc" value="b"/></bootrom></kuv>)";

TEST_F(ConsoleTest, VersionHelpAndRefusedCommandLines) {
    struct Case {
        const char* name;
        QStringList arguments;
        int status;
        Strings out;
        const char* err;
    };
    // The rows fix three statuses: 0 for a request that was served, 2 for a line that cannot be
    // parsed, and 1 for a line that parses but lacks what a download needs. --he also shows that
    // prefixes work in the real program.
    const Case cases[] = {
        {"version",
         {QStringLiteral("--version"), QStringLiteral("--list")},
         0,
         {"launch kuv cli...", "KUV v6.2.0", "bundled fastboot version:"},
         ""},
        {"prefix and help", {QStringLiteral("--he")}, 0, {"launch kuv cli..."}, ""},
        {"unknown option",
         {QStringLiteral("--bogus")},
         2,
         {"launch kuv cli..."},
         "error: unrecognized arguments: --bogus"},
        {"path without port",
         {QStringLiteral("-path"), QStringLiteral("a.xml")},
         1,
         {"port arg must be present when auto scan is disabled.",
          "invalid args, run kuv-cli --help to show help"},
         ""},
        {"port without path",
         {QStringLiteral("-port=COM5")},
         1,
         {"invalid args, run kuv-cli --help to show help"},
         ""},
        {"no argument", {}, 1, {"GUI is only supported on Windows", "launch kuv cli..."}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KuvRun run = kuv(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(appear_in_order(run.out, c.out));
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST_F(ConsoleTest, ListShowsBothKindsOfDevice) {
    // Only the headings are expected, because the devices listed under them depend on the machine
    // that runs the test.
    const KuvRun run = kuv({QStringLiteral("--list")});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(appear_in_order(run.out, {"connected serial ports:", "connected fastboot devices:"}));
}

TEST_F(ConsoleTest, ConfigurationFailuresEndWithStatusOne) {
    struct Case {
        const char* name;
        const char* xml;  // nullptr: no file
        Strings out;
    };
    // The missing attribute is the image's path. The tool row shows that the name is matched by
    // case: Fastboot is refused, while fastboot is accepted in the tests below. It has no bootrom
    // element either, hence the line about the skipped serial part.
    const Case cases[] = {
        {"missing file", nullptr, {"error: cannot find config file"}},
        {"malformed", "<kuv><bootrom", {"error: error parsing xml"}},
        {"missing attribute",
         R"(<kuv><bootrom baud="1"><image name="a" id="1" cycle="1"/></bootrom></kuv>)",
         {"error: found invalid command in xml"}},
        {"no baud",
         R"(<kuv><bootrom/></kuv>)",
         {"error: attribute baud not set in xml", "exceptions occurred in execution:", ""}},
        {"tool",
         R"(<kuv><bootloader tool="Fastboot"/></kuv>)",
         {"No serial download in xml, skip serial config", "Fastboot not supported",
          "exceptions occurred in execution:", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one work folder, so the file of the row before must go, or a row without
        // xml would read it. Removing a file that does not exist is no error.
        std::filesystem::remove(work_dir() / "cfg.xml");
        if (c.xml != nullptr) {
            write_config("cfg.xml", c.xml);
        }
        // This port does not exist, and a session with a valid plan would wait for it, as
        // InterruptEndsWithStatusFive shows. Ending with status 1 inside the time limit therefore
        // means the configuration failed before any such wait.
        const KuvRun run = kuv({QStringLiteral("-port"), QStringLiteral("/dev/kuv-none"),
                                QStringLiteral("-path"), QStringLiteral("cfg.xml")});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(appear_in_order(run.out, c.out));
    }
}

TEST_F(ConsoleTest, LogFileThatCannotBeCreatedEndsWithStatusOne) {
    write_config("kuv.xml", kSerialOnly);
    // With a plain file of that name in place, the folder cannot be created and no log can be
    // opened in it. The message is looked for on the error stream, not in the ordinary output.
    std::ofstream(work_dir() / "runLogs") << "a file where the log folder should be";
    const KuvRun run = kuv({QStringLiteral("-port"), QStringLiteral("/dev/kuv-none"), QStringLiteral("-path"),
                            QStringLiteral("kuv.xml")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot open log file"), std::string::npos) << run.err;
}

TEST_F(ConsoleTest, SerialPhaseOverATtyThenNoAutomaticSwitch) {
    start_device();
    // The generated bytes are kept so that the image stored by the simulated board can be compared
    // with them after the run.
    const Bytes loader = add_file("loader.img", 50000, 4);
    // Entry paths are relative to the configuration's folder.
    write_config("cfg/kuv.xml",
                 R"(<kuv><bootrom baud="115200"><image name="loader" id="0x4" path="../loader.img" cycle="2"/>
<command name="misc" value="b"/></bootrom></kuv>)");
    // The configuration lies in cfg, so its ../loader.img leads back to the file in the work
    // folder. Taken relative to the process's own folder, the same path would miss it.
    const KuvRun run =
        kuv({QStringLiteral("-port"), q(pty()), QStringLiteral("-path"), QStringLiteral("cfg/kuv.xml")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string full = (work_dir() / "cfg/kuv.xml").string();
    EXPECT_TRUE(appear_in_order(
        run.out, {"cfg/kuv.xml is a relative path. set pwd as base.", "full xml path: " + full,
                  "selected port: " + pty(), "configuration path: " + full, "start download session",
                  "No fastboot in config", "timeout set to 124s", "loader download success",
                  "command val: 0xb", "auto device switch skipped", "download complete, time used: 0m 0s"}));
    EXPECT_EQ(stored_image(1, 0x4), loader);

    // The run's log: runLogs/run_log_cli_<date>_<port without '/'>.log, five fields per line.
    std::string port_part = pty();
    // Repeats on the test's side what the program does to the port in the file name: /dev/pts/3
    // becomes devpts3, since a '/' would otherwise split the name into folders.
    port_part.erase(std::remove(port_part.begin(), port_part.end(), '/'), port_part.end());
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(work_dir() / "runLogs")) {
        logs.push_back(entry.path());
    }
    // Fatal on purpose: logs[0] is used below, and a second file would leave it open which one
    // belongs to this run.
    ASSERT_EQ(logs.size(), 1U);
    // The port text is escaped so that none of its characters acts as a pattern; before it stand
    // exactly 14 digits.
    const QRegularExpression name(QStringLiteral("^run_log_cli_\\d{14}_") +
                                  QRegularExpression::escape(q(port_part)) + QStringLiteral("\\.log$"));
    EXPECT_TRUE(name.match(q(logs[0].filename().string())).hasMatch()) << logs[0];
    std::ifstream log(logs[0]);
    std::string first;
    std::getline(log, first);
    // Anchored at both ends, so the first line must hold the five fields and nothing else. The
    // time has milliseconds after a comma, and the dots of the version are matched literally.
    const QRegularExpression record(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - root - INFO  - download_process - KUV v6\.2\.0$)"));
    EXPECT_TRUE(record.match(q(first)).hasMatch()) << first;
}

TEST_F(ConsoleTest, SerialFailureReportsWhetherThePortIsStillThere) {
    struct Case {
        const char* name;
        const char* fault;
        const char* presence;
    };
    // Both faults end the run with status 3 and differ in what becomes of the port: a board that
    // refuses every CONN_START stays connected, while one that unplugs at the first DL_DATA is
    // gone when the program looks again.
    for (const Case& c :
         {Case{"refused", R"({"type": "CONN_START", "every": true, "action": "nak", "reason": "error move"})",
               " still online"},
          Case{"unplugged", R"({"type": "DL_DATA", "nth": 1, "action": "unplug"})", " offline"}}) {
        SCOPED_TRACE(c.name);
        // Reboot is set to never so that the board does not leave the port on its own account;
        // whether it is still online then depends on the fault alone.
        start_device(std::string(R"({"reboot": "never", "faults": [)") + c.fault + "]}");
        add_file("loader.img", 100);
        write_config("kuv.xml", kSerialOnly);
        const KuvRun run =
            kuv({QStringLiteral("-port"), q(pty()), QStringLiteral("-path"), QStringLiteral("kuv.xml")});
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_TRUE(appear_in_order(
            run.out, {"error: serial operation fail!!!", "check if com still online...", pty() + c.presence,
                      "download fail: abort", "current phase: serial", "current state: loader"}));
    }
}

// Puts the simulated board into its fastboot phase before the test body starts, so that kuv meets
// it there and only the flashing half of a download is exercised.
class FastbootOnlyTest : public ConsoleTest {
  protected:
    void SetUp() override {
        // The board reboots after one image and needs 50 ms to come up. It refuses to flash the
        // partition bad, which RefusedFlashEndsWithStatusSix relies on.
        start(
            R"({"reboot": {"after_image": 1}, "boot_delay_ms": 50, "fastboot": {"fail_partitions": ["bad"]}})");
        // The fixture itself plays the host and sends the one image that triggers the reboot. A
        // failed ASSERT in SetUp keeps the test body from running against a board in the wrong
        // phase.
        ASSERT_EQ(host().send_image(1, pattern_bytes(64, 1)), sim::testing::all_acks(1));
        // The switch happens in the background, so it must be awaited: serial() and the kuv runs
        // below expect a board that is already in fastboot.
        ASSERT_TRUE(simulator_->device(0).wait_for_phase(sim::DevicePhase::Fastboot, 5s));
    }
    std::string serial() const { return simulator_->device(0).fastboot_serial(); }
};

TEST_F(FastbootOnlyTest, PortThatIsNotForceLoadIsAFastbootSerial) {
    const Bytes boot = add_file("boot.img", 100000, 5);
    // The bootrom element has a baud rate but no entries. Even so the serial part is skipped,
    // because the port names a fastboot device.
    write_config("kuv.xml", R"(<kuv><bootrom baud="115200"/><bootloader tool="fastboot">
        <image name="boot" partition="boot" path="boot.img" cycle="1"/></bootloader></kuv>)");
    const KuvRun run =
        kuv({QStringLiteral("-port"), q(serial()), QStringLiteral("-path"), QStringLiteral("kuv.xml")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(appear_in_order(
        run.out,
        {serial() + " is not a force load device. treat it as a fastboot device.", "serial download skipped",
         "auto device switch skipped", "timeout set to 60s", "fastboot download start",
         "fastboot download complete", "download complete, time used: 0m 0s"}));
    EXPECT_EQ(read_file(device_folder() / "fastboot" / "boot.img"), boot);
}

// Our users keep their firmware in folders with Chinese names: the relative configuration path is made
// absolute, the configuration read and its image found and flashed through such folders.
TEST_F(FastbootOnlyTest, ChineseFolderNamesInTheConfigurationAndImagePaths) {
    // The image lies in a folder below the configuration's own, and the path in the xml starts
    // from that folder, so both levels of names have to survive.
    const Bytes boot = add_file("固件包/镜像/启动.img", 70000, 9);
    write_config("固件包/配置.xml", R"(<kuv><bootloader tool="fastboot">
        <image name="boot" partition="boot" path="镜像/启动.img" cycle="1"/></bootloader></kuv>)");
    const KuvRun run = kuv(
        {QStringLiteral("-port"), q(serial()), QStringLiteral("-path"), QStringLiteral("固件包/配置.xml")});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string full_path = (work_dir() / "固件包" / "配置.xml").string();
    EXPECT_TRUE(appear_in_order(
        run.out, {"固件包/配置.xml is a relative path. set pwd as base.", "full xml path: " + full_path,
                  "configuration path: " + full_path, "fastboot download complete"}));
    // The simulator names the stored file after the partition, so the image 启动.img is found again
    // as boot.img.
    EXPECT_EQ(read_file(device_folder() / "fastboot" / "boot.img"), boot);
}

TEST_F(FastbootOnlyTest, RefusedFlashEndsWithStatusSix) {
    add_file("bad.img", 10);
    // The flash is the first step and fails at the board; the tool's return code 1 is printed,
    // while kuv itself ends with 6, its own status for fastboot failures.
    write_config("kuv.xml", R"(<kuv><bootloader tool="fastboot">
        <image name="bad" partition="bad" path="bad.img" cycle="1"/><command name="reboot"/></bootloader></kuv>)");
    const KuvRun run =
        kuv({QStringLiteral("-port"), q(serial()), QStringLiteral("-path"), QStringLiteral("kuv.xml")});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_TRUE(appear_in_order(run.out, {"error executing command, ret code 1", "download fail"}));
}

// The whole job as a user runs it: kuv-devsim plays a board on emulated USB, kuv downloads its force-load
// images, follows it to its fastboot device on the same port and flashes it with the real fastboot tool. The
// board's bootloader comes up after the example's half second, or at once, or within a few milliseconds: the
// hand-off must not depend on seeing the port empty.
TEST_F(ConsoleTest, TwoPhaseDownloadOverEmulatedUsb) {
    const std::filesystem::path examples = KUV_EXAMPLES_DIR;
    const Bytes example_bytes = read_file(examples / "scenario.json");
    const std::string example_scenario(example_bytes.begin(), example_bytes.end());
    const std::string example_delay = R"("boot_delay_ms": 500)";
    // The delay is changed by replacing this exact text. If the example is ever reworded, the test
    // stops here with a clear failure instead of an exception from replace().
    ASSERT_NE(example_scenario.find(example_delay), std::string::npos);
    for (const int boot_delay_ms : {500, 0, 30}) {
        SCOPED_TRACE("boot delay " + std::to_string(boot_delay_ms) + " ms");
        const std::string tag = std::to_string(boot_delay_ms);
        std::string scenario = example_scenario;
        // Works on a fresh copy of the example in each pass, so the text to replace is there again
        // every time.
        scenario.replace(scenario.find(example_delay), example_delay.size(), R"("boot_delay_ms": )" + tag);
        write_config("scenario-" + tag + ".json", scenario);
        // Each delay gets its own scenario file and output folder; files received in an earlier
        // pass could otherwise satisfy the comparisons of a later one.
        const std::filesystem::path out = work_dir() / ("sim-out-" + tag);
        QProcess simulator;
        simulator.setWorkingDirectory(q(work_dir().string()));
        // What follows the -- is the command line of kuv, which the simulator runs itself. The USB
        // port is named twice and must agree: 1-2.4 for the simulated board and /usb/1-2.4 for
        // kuv.
        simulator.start(QStringLiteral(KUV_BUILD_DIR "/kuv-devsim"),
                        {QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("--usb-port"),
                         QStringLiteral("1-2.4"), QStringLiteral("-s"),
                         q((work_dir() / ("scenario-" + tag + ".json")).string()), QStringLiteral("-o"),
                         q(out.string()), QStringLiteral("--"), QStringLiteral(KUV_BUILD_DIR "/kuv"),
                         QStringLiteral("-port"), QStringLiteral("/usb/1-2.4"), QStringLiteral("-path"),
                         q((examples / "kuv_all.xml").string()), QStringLiteral("--load-ufs-para")});
        ASSERT_TRUE(simulator.waitForFinished(90000)) << simulator.readAll().toStdString();
        const Strings lines = split_lines(simulator.readAllStandardOutput());
        EXPECT_EQ(simulator.exitCode(), 0) << simulator.readAllStandardError().toStdString();
        EXPECT_TRUE(appear_in_order(lines, {"ddr para load success", "ufs info: KUVSIM SIMUFS-128G 0100",
                                            "loader download success", "wait for /usb/1-2.4 offline...",
                                            "start scanning fastboot device", "fastboot download complete"}));
        // The seconds vary from run to run, so only the beginning of the line is compared; it
        // still demands that the download took less than a minute.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("download complete, time used: 0m ", 0) == 0;
        }));
        const std::filesystem::path received = out / "dev0";
        // Success messages alone do not show what arrived, so the bytes received by the board are
        // compared with the example's files, for the force-load phase first and then for the
        // flashed partitions.
        EXPECT_EQ(read_file(received / "images" / "007-id7.bin"),
                  read_file(examples / "images" / "loader.img"));
        EXPECT_EQ(read_file(received / "images" / "005-ide.bin"),
                  read_file(examples / "ZQ_FFU" / "simufs_fw_0101.bin"));
        EXPECT_EQ(read_file(received / "fastboot" / "boot.img"), read_file(examples / "images" / "boot.img"));
        EXPECT_EQ(read_file(received / "fastboot" / "dtbo.img"), read_file(examples / "images" / "dtbo.img"));
    }
}

TEST_F(ConsoleTest, InterruptEndsWithStatusFive) {
    write_config("kuv.xml", kSerialOnly);
    // The port never appears, so the session waits until the user interrupts it.
    const KuvRun run = kuv({QStringLiteral("-port"), QStringLiteral("/dev/kuv-none"), QStringLiteral("-path"),
                            QStringLiteral("kuv.xml")},
                           10s, [](QProcess& process) {
                               // Gives the program time to start and reach its wait. A SIGINT that
                               // came before its handling was in place would kill the process, and
                               // the status would be -1 instead of 5.
                               std::this_thread::sleep_for(1500ms);
                               ::kill(static_cast<pid_t>(process.processId()), SIGINT);
                           });
    EXPECT_EQ(run.status, 5);
    EXPECT_TRUE(appear_in_order(run.out, {"wait for /dev/kuv-none ready...", "", "ctrl+c",
                                          "download fail: abort", "current phase: "}));
}

// Ctrl+C in a terminal reaches the whole process group: the fastboot tool dies of it at once and the session
// fails on that, yet the interrupt decides the result, and nothing of the group is left running.
TEST_F(ConsoleTest, InterruptWhileTheFastbootToolRunsEndsWithStatusFive) {
    const sim::FastbootPort booting(0);  // refuses connections: the tool waits for the device to come up
    add_file("boot.img", 1000);
    write_config("kuv.xml", R"(<kuv><bootloader tool="fastboot">
        <image name="boot" partition="boot" path="boot.img" cycle="1"/></bootloader></kuv>)");
    QProcess process;
    process.setWorkingDirectory(q(work_dir().string()));
    // setsid makes kuv the leader of a process group of its own, as a shell's job is.
    process.start(QStringLiteral("setsid"),
                  {QStringLiteral(KUV_BUILD_DIR "/kuv"), QStringLiteral("-port"), q(booting.serial()),
                   QStringLiteral("-path"), QStringLiteral("kuv.xml")});
    ASSERT_TRUE(process.waitForStarted(5000));
    // setsid replaces itself with kuv and keeps the process id, which is also the id of the new
    // group. The negated number therefore signals kuv and its tool together but not the test
    // itself.
    const auto group = static_cast<pid_t>(process.processId());
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The printed command shows that the tool is being launched. The deadline keeps a run that
    // never gets that far from hanging the test; the checks below then report it.
    while (!out.contains("fastboot -s") && std::chrono::steady_clock::now() < deadline) {
        process.waitForReadyRead(100);
        // Reading empties QProcess's buffer, so the pieces are collected for the check of the
        // whole output after the end.
        out += process.readAllStandardOutput();
    }
    std::this_thread::sleep_for(300ms);  // the tool is waiting for its device
    ::kill(-group, SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000));
    out += process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 5);
    EXPECT_TRUE(
        appear_in_order(split_lines(out), {"", "ctrl+c", "download fail: abort", "current phase: fastboot"}));
    // Signal 0 delivers nothing and only asks whether the group still has a process. kuv itself
    // was already collected by waitForFinished, so a hit would be a child it left behind.
    EXPECT_EQ(::kill(-group, 0), -1) << "a process of kuv's group is still running";
}

TEST_F(ConsoleTest, WatchdogAbortsASessionThatRunsPastItsLimit) {
    write_config("kuv.xml", kSerialOnly);
    engine::SessionSettings settings;
    settings.port = "/dev/kuv-none";
    settings.xml_path = (work_dir() / "kuv.xml").string();
    // The session runs inside the test here, because its limits can then be shortened: with a
    // second counted as 50 ms, the base of 2 seconds lasts 100 ms, far below the 5 s the test
    // waits.
    settings.limits.serial_base_seconds = 2;
    settings.limits.second = 50ms;
    engine::DownloadSession session(settings, console_reporter());
    // Asks the session anew on each call, so the same lambda shows the result before and after the
    // later abort.
    const auto ret = [&session] { return to_exit_status(ret_code_of(session.outcome().kind)); };
    // Capturing begins before start(), so lines printed right at the beginning of the session are
    // included.
    StdoutCapture out;
    session.start();
    ASSERT_TRUE(session.finished().wait_for(5s));
    EXPECT_EQ(ret(), 4);
    EXPECT_TRUE(
        appear_in_order(out.lines(), {"operation fail: timeout", "download fail: abort", "current phase: "}));
    // A later failure of the interrupted session does not change the first abort's result.
    session.abort(engine::OutcomeKind::configuration_error);
    EXPECT_EQ(ret(), 4);
}

TEST_F(ConsoleTest, TimeEstimateCountsImagesAndDelays) {
    add_file("a.img", 1048576);
    engine::SessionSettings settings;
    settings.port = "/dev/x";
    settings.xml_path = (work_dir() / "kuv.xml").string();
    // The session is never started and kuv.xml is never written. The entries are handed over
    // directly, and a.img is found in the folder of the configuration path.
    auto session = std::make_unique<engine::DownloadSession>(settings, console_reporter());
    StdoutCapture out;
    // Delay values are hexadecimal: a is 10 s and 10 is 16 s, so 26 of the 248 seconds expected
    // below are pauses. The missing image draws a warning and does not stop the estimate.
    const std::vector<PlanEntry> entries = {image_entry("a", "1", "a.img"), command_entry("delay", "a"),
                                            command_entry("delay", "10"),
                                            image_entry("b", "2", "missing.img")};
    EXPECT_EQ(session->get_estimated_timeout(entries, CliUtils::serial_speed) + CliUtils::serial_base_timeout,
              248);
    EXPECT_TRUE(appear_in_order(out.lines(), {"warning: missing.img not found"}));
    // A delay without a value cannot be estimated: an unexpected failure of the session.
    EXPECT_THROW(session->get_estimated_timeout({command_entry("delay")}, 1), NumberFormatError);
    // A day is the longest pause a plan may hold a board for; beyond it the value is a mistake, and a limit
    // that large must not wrap around either.
    EXPECT_EQ(session->get_estimated_timeout({command_entry("delay", "15180")}, 1), 86400);
    // Caught by hand because the message matters too. Hexadecimal 80000000 is 2147483648, one more
    // than a signed 32-bit integer holds; narrowed to that type it would turn negative and slip
    // past a check for more than a day.
    try {
        session->get_estimated_timeout({command_entry("delay", "80000000")}, 1);
        ADD_FAILURE() << "a delay of 68 years was accepted";
    } catch (const InvalidConfigError& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "delay 80000000 is 2147483648 s, more than a day: a delay's value is in hexadecimal seconds");
    }
}

}  // namespace
}  // namespace kuv::cli::testing
