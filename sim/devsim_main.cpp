// kuv-devsim: plays one or more force-load devices, and the fastboot devices they reboot into, for tests,
// demos and trying a download configuration without a board. See "The device simulator" in README.md.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/errors.h"
#include "sim/pty_transport.h"
#include "sim/scenario.h"
#include "sim/simulator.h"
#include "sim/unique_fd.h"

// Turns the command line into Settings, starts a Simulator on the chosen transport, and, if asked,
// runs a program against its devices with their addresses in its environment. MainLoop then waits
// on file descriptors for a signal, the program's end or the last device's end, and its result
// becomes the exit status. The order matters: main blocks the handled signals before anything else
// runs, the simulator starts before the program, and it is stopped before its summary is written.
// Failures travel as exceptions to main, which maps them to exit statuses.
extern char** environ;

namespace kuv::sim {
namespace {

// Returned for failures while running, and by exit_status_of for a wait status that is neither an
// exit nor a signal death.
constexpr int kExitError = 1;
// Returned for a UsageError, so a caller can tell a bad command line from a failed run.
constexpr int kExitUsage = 2;
// How long a program under test may take to end after it was asked to.
constexpr int kChildGraceMs = 3000;

// Flushes after each line because stdout is fully buffered when it is a pipe or a file; a reader
// waiting there for an address would otherwise see nothing until the buffer fills or the process
// ends.
void say(const std::string& line) {
    std::fprintf(stdout, "kuv-devsim: %s\n", line.c_str());
    std::fflush(stdout);
}

void complain(const std::string& line) {
    std::fprintf(stderr, "kuv-devsim: error: %s\n", line.c_str());
    std::fflush(stderr);
}

// parse_command_line overwrites output, devices, transport and fastboot_port on each successful
// parse, using the option's own default when the option is absent. Changing a default here alone
// therefore has no effect on the command line; the QCommandLineOption default must change with it.
struct Settings {
    std::optional<std::string> scenario_path;
    std::filesystem::path output = "kuv-devsim-out";
    int devices = 1;
    std::string transport = "pty";
    std::optional<std::filesystem::path> symlink;
    std::uint16_t fastboot_port = 0;
    std::vector<std::string> program;
};

// Thrown for a command line that cannot be used; the message says why.
class UsageError : public Error {
public:
    using Error::Error;
};

// Both bounds are inclusive. toInt clears ok for empty text, for non-numbers and for values too
// large for an int, so these are refused like a number out of range: with low 1, both "0" and "x"
// throw. The option name is passed without its dashes.
int parse_number(const QString& text, const char* option, int low, int high) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high) {
        throw UsageError(std::string("--") + option + " takes a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text.toStdString() + "\"");
    }
    return value;
}

// Returns nullopt when the command line asked only for help or the version (already printed).
std::optional<Settings> parse_command_line(int argc, char** argv) {
    QStringList arguments;
    std::vector<std::string> program;
    bool in_program = false;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        // Once the first "--" is seen, everything goes to the program untouched, including a
        // further "--" or options such as -o that the simulator also knows. Qt's parser never sees
        // these words, and they keep their original bytes instead of passing through QString.
        if (in_program) {
            program.push_back(argument);
        } else if (i > 0 && argument == "--") {
            in_program = true;
        } else {
            // argv[0] is kept in the list, because QCommandLineParser::parse expects the program
            // name first and skips it.
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays force-load devices and the fastboot devices they reboot into, from the device side.\n"
        "Each device answers the force-load packet protocol on its own port (a pseudo-terminal), keeps "
        "every\n"
        "image it receives, reboots into its bootloader as the scenario says, and then serves fastboot over\n"
        "TCP on 127.0.0.1 (fastboot -s tcp:127.0.0.1:PORT). It runs until every device has finished, until "
        "it\n"
        "is interrupted, or, with -- PROGRAM, until PROGRAM ends; then it exits with PROGRAM's status.\n"
        "PROGRAM gets KUV_SIM_OUT, KUV_SIM_DEVICES, KUV_SIM_PORT<n> and KUV_SIM_FASTBOOT<n> in its "
        "environment."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption scenario(
        {QStringLiteral("s"), QStringLiteral("scenario")},
        QStringLiteral("Scenario file (JSON): answers, faults, reboot, fastboot. "
                       "Without it, a built-in scenario."),
        QStringLiteral("file"));
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("out")},
                                    QStringLiteral("Output folder for images, transcripts, partitions and "
                                                   "summary.json (default: kuv-devsim-out)."),
                                    QStringLiteral("folder"), QStringLiteral("kuv-devsim-out"));
    const QCommandLineOption devices(
        {QStringLiteral("n"), QStringLiteral("devices")},
        QStringLiteral("Number of devices, 1 to %1 (default: 1).").arg(Simulator::kMaxDevices),
        QStringLiteral("count"), QStringLiteral("1"));
    const QCommandLineOption transport({QStringLiteral("t"), QStringLiteral("transport")},
                                       QStringLiteral("How devices appear: pty (default) or usb."),
                                       QStringLiteral("name"), QStringLiteral("pty"));
    const QCommandLineOption symlink(
        QStringLiteral("symlink"),
        QStringLiteral("Also reach the pty at this path (with several devices: the "
                       "path followed by the device number, PATH0, PATH1, ...)."),
        QStringLiteral("path"));
    const QCommandLineOption fastboot_port(QStringLiteral("fastboot-port"),
                                           QStringLiteral("Device n serves fastboot on 127.0.0.1:(port + n); "
                                                          "0 (default) takes any free port."),
                                           QStringLiteral("port"), QStringLiteral("0"));
    parser.addOptions({scenario, output, devices, transport, symlink, fastboot_port});
    // Declared only for the help text. The words after -- were split off above, so a positional
    // argument that still reaches the parser is refused below.
    parser.addPositionalArgument(QStringLiteral("-- program"),
                                 QStringLiteral("Run PROGRAM with its arguments against the devices."),
                                 QStringLiteral("[-- program [args...]]"));

    // parse() only reports, while process() would print and exit by itself. That is why errors can
    // become a UsageError here, and why help and version have to be handled by hand just below.
    if (!parser.parse(arguments)) {
        throw UsageError(parser.errorText().toStdString());
    }
    // Checked before the remaining rules, so --help still prints when, for example, --devices has
    // a bad value.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return std::nullopt;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("kuv-devsim (%s)\n", std::string(version).c_str());
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        throw UsageError("unexpected argument \"" + parser.positionalArguments().front().toStdString() +
                         "\"; a program to run goes after --");
    }
    if (in_program && program.empty()) {
        throw UsageError("-- must be followed by a program to run");
    }

    Settings settings;
    if (parser.isSet(scenario)) {
        settings.scenario_path = parser.value(scenario).toStdString();
    }
    settings.output = parser.value(output).toStdString();
    settings.devices = parse_number(parser.value(devices), "devices", 1, Simulator::kMaxDevices);
    settings.transport = parser.value(transport).toStdString();
    if (settings.transport != "pty" && settings.transport != "usb") {
        throw UsageError("--transport takes pty or usb, not \"" + settings.transport + "\"");
    }
    if (parser.isSet(symlink)) {
        settings.symlink = parser.value(symlink).toStdString();
    }
    // The range check comes before the cast, so the value fits 16 bits and cannot wrap. 0 stands
    // for any free port.
    settings.fastboot_port =
        static_cast<std::uint16_t>(parse_number(parser.value(fastboot_port), "fastboot-port", 0, 65535));
    settings.program = program;
    return settings;
}

// The usb name passes parse_command_line but ends here in a UsageError, so it is reported with the
// usage exit status. As run calls this after loading the scenario, a scenario that fails to load
// is reported first.
std::unique_ptr<Transport> make_transport(const Settings& settings) {
    if (settings.transport == "pty") {
        return std::make_unique<PtyTransport>(settings.devices, settings.symlink);
    }
    // The emulated-USB transport plugs in here: it implements Transport (sim/transport.h).
    throw UsageError("the " + settings.transport + " transport is not part of this build");
}

// Signals are taken from a signalfd in the main loop; every thread inherits the blocked mask.
sigset_t handled_signals() {
    // This one set serves three places that must agree: the mask main blocks, the signals the
    // signalfd reports, and the defaults restored for the started program. A signal that is
    // blocked but not read from the signalfd would stay pending without effect.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGCHLD);
    return mask;
}

// Builds the program's environment from the simulator's own, with the KUV_SIM_ variables set here
// replacing inherited ones of the same name. The output folder is made absolute so that it still
// holds if the program changes its working directory.
std::vector<std::string> program_environment(const Simulator& simulator) {
    std::map<std::string, std::string> ours;
    ours["KUV_SIM_OUT"] = std::filesystem::absolute(simulator.output()).string();
    ours["KUV_SIM_DEVICES"] = std::to_string(simulator.device_count());
    for (int i = 0; i < simulator.device_count(); ++i) {
        ours["KUV_SIM_PORT" + std::to_string(i)] = simulator.device(i).force_load_address();
        ours["KUV_SIM_FASTBOOT" + std::to_string(i)] = simulator.device(i).fastboot_serial();
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name is the text before the first '='. Without a '=', find gives npos and the whole
        // entry counts as the name. Skipping matches here avoids two entries with one name, where
        // the reader's choice would decide which value counts.
        if (ours.count(text.substr(0, text.find('='))) == 0) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : ours) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// Starts the program, looked up through PATH, and returns its pid, which the caller must wait for.
// The program list must not be empty, since argv[0] names the file to run; run checks this before
// calling.
pid_t start_program(const std::vector<std::string>& program, const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (const auto& argument : program) {
        // These pointers refer into the caller's strings, which have to stay alive and unchanged
        // until posix_spawnp returns. The cast only satisfies the char* signature. Both arrays
        // need the closing null pointer as their end mark.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The simulator ignores SIGPIPE and blocks the others; the program gets them all back at their defaults.
    sigset_t defaults = handled_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default set stored above take effect only with these two flags. Without
    // them the program would inherit blocked SIGINT and SIGTERM and an ignored SIGPIPE, as both
    // survive exec.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number instead of setting errno, so strerror gets the return
    // value.
    if (error != 0) {
        throw IoError("cannot start " + program.front() + ": " + std::strerror(error));
    }
    return child;
}

// Follows the shell's convention: a program that exits with 3 gives 3, and one killed by SIGTERM
// (15) gives 128 + 15 = 143.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : kExitError;
}

// Waits for mask, the end of every device, or the end of the program under test; returns the exit status.
class MainLoop {
public:
    MainLoop(Simulator& simulator, std::optional<pid_t> child) : simulator_(simulator), child_(child) {
        // The signals must already be blocked, as main does. Otherwise SIGINT would take its
        // default action and end the process without any cleanup, instead of waiting to be read
        // here.
        const sigset_t mask = handled_signals();
        signals_.reset(::signalfd(-1, &mask, SFD_CLOEXEC));
        if (!signals_.valid()) {
            throw IoError(std::string("cannot watch mask: ") + std::strerror(errno));
        }
    }

    int run() {
        while (true) {
            // Rebuilt on each pass with revents at 0. When a program runs, poll is given only the
            // first entry, so the second keeps its 0 and the check below cannot end the run early.
            std::array<pollfd, 2> watched{
                {{signals_.get(), POLLIN, 0}, {simulator_.all_finished().fd(), POLLIN, 0}}};
            // Without a program, the run ends with the last device; with one, with the program.
            const nfds_t count = child_ ? 1 : 2;
            if (::poll(watched.data(), count, -1) < 0) {
                continue;
            }
            // With no program to report on, the end of the last device is a success. It is looked
            // at before the signals, so it wins when both are ready in the same pass.
            if (watched[1].revents != 0) {
                return 0;
            }
            signalfd_siginfo info{};
            // Takes one signal per pass. Others that are pending keep the descriptor readable, so
            // the next poll returns at once for them.
            if (::read(signals_.get(), &info, sizeof info) != sizeof info) {
                continue;
            }
            const int signal = static_cast<int>(info.ssi_signo);
            if (signal == SIGCHLD) {
                if (const auto status = reap(0)) {
                    return *status;
                }
                continue;
            }
            say(std::string("interrupted by signal ") + ::strsignal(signal) + ", cleaning up");
            end_program();
            // The signal decides the status, whatever the program itself returned while being
            // ended: SIGINT (2) gives 130.
            return 128 + signal;
        }
    }

private:
    // The program's exit status once it has ended.
    std::optional<int> reap(int flags) {
        if (!child_) {
            return std::nullopt;
        }
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the program still runs. That differs from the pid,
        // so the result is nullopt, just as for an error.
        if (::waitpid(*child_, &status, flags) != *child_) {
            return std::nullopt;
        }
        // Once waited for, the pid may be reused by the system. Clearing it keeps later code from
        // signalling or waiting for an unrelated process.
        child_.reset();
        return exit_status_of(status);
    }

    void end_program() {
        if (!child_) {
            return;
        }
        ::kill(*child_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildGraceMs);
        while (child_ && std::chrono::steady_clock::now() < deadline) {
            pollfd watched{signals_.get(), POLLIN, 0};
            ::poll(&watched, 1, 100);
            signalfd_siginfo info{};
            [[maybe_unused]] const auto got = ::read(signals_.get(), &info, sizeof info);
            reap(WNOHANG);
        }
        if (child_) {
            ::kill(*child_, SIGKILL);
            reap(0);
        }
    }

    // Held by reference: the simulator must outlive the loop, which run ensures by declaring it
    // first.
    Simulator& simulator_;
    std::optional<pid_t> child_;
    UniqueFd signals_;
};

// Plays one whole session and returns the exit status. The clock starts before the scenario is
// loaded, so the wall time printed at the end also covers setup, stopping and writing the summary.
int run(const Settings& settings) {
    const auto started = std::chrono::steady_clock::now();
    SimulatorOptions options;
    options.scenario = settings.scenario_path ? load_scenario(*settings.scenario_path) : default_scenario();
    options.device_count = settings.devices;
    options.output = settings.output;
    options.fastboot_base_port = settings.fastboot_port;
    // Captures nothing, so it stays valid wherever the simulator keeps it. The meaning of detail
    // depends on the phase: it is printed as the address for Fastboot and as the outcome for
    // Finished.
    options.on_phase = [](int index, DevicePhase phase, const std::string& detail) {
        const std::string device = "device " + std::to_string(index) + " ";
        switch (phase) {
            case DevicePhase::Created:
            case DevicePhase::ForceLoad:
                break;
            case DevicePhase::Booting:
                say(device + "booting into the bootloader");
                break;
            case DevicePhase::Fastboot:
                say(device + "fastboot up at " + detail);
                break;
            case DevicePhase::Finished:
                say(device + "finished: " + detail);
                break;
        }
    };
    Simulator simulator(std::move(options), make_transport(settings));
    simulator.start();
    say("output folder " + std::filesystem::absolute(simulator.output()).string());
    for (int i = 0; i < simulator.device_count(); ++i) {
        say("device " + std::to_string(i) + " force-load " + simulator.device(i).force_load_address() +
            " fastboot " + simulator.device(i).fastboot_serial());
    }

    std::optional<pid_t> child;
    if (!settings.program.empty()) {
        // Comes after start() and the address lines, so the program is launched against a started
        // simulator and its own output follows those lines.
        child = start_program(settings.program, program_environment(simulator));
        say("running " + settings.program.front() + " (pid " + std::to_string(*child) + ")");
    }
    // A program that ends before the loop exists is not missed: SIGCHLD has been blocked since
    // main, so it stays pending until the new signalfd reports it.
    const int status = MainLoop(simulator, child).run();
    simulator.stop();
    const auto summary_path = simulator.write_summary();

    const QJsonObject cpu = simulator.summary().value(QStringLiteral("cpu")).toObject();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::array<char, 160> line{};
    // snprintf cuts the text at the array's size and still ends it with a null, so data() can be
    // printed as a C string.
    std::snprintf(line.data(), line.size(), "cpu user %.3f s, system %.3f s, wall %.3f s",
                  cpu.value(QStringLiteral("process_user_s")).toDouble(),
                  cpu.value(QStringLiteral("process_system_s")).toDouble(), wall);
    say(line.data());
    say("summary " + std::filesystem::absolute(summary_path).string());
    return status;
}

}  // namespace
}  // namespace kuv::sim

// Sets up signals, parses, runs, and turns exceptions into exit statuses. SIGPIPE is ignored so
// that writing to a closed pipe or socket fails with EPIPE instead of ending the process.
int main(int argc, char** argv) {
    using namespace kuv::sim;
    // Before any thread exists, so that all of them leave these mask to the main loop.
    const sigset_t mask = handled_signals();
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The command-line parser takes the program's name from the application object.
    QCoreApplication application(argc, argv);
    // The name and version must be set before parse_command_line, whose help text takes the
    // application's name from here.
    QCoreApplication::setApplicationName(QStringLiteral("kuv-devsim"));
    QCoreApplication::setApplicationVersion(
        QString::fromLatin1(kuv::version.data(), static_cast<int>(kuv::version.size())));
    try {
        const auto settings = parse_command_line(argc, argv);
        if (!settings) {
            return 0;
        }
        return run(*settings);
    } catch (const UsageError& error) {
        complain(std::string(error.what()) + " (see --help)");
        return kExitUsage;
    } catch (const std::exception& error) {
        // Must follow the UsageError handler: handlers are tried in order, and this broader one
        // would otherwise take usage errors too and return the wrong status.
        complain(error.what());
        return kExitError;
    }
}
