/*
 * Turns a command line into one mode and carries it out through a table of handlers. Construction
 * parses the arguments, resolves relative paths against the working folder and settles on a mode;
 * run() then looks that mode up and returns its exit status. The download mode starts a single
 * session and leaves the main thread polling for its end or an interrupt, while the line mode
 * hands an interrupt test to a station and reports what is left when it returns. Both share one
 * atomic flag, cleared and hooked to Ctrl+C before the work starts, and once that work has run
 * they leave through end_process instead of returning.
 */
#include "cli/kuv_cli.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "cli/cli_utils.h"
#include "cli/console_reporter.h"
#include "cli/line_ports.h"
#include "cli/line_station.h"
#include "cli/yield_report.h"
#include "core/console_log.h"
#include "core/errors.h"
#include "core/platform.h"
#include "device/fastboot_tool.h"
#include "device/kuv_cross_platform.h"
#include "engine/fastboot_stage.h"
#include "engine/session.h"

namespace kuv::cli {
namespace {

// Set by Ctrl+C: SIGINT, and on Windows the console's own events (Ctrl+C, Ctrl+Break, closing the console),
// which come on a thread of their own. Lock-free, so also safe in a signal handler.
std::atomic<int> interrupted{0};
// A signal handler may touch only lock-free atomics, so a platform where this does not hold fails
// to build instead of risking a deadlock inside the handler.
static_assert(std::atomic<int>::is_always_lock_free);

// C linkage because std::signal takes a C handler. It does nothing but store the flag: printing,
// logging or locking here could interrupt the same operation halfway through on the main thread.
extern "C" void on_interrupt(int) {
    interrupted = 1;
}

// Ctrl+C (and on Windows Ctrl+Break and closing the console) sets `interrupted`; the waiting main thread
// takes the stop path within one poll. On Windows the console's event handler comes before the C runtime's
// SIGINT, which would forget its handler after the first Ctrl+C and does not see the other two at all.
void catch_interrupts() {
    // Cleared before the handlers go in; the other way round, an interrupt arriving between the
    // two steps would be wiped out.
    interrupted = 0;
    std::signal(SIGINT, on_interrupt);
    platform::on_console_stop([](bool) { interrupted = 1; });
}

// The longest download_process sleeps before it looks at the interrupt flag again.
constexpr std::chrono::milliseconds kQuitPoll{100};

// Local time in a strftime form; called on the main thread only (std::localtime shares its result).
std::string local_time(const char* format, std::time_t seconds) {
    std::ostringstream text;
    text << std::put_time(std::localtime(&seconds), format);
    return text.str();
}

// "2024-05-01 12:34:56.789012", the fraction left out when it is zero.
std::string start_stamp() {
    const auto now = std::chrono::system_clock::now();
    // Keeps only the part below one second: a count of 1714567890000789 microseconds leaves 789.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::string stamp = local_time("%Y-%m-%d %H:%M:%S", std::chrono::system_clock::to_time_t(now));
    if (micros != 0) {
        char fraction[16];
        // Zero padding keeps the digits in their decimal places: 789 becomes ".000789", not
        // ".789". The remainder stays below 1000000, so the text needs at most eight bytes with
        // its terminator.
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        stamp += fraction;
    }
    return stamp;
}

// Paths travel through this program as UTF-8 strings; u8path keeps Windows from reading them in
// the local code page. Windows also counts a path without a drive, such as "\conf\a.xml", as not
// absolute.
bool is_absolute(const std::string& path) {
    return std::filesystem::u8path(path).is_absolute();
}

}  // namespace

// Used by both download_process and line_process, so a board gets the same time limits in either
// mode.
engine::SessionLimits console_limits() {
    engine::SessionLimits limits;
    limits.serial_base_seconds = CliUtils::serial_base_timeout;
    limits.fastboot_base_seconds = CliUtils::fastboot_base_timeout;
    limits.serial_speed = CliUtils::serial_speed;
    limits.fastboot_speed = CliUtils::fastboot_speed;
    return limits;
}

// The first argument is taken as the program's name, with "kuv" standing in for an empty list.
// Several handlers capture this, so a copied or moved KuvCli would hold handlers that still act on
// the source object. The table can be filled before parsing because the handlers read the members
// only when run() calls them.
KuvCli::KuvCli(std::vector<std::string> args) : program_(args.empty() ? "kuv" : args.front()) {
    dispatcher_ = {{"version", [] { return print_version(); }},
                   {"list", [] { return list_ports(); }},
                   {"download", [this] { return download_process(); }},
                   {"line", [this] { return line_process(); }},
                   {"report", [this] { return report_process(); }},
                   {"exit", [] { return to_exit_status(RetCode::GENERAL_ERR); }},
                   {"help",
                    [this] {
                        std::cout << help_text(program_) << std::flush;
                        return 0;
                    }},
                   {"usage", [this] {
                        std::cerr << usage_text(program_) << "\n"
                                  << program_ << ": error: " << parse_error_ << std::endl;
                        return 2;
                    }}};
    try {
        // Skips the program's name; with no arguments at all the range is empty, not one past its
        // end. Only a CommandLineError becomes the usage mode: a failure to read the working
        // folder inside choose_mode leaves the constructor as an exception.
        choose_mode(
            parse_command_line(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())));
    } catch (const CommandLineError& error) {
        parse_error_ = error.what();
        mode_ = "usage";
    }
}

// The order of the tests is the precedence: help, version, list, report, line, then download. With
// both version and list set, for example, the mode is "version" and the rest is not looked at.
// Each route out of here sets mode_, which run_dispatcher relies on.
void KuvCli::choose_mode(const CommandLine& line) {
    if (line.help) {
        mode_ = "help";
        return;
    }
    if (line.version) {
        mode_ = "version";
        return;
    }
    if (line.list) {
        mode_ = "list";
        return;
    }
    if (line.report) {
        const std::filesystem::path working_dir = std::filesystem::current_path();
        for (const std::string& folder : line.report_dirs) {
            // Joining with an absolute right-hand side yields that side alone, so from /work the
            // folder "a" becomes /work/a while /data/a stays as given.
            report_dirs_.push_back(working_dir / std::filesystem::u8path(folder));
        }
        // The same folder choose_line_mode falls back to, so a report without arguments reads what
        // a line run started in the same place has saved.
        if (report_dirs_.empty()) {
            report_dirs_.push_back(working_dir / "runLogs" / "results");
        }
        report_board_ = line.board;
        if (line.csv) {
            report_csv_ = working_dir / std::filesystem::u8path(*line.csv);
        }
        mode_ = "report";
        return;
    }
    // Read only by line_process; a download accepts a station but makes no use of it.
    station_ = line.station.value_or("");
    // Decided before the port checks below, since the line mode finds its ports itself and needs
    // no port argument.
    if (line.line) {
        choose_line_mode(line);
        return;
    }
    if (line.wait_for_com) {
        print_line("auto scan enabled. port arg will be ignored if present.");
        wait_for_com_ = true;
    } else if (!line.port || line.port->empty()) {
        print_line("port arg must be present when auto scan is disabled.");
        print_line("invalid args, run kuv-cli --help to show help");
        mode_ = "exit";
        return;
    }
    if (line.path && !line.path->empty()) {
        // With auto scan a given port is still stored and visible through port(), until
        // download_process replaces it with the device it finds.
        if (line.port && !line.port->empty()) {
            port_ = *line.port;
        }
        xml_path_ = absolute_xml_path(*line.path);
        load_ufs_para_ = line.load_ufs_para;
        mode_ = "download";
        return;
    }
    print_line("invalid args, run kuv-cli --help to show help");
    mode_ = "exit";
}

// Needs only a configuration path. The board limit comes from the parsed command line and replaces
// the member's initial value.
void KuvCli::choose_line_mode(const CommandLine& line) {
    if (!line.path || line.path->empty()) {
        print_line("invalid args, run kuv-cli --help to show help");
        mode_ = "exit";
        return;
    }
    xml_path_ = absolute_xml_path(*line.path);
    load_ufs_para_ = line.load_ufs_para;
    max_boards_ = line.max_boards;
    const std::string working_dir = std::filesystem::current_path().u8string();
    result_dir_ = line.result_dir ? std::filesystem::u8path(*line.result_dir)
                                  : std::filesystem::u8path(working_dir) / "runLogs" / "results";
    // A given relative folder is anchored here: "out" from /work becomes /work/out. The default is
    // already absolute and passes unchanged.
    if (result_dir_.is_relative()) {
        result_dir_ = std::filesystem::u8path(working_dir) / result_dir_;
    }
    mode_ = "line";
}

// Plain joining without normalising: "../a.xml" from /work gives /work/../a.xml. An absolute path
// comes back untouched and without the two messages.
std::string KuvCli::absolute_xml_path(const std::string& path) {
    if (is_absolute(path)) {
        return path;
    }
    print_line(path + " is a relative path. set pwd as base.");
    const std::string full = std::filesystem::current_path().u8string() + platform::path_separator() + path;
    print_line("full xml path: " + full);
    return full;
}

int KuvCli::run() {
    return run_dispatcher(mode_);
}

// at() throws std::out_of_range for a mode missing from the table, so a new mode needs both a
// handler in the constructor and a branch that selects it.
int KuvCli::run_dispatcher(const std::string& mode) {
    return dispatcher_.at(mode)();
}

// Reports OK even when the fastboot tool cannot be started. The download and line modes also call
// this for their heading and ignore the status, so a missing tool does not stop them at this
// point.
int KuvCli::print_version() {
    print_line(CliUtils::version);
    print_line("bundled fastboot version:");
    FastbootTool tool(CliUtils::fastboot_path());
    try {
        print_line(engine::without_final_line_end(tool.run_captured({"--version"}).output));
    } catch (const FastbootStartError& error) {
        print_line(std::string("cannot run the fastboot tool: ") + error.what());
    }
    return to_exit_status(RetCode::OK);
}

// The two lists are independent: a failure in the serial half is remembered in the status, yet the
// fastboot half still runs. A fastboot tool that will not start is only printed and leaves the
// status as it was.
int KuvCli::list_ports() {
    print_line("connected serial ports:");
    int status = to_exit_status(RetCode::OK);
    try {
        for (const std::string& entry : platform_list_device()) {
            print_line(entry);
        }
    } catch (const std::exception& error) {
        print_line(std::string("error: cannot list the force-load devices: ") + error.what());
        status = to_exit_status(RetCode::GENERAL_ERR);
    }
    print_line("connected fastboot devices:");
    FastbootTool tool(CliUtils::fastboot_path());
    try {
        std::string output = tool.run_captured({"devices"}).output;
        std::size_t begin = 0;
        // Splits on '\n' and drops a '\r' before it. For "A\r\nB" the first pass prints A and
        // moves begin to 3; the second finds no line end, takes everything up to size 4, prints B
        // and sets begin to 5, which ends the loop. A final line end therefore adds no empty
        // entry.
        while (begin < output.size()) {
            std::size_t end = output.find('\n', begin);
            if (end == std::string::npos) {
                end = output.size();
            }
            std::string line = output.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            print_line("\t" + line);
            begin = end + 1;
        }
    } catch (const FastbootStartError& error) {
        print_line(std::string("cannot run the fastboot tool: ") + error.what());
    }
    return status;
}

// Returns only for failures before the session starts; after that the process ends through
// end_process, with the status taken from the outcome or from the interrupt.
int KuvCli::download_process() {
    print_line(start_stamp());
    print_version();
    if (wait_for_com_) {
        print_line("wait for new serial device");
        try {
            port_ = platform_wait_for_one_device();
        } catch (const NoPortNameError&) {
            return to_exit_status(RetCode::GENERAL_ERR);  // its message has been printed
        } catch (const std::exception& error) {
            print_line(std::string("error: cannot wait for a new device: ") + error.what());
            return to_exit_status(RetCode::GENERAL_ERR);
        }
    }
    const std::string log_dir =
        std::filesystem::current_path().u8string() + platform::path_separator() + "runLogs";
    // The file name is made from the port, so this has to wait until auto scan has filled port_.
    const std::string log_path =
        log_dir + platform::path_separator() + run_log_file_name(port_, std::time(nullptr));
    print_line("selected port: " + port_);
    print_line("configuration path: " + xml_path_);
    print_line("log saved to: " + log_path);
    std::error_code error;
    // An existing folder is no error for this overload, and a real failure does not throw; the
    // step that decides whether the run can go on is opening the log below.
    std::filesystem::create_directory(std::filesystem::u8path(log_dir), error);
    try {
        start_console_log(log_path);
    } catch (const IoError& failure) {
        std::cerr << failure.what() << std::endl;
        return to_exit_status(RetCode::GENERAL_ERR);
    }
    KUV_CLOG_INFO(std::string(CliUtils::version));
    KUV_CLOG_INFO("port: " + port_ + " config path: " + xml_path_);

    engine::SessionSettings settings;
    settings.port = port_;
    settings.xml_path = xml_path_;
    settings.dl_props.load_ufs_para = load_ufs_para_;
    settings.limits = console_limits();
    settings.read_timeout = CliUtils::serial_read_timeout;
    settings.write_timeout = CliUtils::serial_write_timeout;
    settings.fastboot_tool = CliUtils::fastboot_path();
    // Declared before the session so that it is destroyed after it and can still take the
    // session's events.
    ConsoleReporter reporter;
    engine::DownloadSession session(std::move(settings), reporter);
    KUV_CLOG_INFO("start new session");
    print_line("start download session");
    print_line(CliUtils::seperator);

    // Installed before start(), so an interrupt during the session reaches the flag instead of
    // killing the process outright.
    catch_interrupts();

    // Runs on the main thread, not in the handler, because printing, logging and aborting are not
    // allowed in a signal handler. The session is aborted before the process ends, with the Ctrl+C
    // status in place of the session's own.
    const auto abort_on_interrupt = [&session] {
        print_line("");
        print_line("ctrl+c");
        KUV_CLOG_CRITICAL("abort: ctrl+c");
        session.abort(engine::OutcomeKind::stopped, "ctrl+c");
        end_process(to_exit_status(RetCode::CTRLC));
    };
    session.start();
    while (!session.finished().wait_for(kQuitPoll)) {
        if (interrupted != 0) {
            abort_on_interrupt();
        }
    }
    // Ctrl+C reaches the fastboot tool as well, which dies of it at once; the session can end on that failure
    // before the loop looks again. The interrupt still decides the result.
    if (interrupted != 0) {
        abort_on_interrupt();
    }
    // The session's threads have all ended; the process ends here without unwinding the static state.
    session.wait();
    end_process(to_exit_status(ret_code_of(session.outcome().kind)));
}

int KuvCli::report_process() {
    for (const std::filesystem::path& folder : report_dirs_) {
        print_line("records: " + folder.u8string());
    }
    ReportOptions options;
    options.folders = report_dirs_;
    options.board = report_board_;
    options.csv = report_csv_;
    try {
        const ReportResult result = run_yield_report(options);
        for (const std::string& line : result.lines) {
            print_line(line);
        }
        // Tested after the printing, so the report's lines are shown even when the missing board
        // turns the status into an error.
        if (!result.board_found) {
            return to_exit_status(RetCode::GENERAL_ERR);
        }
    } catch (const IoError& failure) {
        print_line(std::string("error: ") + failure.what());
        return to_exit_status(RetCode::GENERAL_ERR);
    }
    return to_exit_status(RetCode::OK);
}

int KuvCli::line_process() {
    print_line(start_stamp());
    print_version();
    if (!line_mode_supported()) {
        print_line("error: the line mode runs on Linux only");
        return to_exit_status(RetCode::GENERAL_ERR);
    }
    print_line("configuration path: " + xml_path_);
    print_line("results saved to: " + result_dir_.u8string());
    LineOptions options;
    options.xml_path = xml_path_;
    options.load_ufs_para = load_ufs_para_;
    options.result_dir = result_dir_;
    options.log_dir = std::filesystem::current_path() / "runLogs";
    options.max_boards = max_boards_;
    options.limits = console_limits();
    options.read_timeout = CliUtils::serial_read_timeout;
    options.write_timeout = CliUtils::serial_write_timeout;
    options.fastboot_tool = CliUtils::fastboot_path();
    // Must follow the assignment of fastboot_tool, which it takes as input along with the station
    // name.
    options.origin = engine::record_origin(station_, options.fastboot_tool);
    print_line("station: " + options.origin.station);
    print_line("log folder: " + options.log_dir.u8string());
    print_line(CliUtils::seperator);

    catch_interrupts();
    // The writer is declared outside the inner block because it serves the poller and the station
    // and is needed again for the closing line.
    LineWriter writer(ConsoleOutput::standard_print);
    NewPortPoller poller = line_port_poller(writer);
    std::size_t finished = 0;
    engine::BoardTally tally;
    std::vector<engine::WaitingRecord> unwritten;
    {
        // The block ends the station's life before anything is said about the result, so the
        // count, the tally and the unwritten records are taken out first. The options and the
        // poller are moved in and must not be used afterwards.
        LineStation station(std::move(options), std::move(poller), writer);
        station.run([] { return interrupted != 0; });
        finished = station.boards_finished();
        tally = station.tally();
        unwritten = station.take_unwritten_records();
    }
    // The last outlet of what a board did: a record the folder never took.
    for (const engine::WaitingRecord& waiting : unwritten) {
        // One JSON line for each record on the error output, which keeps them apart from the lines
        // meant for the person at the console.
        std::cerr << engine::record_json_line(waiting.record).toStdString() << '\n';
    }
    std::cerr.flush();
    writer.station_line("line mode ended: " + std::to_string(finished) + " board(s) finished, " +
                        tally_text(tally) + unwritten_records_text(unwritten.size(), result_dir_));
    // The status is the Ctrl+C one however many boards finished or failed; the closing line above
    // carries those numbers.
    end_process(to_exit_status(RetCode::CTRLC));
}

}  // namespace kuv::cli
