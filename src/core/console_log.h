#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kuv {

// The console's per-run log. Until a download starts it (start_console_log), records go nowhere, so the
// device and plan code can log unconditionally. Once started, every record of every thread is appended to the
// file and flushed line by line, never echoed to the console, in the form
//   2024-05-01 12:34:56,789 - root - INFO -  function - message
spdlog::logger& console_log();

// Where a log file's write failures are said (once, and again when it is written again).
using LogFailureReport = std::function<void(const std::string& text)>;

// Opens (appends to) the file and routes the console log there; a record the disk does not take waits in
// memory, and its failure is said on standard output. Throws kuv::IoError when it cannot be opened.
void start_console_log(const std::string& path);

// A log of its own in the console log's form, appending to `path` and flushed line by line: one board's log
// when several boards are downloaded at once. Its write failures go to `report`. Throws kuv::IoError when
// the file cannot be opened.
std::shared_ptr<spdlog::logger> open_console_log_file(const std::string& path, LogFailureReport report);

// Flushes the file; safe to call whether or not the log was started.
void flush_console_log();

// Full upper-case level names of both logs (spdlog's own are abbreviated or lower case): DEBUG (trace too),
// INFO, WARNING, ERROR, CRITICAL.
std::string_view upper_level_name(spdlog::level::level_enum level);

// Writes one line to standard output and flushes it: console messages appear at once, in order with the
// output of child processes that share the terminal. After print_without_waiting, hands it to the writer.
void print_line(std::string_view line);
// The same on the error stream, after what standard output holds.
void print_error_line(std::string_view line);

// Lines for the console handed to one writer thread, so that no caller waits for the console: a console
// window in which a selection is being made (its menu's Mark, or a click where QuickEdit is on) or output is
// paused (the Pause key) holds every write until the user ends it, and then holds only the writer. At most
// `capacity` lines wait (at least one); the ones beyond are left out, and the writer says how many where they
// would have come.
class QueuedConsoleLines {
  public:
    using Sink = std::function<void(std::FILE* stream, std::string_view line)>;

    QueuedConsoleLines(Sink sink, std::size_t capacity);
    // Stops the writer after the lines that wait, and joins it.
    ~QueuedConsoleLines();
    QueuedConsoleLines(const QueuedConsoleLines&) = delete;
    QueuedConsoleLines& operator=(const QueuedConsoleLines&) = delete;

    // Never waits for the sink.
    void post(std::FILE* stream, std::string_view line);
    // Waits at most `timeout` until every line posted before has been written; whether they were.
    bool drain(std::chrono::milliseconds timeout);

  private:
    void write_lines();

    Sink sink_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    struct Waiting {
        std::FILE* stream;
        std::string text;
        std::size_t left_out_after = 0;  // lines dropped after this one
    };
    std::deque<Waiting> lines_;  // guarded by mutex_
    bool writing_ = false;       // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    std::thread writer_;
};

// From now on print_line and print_error_line hand their lines to a writer thread: the window front end,
// none of whose threads may wait for the console beside the window. end_process gives it half a second to
// write what waits.
void print_without_waiting();

}  // namespace kuv

// The message is always passed as an argument, never as a format string: device answers and paths may hold
// braces.
#define KUV_CLOG(level, text) SPDLOG_LOGGER_CALL(&::kuv::console_log(), level, "{}", text)
#define KUV_CLOG_DEBUG(text) KUV_CLOG(spdlog::level::debug, text)
#define KUV_CLOG_INFO(text) KUV_CLOG(spdlog::level::info, text)
#define KUV_CLOG_WARNING(text) KUV_CLOG(spdlog::level::warn, text)
#define KUV_CLOG_ERROR(text) KUV_CLOG(spdlog::level::err, text)
#define KUV_CLOG_CRITICAL(text) KUV_CLOG(spdlog::level::critical, text)
// A record written on behalf of `function` (a string literal), for code that logs what another part reports.
#define KUV_CLOG_AS(level, text, function) \
    ::kuv::console_log().log(spdlog::source_loc{__FILE__, __LINE__, function}, level, "{}", text)

// A line printed on standard output and recorded in the log at `level`, as the caller's record.
#define KUV_SAY_AT(level, text)               \
    do {                                      \
        const std::string kuv_line_ = (text); \
        ::kuv::print_line(kuv_line_);         \
        KUV_CLOG(level, kuv_line_);           \
    } while (false)
#define KUV_SAY_WARNING(text) KUV_SAY_AT(spdlog::level::warn, text)

// A line printed on standard output and recorded in the log at info level, as the caller's record.
#define KUV_SAY(text) KUV_SAY_AT(spdlog::level::info, text)

namespace kuv {

// Ends the process at once with `status`: flushes the logs and the standard streams, sets the console back
// as the user had it, then ends without running static destructors or any library's clean-up, so detached
// workers (a parked session, a watchdog, a scanner) are never torn down under their feet.
[[noreturn]] void end_process(int status);

}  // namespace kuv
