/*
 * Runs download sessions side by side, one for each port that the poller reports as new. The loop
 * in run() moves a port from the poller into the waiting queue, from there into a running session,
 * and closes the board once its session has finished. A session's events pass through
 * BoardReporter to the board's log and its tracker, and the lines of all boards meet in
 * LineWriter, whose mutex keeps them whole. The queue and the list of running boards have no lock
 * and belong to the thread in run(); other threads read the atomic counters and the tally behind
 * its mutex.
 */
#include "cli/line_station.h"

#include <QDateTime>

#include <algorithm>
#include <thread>

#include "cli/cli_utils.h"
#include "cli/console_reporter.h"
#include "core/console_log.h"
#include "core/errors.h"

namespace kuv::cli {
namespace {

constexpr std::size_t kPortColumn = 14;

std::string clock_text() {
    return QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString();
}

// The text is passed as an argument of "{}" and not as the format itself, so braces in a path or a
// device message are printed as they are. The caller names the function that the log entry shows.
void log_as(spdlog::logger& log, spdlog::level::level_enum level, std::string_view text,
            const char* function) {
    log.log(spdlog::source_loc{__FILE__, __LINE__, function}, level, "{}", text);
}

// One board's events go to its console words (its own log) and to its tracker (the line's output and the
// record).
class BoardReporter : public engine::Reporter {
  public:
    // The tracker is held by reference; Board declares it ahead of the reporter, so it is
    // destroyed after it.
    BoardReporter(ConsoleOutput output, BoardTracker& tracker)
        : console_(std::move(output)), tracker_(tracker) {}

    void report(const engine::Event& event) override {
        console_.report(event);
        tracker_.track(event);
    }

  private:
    ConsoleReporter console_;
    BoardTracker& tracker_;
};

// "record <path>", or why it is not written and how many records wait for the folder.
std::string record_text(const engine::RecordWrite& write, std::size_t waiting) {
    if (write.written()) {
        return "record " + write.path.u8string();
    }
    return "record not written: " + write.failure + " (kept; " + std::to_string(waiting) +
           " record(s) wait for the folder)";
}

}  // namespace

std::string unwritten_records_text(std::size_t count, const std::filesystem::path& folder) {
    if (count == 0) {
        return {};
    }
    return "; " + std::to_string(count) + " record(s) could not be written to " + folder.u8string() +
           ": on standard error as JSON lines";
}

std::string tally_text(const engine::BoardTally& tally) {
    std::string text = std::to_string(tally.done()) + " done, " + std::to_string(tally.failed()) + " failed";
    std::string by_status;
    for (const auto& [status, count] : tally.failed_by_status()) {
        by_status += (by_status.empty() ? "" : ", ") + std::string("status ") + std::to_string(status) +
                     ": " + std::to_string(count);
    }
    // The bracketed part appears only when something failed: five good boards give "5 done, 0
    // failed".
    return by_status.empty() ? text : text + " (" + by_status + ")";
}

LineWriter::LineWriter(Sink sink) : sink_(std::move(sink)) {}

void LineWriter::board_line(const std::string& port, const std::string& text) {
    std::string line = port;
    // A port of 12 characters gets two blanks to fill the column of 14; one of 14 or more still
    // gets one blank, so the port and the time never run together.
    line.append(line.size() < kPortColumn ? kPortColumn - line.size() : 1, ' ');
    write(line + clock_text() + "  " + text);
}

void LineWriter::station_line(const std::string& text) {
    write(std::string(kPortColumn, ' ') + clock_text() + "  " + text);
}

void LineWriter::write(const std::string& line) {
    // The sink runs while the lock is held, so it must not write through the same LineWriter: the
    // mutex is not recursive.
    const std::lock_guard<std::mutex> guard(mutex_);
    sink_(line);
}

// Members in the order they are built: the session, last, is ended and destroyed first.
struct LineStation::Board {
    std::string port;
    std::filesystem::path log_path;
    std::shared_ptr<spdlog::logger> log;
    std::unique_ptr<BoardTracker> tracker;
    std::unique_ptr<BoardReporter> reporter;
    // Steady clock, so that a change of the system time during a download does not distort the
    // elapsed seconds.
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<engine::DownloadSession> session;
};

LineStation::LineStation(LineOptions options, NewPortPoller poller, LineWriter& writer)
    : options_(std::move(options)),
      poller_(std::move(poller)),
      writer_(writer),
      records_(options_.result_dir) {
    // With a limit of zero the start loop would never take a board out of the queue, so zero
    // becomes one.
    options_.max_boards = std::max<std::size_t>(options_.max_boards, 1);
}

LineStation::~LineStation() {
    // After a normal run() both lists are already empty and this does nothing; it matters when an
    // exception left run() with sessions still going.
    abort_all();
}

void LineStation::run(const std::function<bool()>& stop) {
    // Refers to the caller's `stop`, so it is good only for the duration of this call.
    const StopRequested stop_requested = [&stop] { return stop(); };
    try {
        const auto present = poller_.baseline(stop_requested);
        writer_.station_line(
            "line mode: " + std::to_string(present.size()) +
            " force-load port(s) already present are left alone; waiting for boards (at most " +
            std::to_string(options_.max_boards) + " at once)");
        while (!stop()) {
            // Finished boards are closed before waiting ones are started, so a slot that becomes
            // free is filled in the same pass and not one poll interval later.
            take_new_ports(stop_requested);
            end_finished_boards();
            start_waiting_boards();
            std::this_thread::sleep_for(options_.poll_interval);
        }
    } catch (const WaitStopped&) {
        // Stopped while the bus kept failing.
    }
    // Reached both when stop() answers true and when WaitStopped breaks off a poll, so the
    // sessions are ended the same way in either case.
    writer_.station_line("ctrl+c");
    abort_all();
}

void LineStation::take_new_ports(const StopRequested& stop) {
    for (const std::string& port : poller_.poll(stop)) {
        // A board unplugged and plugged again while it waits keeps its one place in the queue.
        if (std::find(waiting_.begin(), waiting_.end(), port) != waiting_.end()) {
            continue;
        }
        // A port whose session still runs takes its next board once that session has ended.
        const bool wait = running_.size() + waiting_.size() >= options_.max_boards || has_session(port);
        // `wait` was worked out before the port joins the queue, so the port does not count
        // itself. With a limit of 8, 7 running and none waiting gives "plugged"; 7 running and 1
        // waiting gives the waiting text. It chooses the words only: start_waiting_boards()
        // decides what starts.
        waiting_.push_back(port);
        writer_.board_line(port, wait ? "plugged; waiting for a free session" : "plugged");
    }
}

bool LineStation::has_session(const std::string& port) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&port](const std::unique_ptr<Board>& board) { return board->port == port; });
}

void LineStation::start_waiting_boards() {
    // The size of running_ is read again on each pass, so a board that could not be started leaves
    // its slot to the next port. A port whose session still runs is stepped over and keeps its
    // place, and later ports may start ahead of it.
    for (auto it = waiting_.begin(); it != waiting_.end() && running_.size() < options_.max_boards;) {
        if (has_session(*it)) {
            ++it;
            continue;
        }
        // Copied because erase() destroys the string in the queue.
        const std::string port = *it;
        it = waiting_.erase(it);
        start_board(port);
    }
    running_count_ = running_.size();
}

// Builds a board from the log upwards: the tracker, the reporter that needs both, then the session
// that reports to it. If the log cannot be opened the port is dropped with a "not started" line
// and is not queued again.
void LineStation::start_board(const std::string& port) {
    auto board = std::make_unique<Board>();
    board->port = port;
    board->log_path = options_.log_dir / std::filesystem::u8path(run_log_file_name(port, std::time(nullptr)));
    try {
        // The error code overload keeps create_directories() from throwing a filesystem error,
        // which the handler below does not catch; whether the log opens then decides.
        std::error_code ignored;
        std::filesystem::create_directories(options_.log_dir, ignored);
        board->log = open_console_log_file(board->log_path.u8string(), [this, port](const std::string& text) {
            writer_.board_line(port, text);
        });
    } catch (const IoError& failure) {
        writer_.board_line(port, std::string("not started: ") + failure.what());
        return;
    }
    // The callback copies the port because the tracker outlives this call.
    board->tracker = std::make_unique<BoardTracker>(
        port, [this, port](const std::string& text) { writer_.board_line(port, text); });

    ConsoleOutput output;
    output.print = [](std::string_view) {};  // the line has its own words; the log keeps the console's
    output.log = board->log;
    output.progress_line = false;
    board->reporter = std::make_unique<BoardReporter>(std::move(output), *board->tracker);

    log_as(*board->log, spdlog::level::info, CliUtils::version, "download_process");
    log_as(*board->log, spdlog::level::info, "port: " + port + " config path: " + options_.xml_path,
           "download_process");

    engine::SessionSettings settings;
    settings.port = port;
    settings.xml_path = options_.xml_path;
    settings.dl_props.load_ufs_para = options_.load_ufs_para;
    settings.limits = options_.limits;
    settings.read_timeout = options_.read_timeout;
    settings.write_timeout = options_.write_timeout;
    settings.fastboot_tool = options_.fastboot_tool;
    settings.capture_fastboot_output = true;
    settings.scanner_poll = options_.scanner_poll;
    // The console callbacks share ownership of the log, so it stays alive for as long as the
    // session settings hold them.
    const std::shared_ptr<spdlog::logger> log = board->log;
    settings.console.print = [](std::string_view) {};
    settings.console.print_error = [log](std::string_view line) {
        log_as(*log, spdlog::level::err, line, "scan");
    };
    settings.console.log_info = [log](std::string_view line, const char* function) {
        log_as(*log, spdlog::level::info, line, function);
    };

    log_as(*board->log, spdlog::level::info, "start new session", "download_process");
    writer_.board_line(port, "start  log " + board->log_path.u8string());
    board->started = std::chrono::steady_clock::now();
    board->session = std::make_unique<engine::DownloadSession>(std::move(settings), *board->reporter);
    board->session->start();
    // The board enters the list and the tally only after start() has returned; if start() throws,
    // the board is destroyed here and counted nowhere.
    running_.push_back(std::move(board));
    const std::lock_guard<std::mutex> guard(tally_mutex_);
    tally_.started();
}

void LineStation::end_finished_boards() {
    for (auto it = running_.begin(); it != running_.end();) {
        // Only a session that reports itself finished is closed here, so the wait() in end_board()
        // does not hold up the loop for the other boards.
        if ((*it)->session->finished().is_set()) {
            end_board(**it, false);
            it = running_.erase(it);
            // end_board() has already raised finished_count_, so for a moment another thread can
            // see this board in both counters.
            running_count_ = running_.size();
        } else {
            ++it;
        }
    }
}

// Turns a session into its result line, its record and its place in the tally. The caller removes
// the board from the list afterwards.
void LineStation::end_board(Board& board, bool interrupted) {
    board.session->wait();
    engine::Outcome outcome = board.session->outcome();
    if (interrupted && outcome.kind == engine::OutcomeKind::fastboot_failure) {
        // Ctrl+C at a terminal reaches the fastboot tool too, which dies of it at once: the interrupt
        // decides.
        outcome = engine::Outcome{engine::OutcomeKind::stopped, "ctrl+c"};
    }
    // The outcome has been copied by now. Destroying the session before the tracker finishes means
    // it can report no further event into a completed record.
    board.session.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - board.started).count();
    engine::BoardRecord record = board.tracker->finish(outcome, seconds);
    record.log_path = board.log_path.u8string();
    const int status = engine::record_status(outcome.kind);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f s", seconds);
    std::string line = "result  status " + std::to_string(status) + " " + engine::status_meaning(status) +
                       "  time " + elapsed;
    if (!outcome.context.empty()) {
        line += "  (" + outcome.context + ")";
    }
    // Keeping this record can also bring out earlier ones that were waiting for the folder; those
    // come back in `late` and are announced under their own ports.
    const engine::KeptRecords kept = records_.keep(record);
    line += "  " + record_text(kept.record, kept.waiting);
    writer_.board_line(board.port, line);
    log_as(*board.log, kept.record.written() ? spdlog::level::info : spdlog::level::err,
           record_text(kept.record, kept.waiting), "download_process");
    say_written_late(kept.late);
    board.log->flush();
    {
        const std::lock_guard<std::mutex> guard(tally_mutex_);
        tally_.ended(outcome);
    }
    // Raised after the tally is updated, so a thread that sees the new count also finds the
    // outcome in tally().
    ++finished_count_;
}

void LineStation::say_written_late(const std::vector<engine::RecordWrite>& late) {
    for (const engine::RecordWrite& write : late) {
        writer_.board_line(write.port, "record " + write.path.u8string() + "  (written late)");
    }
}

std::vector<engine::WaitingRecord> LineStation::take_unwritten_records() {
    // One more attempt comes first, so that what is handed over is only what the folder refused
    // again.
    say_written_late(records_.retry());
    return records_.take_waiting();
}

engine::BoardTally LineStation::tally() const {
    const std::lock_guard<std::mutex> guard(tally_mutex_);
    return tally_;
}

// Ends every running session as the console's Ctrl+C does, then waits for each and writes its record.
void LineStation::abort_all() {
    // Two passes: every session is told to stop before any is waited for, so they wind down
    // together and the total wait is not the sum of them all.
    for (const auto& board : running_) {
        if (!board->session->finished().is_set()) {
            log_as(*board->log, spdlog::level::critical, "abort: ctrl+c", "download_process");
            board->session->abort(engine::OutcomeKind::stopped, "ctrl+c");
        }
    }
    for (const auto& board : running_) {
        end_board(*board, true);
    }
    running_.clear();
    running_count_ = 0;
    // These ports never had a session, so they get a line but no record and no place in the tally.
    for (const std::string& port : waiting_) {
        writer_.board_line(port, "not started");
    }
    waiting_.clear();
}

}  // namespace kuv::cli
