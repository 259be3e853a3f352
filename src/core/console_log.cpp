#include "core/console_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/errors.h"
#include "core/function_name.h"
#include "core/loggers.h"
#include "core/platform.h"
#include "core/run_log_file.h"

namespace kuv {
namespace {

// Full upper-case level names; spdlog's own are abbreviated or lower case.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = upper_level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

// The bare name of the function that made the record (spdlog's %! is the compiler's __FUNCTION__, which
// carries namespaces and classes on MSVC).
class FunctionFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = bare_function_name(msg.source.funcname);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<FunctionFlag>(); }
};

std::unique_ptr<spdlog::formatter> console_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<UpperLevelFlag>('*');
    formatter->add_flag<FunctionFlag>('&');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %*  - %& - %v");
    return formatter;
}

// Not registered with spdlog's registry: the name "root" stays ours and nothing global tears it down.
spdlog::logger& instance() {
    static spdlog::logger logger("root", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}

std::mutex& stdout_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Appends to the file through RunLogFile, without rotation: opened by its path as the file system spells it
// (spdlog's own file sink opens a narrow name, which Windows reads in the process's code page), every record
// checked; a record the disk does not take waits in memory, and the failure is said once and again when the
// file is written again, while the download goes on.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    AppendFileSink(const std::string& utf8_path, std::function<void(const std::string&)> report_failure)
        : file_(open(utf8_path, std::move(report_failure))) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        formatted_.clear();
        formatter_->format(msg, formatted_);
        file_.write(std::string_view(formatted_.data(), formatted_.size()));
    }
    void flush_() override {}  // every record goes out unbuffered

  private:
    static RunLogFile open(const std::string& utf8_path, std::function<void(const std::string&)> report) {
        const std::filesystem::path path = std::filesystem::u8path(utf8_path);
        try {
            return RunLogFile(
                path.parent_path(), path.filename().u8string(),
                RunLogFilePolicy{std::numeric_limits<std::uintmax_t>::max(), std::chrono::seconds(0),
                                 std::chrono::system_clock::now, std::move(report)});
        } catch (const IoError& failure) {
            throw IoError("cannot open log file " + utf8_path + " (" + failure.what() + ")");
        }
    }

    RunLogFile file_;
    spdlog::memory_buf_t formatted_;
};

std::shared_ptr<spdlog::sinks::sink> console_log_file_sink(const std::string& path, LogFailureReport report) {
    auto sink = std::make_shared<AppendFileSink>(path, std::move(report));
    sink->set_formatter(console_formatter());
    return sink;
}

void route_to_file(spdlog::logger& logger, const std::string& path, LogFailureReport report) {
    logger.sinks() = {console_log_file_sink(path, std::move(report))};
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::string_view upper_level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        case spdlog::level::off:
        case spdlog::level::n_levels:
            break;
    }
    return "NOTSET";
}

spdlog::logger& console_log() {
    return instance();
}

void start_console_log(const std::string& path) {
    // Said on the console only: the log is what failed.
    route_to_file(instance(), path, [](const std::string& text) { print_line("warning: " + text); });
}

std::shared_ptr<spdlog::logger> open_console_log_file(const std::string& path, LogFailureReport report) {
    auto logger = std::make_shared<spdlog::logger>("root", std::make_shared<spdlog::sinks::null_sink_mt>());
    route_to_file(*logger, path, std::move(report));
    return logger;
}

void flush_console_log() {
    instance().flush();
}

namespace {

constexpr std::size_t kWaitingLinesLimit = 1000;
constexpr std::chrono::milliseconds kLastLinesWait{500};

void write_line_now(std::FILE* stream, std::string_view line) {
    const std::lock_guard<std::mutex> guard(stdout_mutex());
    if (stream == stderr) {
        std::fflush(stdout);  // an error appears after the lines printed before it
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Set once, before the threads that print start.
std::atomic<QueuedConsoleLines*> queued_lines{nullptr};

void print_to(std::FILE* stream, std::string_view line) {
    if (QueuedConsoleLines* queue = queued_lines.load(std::memory_order_acquire)) {
        queue->post(stream, line);
    } else {
        write_line_now(stream, line);
    }
}

}  // namespace

QueuedConsoleLines::QueuedConsoleLines(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      writer_([this] { write_lines(); }) {}

QueuedConsoleLines::~QueuedConsoleLines() {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void QueuedConsoleLines::post(std::FILE* stream, std::string_view line) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (lines_.size() >= capacity_) {
            ++lines_.back().left_out_after;
            return;
        }
        lines_.push_back({stream, std::string(line)});
    }
    changed_.notify_all();
}

bool QueuedConsoleLines::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return lines_.empty() && !writing_; });
}

void QueuedConsoleLines::write_lines() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty()) {
            return;  // stopping, nothing left
        }
        const Waiting next = std::move(lines_.front());
        lines_.pop_front();
        writing_ = true;
        lock.unlock();
        sink_(next.stream, next.text);
        if (next.left_out_after != 0) {
            sink_(next.stream, "(" + std::to_string(next.left_out_after) +
                                   " lines left out: the console did not take them)");
        }
        lock.lock();
        writing_ = false;
        changed_.notify_all();
    }
}

void print_line(std::string_view line) {
    print_to(stdout, line);
}

void print_error_line(std::string_view line) {
    print_to(stderr, line);
}

void print_without_waiting() {
    stdout_mutex();  // made first, so that it outlives the writer at a normal exit
    // A normal exit stops and joins the writer; the window's process ends by end_process, without it.
    static QueuedConsoleLines queue(write_line_now, kWaitingLinesLimit);
    queued_lines.store(&queue, std::memory_order_release);
}

void end_process(int status) {
    if (QueuedConsoleLines* queue = queued_lines.load(std::memory_order_acquire)) {
        queue->drain(kLastLinesWait);
    }
    shutdown_run_log();
    flush_console_log();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    platform::restore_console();
    platform::terminate_process(status);
}

}  // namespace kuv
