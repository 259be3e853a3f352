#pragma once

// The window's run log: one file under "./runLogs", written by one background writer from a queue, so that a
// log call never waits for the disk. Every thread of the window logs through kuv::logger():
//
//     KUV_LOG_INFO(device + QStringLiteral(" >>> 开始下载"));
//     try { ... } catch (...) { KUV_LOG_EXCEPTION(QStringLiteral("烧录失败")); }
//
// The macros and the member functions both record the calling file, function and line. Before the run log
// is set up (and so in every console run) records go nowhere.

#include <spdlog/common.h>

#include <QByteArray>
#include <QString>
#include <QStringBuilder>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace kuv {

// How the run log is kept. The defaults are the program's settings; tests shrink the limits and inject the
// clock and the failure report.
struct RunLogSettings {
    // Relative to the current working directory; created with any missing parents.
    std::filesystem::path folder = "runLogs";
    std::string file_name = "run_log_all.log";
    // A record that would take the file past this many bytes goes to a new file; the full one is set aside.
    std::uintmax_t rotation_bytes = 100'000'000;
    // At each rotation, set-aside files of this log whose last change is older than this are deleted.
    std::chrono::seconds retention = std::chrono::hours(24 * 7);
    // Records the queue holds before a caller has to wait for the writer. Generous: the writer must fall
    // behind by this many records (seconds of a stalled disk) before any caller waits.
    std::size_t queue_records = 16384;
    // The process name in every record; empty takes the executable's name.
    std::string process_name;
    // Time used to stamp set-aside files and to judge their age (not the records' time).
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
    // Where write, rotation and retention failures are reported; the standard error stream when empty.
    std::function<void(const std::string&)> report_failure;
};

// Where a record was made. Defaulted as a parameter, it captures the caller's file, line and function.
struct CallSite {
    spdlog::source_loc location;

    CallSite(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
             const char* function = __builtin_FUNCTION())
        : location{file, line, function} {}
    CallSite(const spdlog::source_loc& where) : location(where) {}
};

// A message text as the log receives it: UTF-8 bytes. Built implicitly from std::string, C strings and Qt
// strings (Chinese texts end up as UTF-8 in the file). Lives only for the duration of one call.
class LogText {
  public:
    LogText(const char* text) : view_(text != nullptr ? text : "") {}
    LogText(std::string_view text) : view_(text) {}
    LogText(const std::string& text) : view_(text) {}
    LogText(const QString& text) : utf8_(text.toUtf8()), view_(utf8_.constData(), size_of(utf8_)) {}
    template <typename A, typename B>
    LogText(const QStringBuilder<A, B>& text) : LogText(QString(text)) {}

    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;

    std::string_view view() const { return view_; }

  private:
    static std::size_t size_of(const QByteArray& bytes) { return static_cast<std::size_t>(bytes.size()); }

    QByteArray utf8_;
    std::string_view view_;
};

namespace detail {
class RunLogBackend;
}

// The run log as its users see it. Closed, it drops every record; open, it queues records for its writer.
// Every member may be called from any thread and none throws.
class Logger {
  public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Creates the folder and opens the file (appending); replaces an open log. Throws IoError with the file
    // system's message when the folder or the file cannot be created.
    void open(RunLogSettings settings);
    // Writes every queued record, stops the writer and drops later records. Waits at most a few seconds for
    // a stalled disk; records still queued then are abandoned.
    void close() noexcept;
    // Returns once every record made before the call is in the file; false if the writer did not get there
    // within the wait limit or the log is closed.
    bool flush() noexcept;

    void debug(const LogText& text, const CallSite& where = {}) noexcept;
    void info(const LogText& text, const CallSite& where = {}) noexcept;
    void warning(const LogText& text, const CallSite& where = {}) noexcept;
    void error(const LogText& text, const CallSite& where = {}) noexcept;
    // An ERROR record: the text, then on the following lines the failure being handled (type and message,
    // and its nested causes). Call it inside a catch block.
    void exception(const LogText& text, const CallSite& where = {}) noexcept;

    // The form SPDLOG_LOGGER_CALL uses, and the macros below.
    void log(const spdlog::source_loc& where, spdlog::level::level_enum level, const LogText& text) noexcept;

  private:
    std::shared_ptr<detail::RunLogBackend> backend_;  // read and swapped with std::atomic_load/store
};

// The process's run log.
Logger& logger();

// Opens the process's run log with the program's settings ("./runLogs/run_log_all.log"), names the calling
// thread "MainThread" and silences the logging library's default console output. On failure it writes the
// file system's message to `errors` and returns false; the window front end then ends with status 1.
bool setup_run_log(std::ostream& errors);
// Drains the process's run log; called before the process ends.
void shutdown_run_log() noexcept;

// Also tells `listener` (besides the settings' report, or the standard error stream) of the process's run-log
// failures and recoveries, from the log's writer thread; an empty function stops it. The window shows them.
void set_run_log_failure_listener(std::function<void(const std::string&)> listener);

// Names the calling thread in the records it makes. Unnamed threads appear as "Thread-" and their id.
void set_current_thread_name(const LogText& name);

}  // namespace kuv

// The call-site form of SPDLOG_LOGGER_CALL, bound to the process's run log.
#define KUV_LOG_HERE                        \
    ::spdlog::source_loc {                  \
        __FILE__, __LINE__, SPDLOG_FUNCTION \
    }
#define KUV_LOG_CALL(level, text) ::kuv::logger().log(KUV_LOG_HERE, level, text)
#define KUV_LOG_DEBUG(text) KUV_LOG_CALL(::spdlog::level::debug, text)
#define KUV_LOG_INFO(text) KUV_LOG_CALL(::spdlog::level::info, text)
#define KUV_LOG_WARNING(text) KUV_LOG_CALL(::spdlog::level::warn, text)
#define KUV_LOG_ERROR(text) KUV_LOG_CALL(::spdlog::level::err, text)
#define KUV_LOG_EXCEPTION(text) ::kuv::logger().exception(text, KUV_LOG_HERE)
