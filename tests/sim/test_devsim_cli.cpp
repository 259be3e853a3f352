/*
 * Starts the built kuv-devsim program as a child process and checks its exit codes, its console
 * text, the result files it writes and what it cleans up. Runs that end by themselves go through
 * run_devsim, which blocks and hands back the collected output; the two tests that must act while
 * the simulator is alive drive a QProcess themselves and read its output until the line they need
 * has appeared. Results are judged from summary.json, the transcripts and the stored images after
 * the process has ended. The USB tests share one set of input files in UsbRunFiles and compare a
 * helper program's output with the lines built by probe_lines.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <sstream>

#include "core/usb_ids.h"
#include "sim_test_support.h"

namespace kuv::sim {
namespace {

using namespace std::chrono_literals;

// KUV_BUILD_DIR is a string literal joined at compile time, so the tests start the binary of this
// build tree and not one found through PATH.
const QString kDevsim = QStringLiteral(KUV_BUILD_DIR "/kuv-devsim");

// An exit_code of -1 stands for a run that did not start, timed out or was ended by a signal; no
// test here expects that value, so such a run cannot pass for a good one.
struct DevsimRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Blocks until the program ends, so it suits only runs that end by themselves. After 20 s the
// process is killed and the second wait reaps it; the default result is returned then, without the
// output written so far.
DevsimRun run_devsim(const QStringList& arguments) {
    QProcess process;
    process.start(kDevsim, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    // exitCode() means something only after a normal exit, so an end by signal is turned into -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString()};
}

// symlink_status looks at the link itself. Following it would report a link left behind as absent
// as soon as its pseudo-terminal is gone, which is the very leftover the tests look for.
bool path_exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

// The same pseudo-terminal as when `before` was taken: the kernel hands a freed pty number to the next
// program that asks (another test running beside this one), so a name alone does not tell.
bool same_pty(const std::string& path, const struct stat& before) {
    // A name that no longer exists makes stat fail and counts as not the same. A node made anew
    // under the same name has another change time, compared down to the nanosecond.
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// A missing or malformed summary.json gives an empty object, so callers see it as absent values
// and an empty device list. Read it after kuv-devsim has ended.
QJsonObject read_summary(const std::filesystem::path& output) {
    QFile file(QString::fromStdString((output / "summary.json").string()));
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Plain substrings are searched, so the layout of the help may change freely. Besides the options,
// the text has to name the program after -- and the environment variables.
TEST(DevsimCommandLine, HelpListsEveryOption) {
    const DevsimRun run = run_devsim({QStringLiteral("--help")});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* option :
         {"--scenario", "--out", "--devices", "--transport", "--symlink", "--usb-port", "--fastboot-port",
          "--version", "-- program", "KUV_SIM_PORT", "UMOCKDEV_DIR"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option << " missing from:\n" << run.out;
    }
}

// Exit code 2 stands for a command line that makes no sense as written, 1 for a well-formed one
// whose scenario, output folder or port assignment cannot be used.
TEST(DevsimCommandLine, RefusesWhatItCannotUseAndSaysWhy) {
    testing::TempDir folder;
    const auto bad = folder.path() / "bad.json";
    // This is valid JSON with an unknown reason name, so the refusal has to come from checking the
    // values and must point at faults[0].reason.
    const std::string bad_text = R"({"faults": [{"nth": 1, "action": "nak", "reason": "error bogus"}]})";
    testing::write_file(bad, Bytes(bad_text.begin(), bad_text.end()));
    const auto used = folder.path() / "used";
    std::filesystem::create_directories(used / "dev0");
    // An empty transcript below dev0 is enough for the folder to count as used.
    testing::write_file(used / "dev0" / "transcript.jsonl", {});
    const QString out = QString::fromStdString((folder.path() / "out").string());

    // message is a fragment that may stand anywhere in the standard error output.
    struct Case {
        QStringList arguments;
        int exit_code;
        std::string message;
    };
    // The last case gives one port in two spellings, 1-4 and /usb/1-4, so it is refused only if
    // both are brought to the same form before they are compared. It also gives no -n: two
    // --usb-port options already make devices 0 and 1. The case with -n 3 shows that an explicit
    // count must agree with the number of ports.
    const Case cases[] = {
        {{QStringLiteral("-s"), QString::fromStdString(bad.string()), QStringLiteral("-o"), out},
         1,
         "kuv-devsim: error: scenario " + bad.string() +
             ": faults[0].reason: unknown NAK reason \"error bogus\""},
        {{QStringLiteral("-s"), QStringLiteral("/nonexistent.json"), QStringLiteral("-o"), out},
         1,
         "scenario /nonexistent.json: cannot read it"},
        {{QStringLiteral("-o"), QString::fromStdString(used.string())},
         1,
         "already holds the results of a run"},
        {{QStringLiteral("--devices"), QStringLiteral("65")}, 2, "--devices takes a number from 1 to 64"},
        {{QStringLiteral("--transport"), QStringLiteral("serial")}, 2, "--transport takes pty or usb"},
        {{QStringLiteral("--fastboot-port"), QStringLiteral("x")}, 2, "--fastboot-port takes a number"},
        {{QStringLiteral("stray")}, 2, "unexpected argument \"stray\""},
        {{QStringLiteral("--bogus")}, 2, "Unknown option 'bogus'"},
        {{QStringLiteral("-o"), out, QStringLiteral("--")}, 2, "-- must be followed by a program"},
        {{QStringLiteral("--usb-port"), QStringLiteral("1-4")}, 2, "--usb-port needs --transport usb"},
        {{QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("--symlink"), QStringLiteral("/tmp/x")},
         2,
         "--symlink is for the pty transport"},
        {{QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("--usb-port"),
          QStringLiteral("1-4,1-0")},
         2,
         "--usb-port: USB port numbers start at 1"},
        {{QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("-n"), QStringLiteral("3"),
          QStringLiteral("--usb-port"), QStringLiteral("1-4,1-5")},
         2,
         "--usb-port names 2 ports for 3 devices"},
        {{QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("-o"), out,
          QStringLiteral("--usb-port"), QStringLiteral("1-4"), QStringLiteral("--usb-port"),
          QStringLiteral("/usb/1-4")},
         1,
         "USB port 1-4 is given to devices 0 and 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const DevsimRun run = run_devsim(c.arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST(DevsimCommandLine, RunsAProgramAgainstTheDevicesAndExitsWithItsStatus) {
    testing::TempDir folder;
    const auto output = folder.path() / "out";
    const auto link = folder.path() / "ttyKUV";
    // The program opens the port by the name it was given, sends CONN_START and keeps the answer.
    const QString program =
        QStringLiteral(
            "test \"$KUV_SIM_DEVICES\" = 2 && test \"$KUV_SIM_PORT1\" = \"%1\" && "
            "case \"$KUV_SIM_FASTBOOT1\" in tcp:127.0.0.1:*) ;; *) exit 90;; esac && "
            "printf '\\137\\372\\001\\000\\004\\000\\000\\000\\132\\132\\132\\132\\174\\376\\257\\365' > "
            "\"$KUV_SIM_PORT1\" && "
            "head -c 29 \"$KUV_SIM_PORT1\" > \"$KUV_SIM_OUT/answer.bin\" && exit 7")
            .arg(QString::fromStdString(link.string() + "1"));
    // --symlink gives a prefix here: with two devices the links are ttyKUV0 and ttyKUV1.
    const DevsimRun run =
        run_devsim({QStringLiteral("-o"), QString::fromStdString(output.string()), QStringLiteral("-n"),
                    QStringLiteral("2"), QStringLiteral("--symlink"), QString::fromStdString(link.string()),
                    QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), program});
    EXPECT_EQ(run.exit_code, 7) << run.out << run.err;
    // The program wrote this file below $KUV_SIM_OUT, so finding it here also shows that the
    // variable names the folder given with -o.
    EXPECT_EQ(get_resp_type(testing::read_file(output / "answer.bin")), RespType::ACK);
    EXPECT_NE(run.out.find("kuv-devsim: device 1 force-load " + link.string() + "1 fastboot tcp:127.0.0.1:"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("kuv-devsim: cpu user "), std::string::npos) << run.out;
    // The links have to be gone by the time kuv-devsim has exited, not some time later.
    EXPECT_FALSE(path_exists(link.string() + "0"));
    EXPECT_FALSE(path_exists(link.string() + "1"));

    const QJsonObject summary = read_summary(output);
    const QJsonArray devices = summary.value(QStringLiteral("devices")).toArray();
    // Stops the test here if a device is missing, since devices[1] is read next.
    ASSERT_EQ(devices.size(), 2);
    // Device 1 had seen no more than a CONN_START when the program ended, so its end is that of a
    // device stopped with the run, not a reboot or an unplug.
    EXPECT_EQ(devices[1].toObject().value(QStringLiteral("end")).toString(), QStringLiteral("stopped"));
    EXPECT_TRUE(summary.value(QStringLiteral("cpu")).toObject().contains(QStringLiteral("process_user_s")));
    const auto transcript = testing::read_json_lines(output / "dev1" / "transcript.jsonl");
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const QJsonObject& line) {
        return line.value(QStringLiteral("type")).toString() == QStringLiteral("CONN_START");
    }));
}

// sleep 60 far outlasts the test, so the run can end in time only through the signal. What must
// disappear is noted while everything is still running: the pid from the output, the
// pseudo-terminal through the link.
TEST(DevsimCommandLine, TerminationLeavesNoPortsLinksOrProcessesBehind) {
    testing::TempDir folder;
    const auto output = folder.path() / "out";
    const auto link = folder.path() / "ttyKUV";
    QProcess devsim;
    devsim.start(kDevsim,
                 {QStringLiteral("-o"), QString::fromStdString(output.string()), QStringLiteral("-n"),
                  QStringLiteral("2"), QStringLiteral("--symlink"), QString::fromStdString(link.string()),
                  QStringLiteral("--"), QStringLiteral("sleep"), QStringLiteral("60")});
    std::string out;
    const QRegularExpression running(QStringLiteral("running sleep \\(pid (\\d+)\\)"));
    QRegularExpressionMatch match;
    // Output comes in pieces of any size, so it is collected and the whole text is matched again
    // after each piece. The loop also ends when nothing arrives for 5 s or the process is gone;
    // the assertion after it then fails and shows the text.
    while (!(match = running.match(QString::fromStdString(out))).hasMatch() &&
           devsim.waitForReadyRead(5000)) {
        out += devsim.readAllStandardOutput().toStdString();
    }
    ASSERT_TRUE(match.hasMatch()) << out;
    const pid_t child = match.captured(1).toInt();
    // The link has to be read now, because it is the way to the pseudo-terminal's name and is
    // removed on exit.
    const std::string pts = std::filesystem::read_symlink(link.string() + "0").string();
    struct stat pts_while_running {};
    ASSERT_EQ(::stat(pts.c_str(), &pts_while_running), 0) << pts;

    // On Unix this sends SIGTERM.
    devsim.terminate();
    ASSERT_TRUE(devsim.waitForFinished(10000));
    // A normal exit means that kuv-devsim handled the signal and left by itself instead of being
    // killed by it. The code follows the shell convention: 128 + 15 = 143.
    EXPECT_EQ(devsim.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(devsim.exitCode(), 128 + SIGTERM);
    EXPECT_FALSE(path_exists(link.string() + "0"));
    EXPECT_FALSE(path_exists(link.string() + "1"));
    EXPECT_FALSE(same_pty(pts, pts_while_running)) << pts << " is still open";
    // Signal 0 sends nothing and only asks whether the process exists. A zombie would still count
    // as existing, so the call fails only once the child has been waited for as well.
    EXPECT_NE(::kill(child, 0), 0) << "the program under test was ended and reaped";
    // Results are written for a run that was cut short, too.
    EXPECT_TRUE(std::filesystem::exists(output / "summary.json"));
}

const QString kUsbProbe = QStringLiteral(KUV_BUILD_DIR "/kuv_usb_probe");

// What kuv_usb_probe (tests/sim/usb_probe.cpp) prints for a device that went through its whole life.
std::vector<std::string> probe_lines(int index, const std::string& port, const std::string& fastboot_serial) {
    // Two four-digit hex numbers and the colon take 9 characters and the terminator.
    char ids[32];
    const std::string device = "probe: device " + std::to_string(index) + " ";
    std::snprintf(ids, sizeof ids, "%04x:%04x", kForceLoadVendorId, kForceLoadProductId);
    std::vector<std::string> lines{device + "force-load " + ids + " at " + port +
                                   " manufacturer \"KUV Simulated SoC\" product \"USB Force Load\""};
    // One ACK each for CONN_START, DL_INFO and CONN_END, and one per data frame. The images have
    // 30000 bytes for device 0 and 31000 for device 1, which is two frames of at most 16372 bytes
    // in both cases: 3 + 2 = 5.
    lines.push_back(device + "image 1: ACK ACK ACK ACK ACK");
    lines.push_back(device + "gone from " + port);
    // The buffer can be used again, since the force-load line already holds its own copy of the
    // first text.
    std::snprintf(ids, sizeof ids, "%04x:%04x", kFastbootVendorId, kFastbootProductId);
    lines.push_back(device + "fastboot " + ids + " at " + port + " serial " + fastboot_serial);
    lines.push_back(device + "flash boot: exit 0");
    lines.push_back(device + "reboot: exit 0");
    return lines;
}

// Picks one program's lines, in their order, out of output that it shares with others. rfind with
// position 0 can match only at the start, so a prefix further along in a line does not count.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// The probe's image for device n, the boot image it flashes, the scenario: reboot after image 1.
struct UsbRunFiles {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    testing::TempDir folder;
    std::filesystem::path scenario = folder.path() / "scenario.json";
    std::filesystem::path boot = folder.path() / "boot.img";
    std::filesystem::path output = folder.path() / "out";

    // Writes the two input files but leaves the output folder alone, because kuv-devsim refuses
    // one that already holds results.
    UsbRunFiles() {
        const std::string text = R"({"reboot": {"after_image": "0x1"}, "boot_delay_ms": 300})";
        testing::write_file(scenario, Bytes(text.begin(), text.end()));
        testing::write_file(boot, testing::pattern_bytes(70000, 3));
    }

    // Every device took the probe's image, was flashed and rebooted.
    void expect_results(const std::vector<std::string>& ports) const {
        // ports holds the expected address of each device, in device order. Call this after
        // kuv-devsim has ended, as the summary is read here.
        const QJsonObject summary = read_summary(output);
        EXPECT_EQ(summary.value(QStringLiteral("transport")).toString(), QStringLiteral("usb"));
        const QJsonArray devices = summary.value(QStringLiteral("devices")).toArray();
        // A failed assertion leaves only this function; the calling test goes on.
        ASSERT_EQ(devices.size(), static_cast<int>(ports.size()));
        for (int index = 0; index < devices.size(); ++index) {
            SCOPED_TRACE("device " + std::to_string(index));
            const QJsonObject device = devices[index].toObject();
            EXPECT_EQ(device.value(QStringLiteral("force_load")).toString().toStdString(),
                      ports[static_cast<std::size_t>(index)]);
            EXPECT_EQ(device.value(QStringLiteral("end")).toString(), QStringLiteral("rebooted"));
            const auto device_folder = output / ("dev" + std::to_string(index));
            // The name says first transfer, image id 1. Size and seed must agree with what the
            // probe sends: 30000 bytes with seed 11 for device 0, 31000 with seed 12 for device 1.
            // As they differ, images swapped between devices would be noticed.
            EXPECT_EQ(testing::read_file(device_folder / "images" / "001-id1.bin"),
                      testing::pattern_bytes(30000 + 1000 * static_cast<std::size_t>(index),
                                             static_cast<std::uint32_t>(index) + 11));
            EXPECT_EQ(testing::read_file(device_folder / "fastboot" / "boot.img"), testing::read_file(boot));
        }
    }
};

// The way KUV's console tests run: kuv-devsim -t usb ... -- PROGRAM. The program inherits the testbed and
// finds each device at the port path it was given, through the real libusb; the real fastboot tool reaches
// the fastboot device by the serial it sees at the same port. Two devices behind two hubs on the same hub
// port number are told apart.
TEST(DevsimCommandLine, UsbDevicesMeetAProgramRunInsideTheTestbed) {
    const UsbRunFiles files;
    // No -n is given: the two --usb-port options make two devices.
    const DevsimRun run =
        run_devsim({QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("--usb-port"),
                    QStringLiteral("1-1.4"), QStringLiteral("--usb-port"), QStringLiteral("1-2.4"),
                    QStringLiteral("-s"), QString::fromStdString(files.scenario.string()),
                    QStringLiteral("-o"), QString::fromStdString(files.output.string()), QStringLiteral("--"),
                    kUsbProbe, QString::fromStdString(files.boot.string())});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const QJsonArray devices = read_summary(files.output).value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 2) << run.out << run.err;
    std::vector<std::string> expected;
    for (int index = 0; index < 2; ++index) {
        const std::string port = index == 0 ? "/usb/1-1.4" : "/usb/1-2.4";
        // The serial is not known beforehand, so it is taken from the summary; the line printed at
        // the start and the probe's own output then have to name the same one.
        const std::string serial =
            devices[index].toObject().value(QStringLiteral("fastboot")).toString().toStdString();
        const auto lines = probe_lines(index, port, serial);
        expected.insert(expected.end(), lines.begin(), lines.end());
        EXPECT_NE(run.out.find("kuv-devsim: device " + std::to_string(index) + " force-load " + port +
                               " fastboot " + serial),
                  std::string::npos)
            << run.out;
    }
    // The whole list is compared, so an extra or missing line fails, and so does any line of
    // device 1 that comes before the last one of device 0.
    EXPECT_EQ(lines_starting(run.out, "probe: "), expected) << run.err;
    files.expect_results({"/usb/1-1.4", "/usb/1-2.4"});
}

// Without a program, kuv-devsim keeps its testbed for others to join as it says, and ends once every device
// has finished. Device 0 hangs at /usb/1-4 unless told otherwise.
TEST(DevsimCommandLine, AnotherProcessJoinsTheUsbTestbedAsPrinted) {
    const UsbRunFiles files;
    QProcess devsim;
    devsim.start(kDevsim, {QStringLiteral("-t"), QStringLiteral("usb"), QStringLiteral("-s"),
                           QString::fromStdString(files.scenario.string()), QStringLiteral("-o"),
                           QString::fromStdString(files.output.string())});
    const QRegularExpression joins(
        QStringLiteral("joins it with: UMOCKDEV_DIR=(\\S+) LD_PRELOAD=(\\S+) PROGRAM"));
    // The line end belongs to the pattern: without it, a serial cut off at the end of a piece of
    // output would already match and be used incomplete.
    const QRegularExpression device(QStringLiteral("device 0 force-load (\\S+) fastboot (\\S+)\n"));
    std::string out;
    // Waits for the device line; the line that says how to join has to be there by then, as both
    // are required below.
    while (!device.match(QString::fromStdString(out)).hasMatch() && devsim.waitForReadyRead(10000)) {
        out += devsim.readAllStandardOutput().toStdString();
    }
    const auto join = joins.match(QString::fromStdString(out));
    const auto found = device.match(QString::fromStdString(out));
    ASSERT_TRUE(join.hasMatch() && found.hasMatch()) << out;
    EXPECT_EQ(found.captured(1), QStringLiteral("/usb/1-4"));

    QProcess probe;
    // setProcessEnvironment replaces the whole environment, so it starts as a copy of this
    // process's and keeps PATH and the rest for the probe.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("UMOCKDEV_DIR"), join.captured(1));
    environment.insert(QStringLiteral("LD_PRELOAD"), join.captured(2));
    // The probe is not started by kuv-devsim here, so the KUV_SIM_ variables are filled in by hand
    // from the printed line. Devices count from 0.
    environment.insert(QStringLiteral("KUV_SIM_DEVICES"), QStringLiteral("1"));
    environment.insert(QStringLiteral("KUV_SIM_PORT0"), found.captured(1));
    environment.insert(QStringLiteral("KUV_SIM_FASTBOOT0"), found.captured(2));
    probe.setProcessEnvironment(environment);
    probe.start(kUsbProbe, {QString::fromStdString(files.boot.string())});
    const bool probe_ended = probe.waitForFinished(20000);
    // A probe that hangs is killed, so that its output so far can be read and shown.
    if (!probe_ended) {
        probe.kill();
        probe.waitForFinished(2000);
    }
    const std::string probe_out = probe.readAllStandardOutput().toStdString();
    EXPECT_EQ(probe.exitCode(), 0) << probe_out << probe.readAllStandardError().toStdString();
    EXPECT_EQ(lines_starting(probe_out, "probe: "),
              probe_lines(0, "/usb/1-4", found.captured(2).toStdString()));

    // The device rebooted out of fastboot: kuv-devsim ends by itself.
    const bool devsim_ended = devsim.waitForFinished(10000);
    // A simulator that does not end is killed so that it does not outlive the test; the failure is
    // reported through devsim_ended.
    if (!devsim_ended) {
        devsim.kill();
        devsim.waitForFinished(2000);
    }
    EXPECT_TRUE(devsim_ended);
    EXPECT_EQ(devsim.exitCode(), 0) << out << devsim.readAllStandardOutput().toStdString()
                                    << devsim.readAllStandardError().toStdString();
    files.expect_results({"/usb/1-4"});
}

}  // namespace
}  // namespace kuv::sim
