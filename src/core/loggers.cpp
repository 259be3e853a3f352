#include "core/loggers.h"

#include "core/console_log.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/os.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "core/function_name.h"
#include "core/platform.h"
#include "core/run_log_file.h"
#include "core/type_names.h"

namespace kuv {
namespace {

// How long a flush or the final drain waits for a stalled disk before giving up.
constexpr std::chrono::seconds kWriterWaitLimit{10};

void report_to_stderr(const std::string& text) {
    std::cerr << text << std::endl;
}

// The listener of set_run_log_failure_listener; set, cleared and called under its lock, so that it is never
// called once it was cleared. Never destroyed: the writer may report while the process ends.
struct FailureListener {
    std::mutex mutex;
    std::function<void(const std::string&)> listener;
};

FailureListener& failure_listener() {
    static FailureListener& listener = *new FailureListener;
    return listener;
}

void tell_failure_listener(const std::string& text) {
    FailureListener& listener = failure_listener();
    const std::lock_guard<std::mutex> lock(listener.mutex);
    if (listener.listener) {
        listener.listener(text);
    }
}

// Names of threads by the id the logging library records with each message. Formatting happens on the
// writer thread, so the name cannot be asked of the current thread there. A name outlives its thread: a
// record may still be queued when the thread ends.
class ThreadNames {
  public:
    void set(std::size_t thread_id, std::string name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        names_[thread_id] = std::move(name);
    }

    std::string get(std::size_t thread_id) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = names_.find(thread_id);
        return found != names_.end() ? found->second : "Thread-" + std::to_string(thread_id);
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::size_t, std::string> names_;
};

// Never destroyed: threads may still log while the process ends.
ThreadNames& thread_names() {
    static ThreadNames& names = *new ThreadNames;
    return names;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// The source file's name without folder and extension.
std::string_view module_of(const char* file) {
    if (file == nullptr) {
        return {};
    }
    std::string_view name(file);
    const auto folder_end = name.find_last_of("/\\");
    if (folder_end != std::string_view::npos) {
        name.remove_prefix(folder_end + 1);
    }
    const auto extension = name.rfind('.');
    return extension == std::string_view::npos ? name : name.substr(0, extension);
}

// "{time} - | {process} | {thread} | {module}.{function}: {line} | {level} | - {message}", one line per
// record (more if the message has line breaks), local time.
class RecordFormatter final : public spdlog::formatter {
  public:
    explicit RecordFormatter(std::string process_name) : process_name_(std::move(process_name)) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        append(dest, local_time(msg.time));
        append(dest, " - | ");
        append(dest, process_name_);
        append(dest, " | ");
        append(dest, thread_names().get(msg.thread_id));
        append(dest, " | ");
        append(dest, module_of(msg.source.filename));
        append(dest, ".");
        append(dest, bare_function_name(msg.source.funcname));
        append(dest, ": ");
        append(dest, std::to_string(msg.source.line));
        append(dest, " | ");
        append(dest, upper_level_name(msg.level));
        append(dest, " | - ");
        append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
        append(dest, "\n");
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<RecordFormatter>(process_name_);
    }

  private:
    const std::string& local_time(spdlog::log_clock::time_point time) {
        const std::time_t second = spdlog::log_clock::to_time_t(time);
        if (second != formatted_second_) {
            const std::tm local = spdlog::details::os::localtime(second);
            char text[32] = {};
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
            formatted_time_ = text;
            formatted_second_ = second;
        }
        return formatted_time_;
    }

    std::string process_name_;
    std::time_t formatted_second_ = -1;
    std::string formatted_time_;
};

// Formats each record and hands it to the file; counts completed flushes so that callers can wait for theirs.
class RunLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RunLogSink(const RunLogSettings& settings, RunLogFilePolicy policy, std::string process_name)
        : base_sink(std::make_unique<RecordFormatter>(std::move(process_name))),
          file_(settings.folder, settings.file_name, std::move(policy)) {}

    bool wait_for_flush(std::uint64_t ticket, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(flush_mutex_);
        return flushed_.wait_for(lock, limit, [&] { return flushes_done_ >= ticket; });
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        record_.clear();
        formatter_->format(msg, record_);
        file_.write(std::string_view(record_.data(), record_.size()));
    }

    void flush_() override {
        {
            const std::lock_guard<std::mutex> lock(flush_mutex_);
            ++flushes_done_;
        }
        flushed_.notify_all();
    }

  private:
    RunLogFile file_;
    spdlog::memory_buf_t record_;
    std::mutex flush_mutex_;
    std::condition_variable flushed_;
    std::uint64_t flushes_done_ = 0;
};

std::string readable_type_name(const char* mangled) {
    std::string name = demangled_type_name(mangled);
    // std::throw_with_nested wraps the thrown type; the wrapper says nothing to a reader.
    constexpr std::string_view kNestedWrapper = "std::_Nested_exception<";
    if (name.compare(0, kNestedWrapper.size(), kNestedWrapper) == 0 && name.back() == '>') {
        name = name.substr(kNestedWrapper.size(), name.size() - kNestedWrapper.size() - 1);
    }
    return name;
}

// One line per failure: the handled one first, then what it was raised from.
void describe_failure(const std::exception_ptr& failure, std::string& description) {
    const bool cause = !description.empty();
    description += cause ? "\ncaused by " : "\n";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& handled) {
        description += readable_type_name(typeid(handled).name());
        description += ": ";
        description += handled.what();
        try {
            std::rethrow_if_nested(handled);
        } catch (...) {
            describe_failure(std::current_exception(), description);
        }
    } catch (...) {
        const std::type_info* type = current_failure_type();
        description += type != nullptr ? readable_type_name(type->name()) : std::string("unknown failure");
    }
}

std::string describe_current_failure() {
    const std::exception_ptr failure = std::current_exception();
    if (!failure) {
        return "\n(no failure is being handled)";
    }
    std::string description;
    describe_failure(failure, description);
    return description;
}

}  // namespace

namespace detail {

// One open run log: the file, the queue and its single writer thread.
class RunLogBackend {
  public:
    explicit RunLogBackend(RunLogSettings settings)
        : report_([report = settings.report_failure ? std::move(settings.report_failure)
                                                    : std::function<void(const std::string&)>(
                                                          report_to_stderr)](const std::string& text) {
              report(text);
              tell_failure_listener(text);
          }) {
        std::string process_name = settings.process_name;
        if (process_name.empty()) {
            process_name = platform::executable_name();
        }
        RunLogFilePolicy policy{settings.rotation_bytes, settings.retention, std::move(settings.clock),
                                report_};
        sink_ = std::make_shared<RunLogSink>(settings, std::move(policy), std::move(process_name));
        pool_ = std::make_shared<spdlog::details::thread_pool>(
            std::max<std::size_t>(settings.queue_records, 1), 1,
            [] { set_current_thread_name("RunLogWriter"); });
        // A full queue makes the caller wait rather than lose records; the queue is large enough that this
        // happens only when the disk stalls for seconds.
        logger_ = std::make_shared<spdlog::async_logger>("run_log", sink_, pool_,
                                                         spdlog::async_overflow_policy::block);
        logger_->set_level(spdlog::level::debug);
        logger_->set_error_handler(
            [report = report_](const std::string& text) { report("run log: " + text); });
    }

    ~RunLogBackend() {
        if (flush()) {
            pool_.reset();  // joins the writer after the queue is empty
            return;
        }
        report_("run log: the writer did not finish within " + std::to_string(kWriterWaitLimit.count()) +
                " s; records still queued are abandoned");
        // Joining a writer stuck on the disk would hang the caller: leave it to the end of the process.
        static_cast<void>(new std::shared_ptr<spdlog::details::thread_pool>(std::move(pool_)));
    }

    RunLogBackend(const RunLogBackend&) = delete;
    RunLogBackend& operator=(const RunLogBackend&) = delete;

    void log(const spdlog::source_loc& where, spdlog::level::level_enum level, std::string_view text) {
        logger_->log(where, level, spdlog::string_view_t(text.data(), text.size()));
    }

    bool flush() noexcept {
        try {
            std::uint64_t ticket = 0;
            {
                // Tickets in the order the flush requests enter the queue: the writer completes them in it.
                const std::lock_guard<std::mutex> lock(flush_mutex_);
                ticket = ++flushes_posted_;
                logger_->flush();
            }
            return sink_->wait_for_flush(ticket, kWriterWaitLimit);
        } catch (const std::exception& failure) {
            report_(std::string("run log: flush failed: ") + failure.what());
            return false;
        }
    }

  private:
    std::function<void(const std::string&)> report_;
    std::shared_ptr<RunLogSink> sink_;
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::async_logger> logger_;
    std::mutex flush_mutex_;
    std::uint64_t flushes_posted_ = 0;
};

}  // namespace detail

Logger::~Logger() {
    close();
}

void Logger::open(RunLogSettings settings) {
    auto opened = std::make_shared<detail::RunLogBackend>(std::move(settings));
    const auto replaced = std::atomic_exchange(&backend_, std::move(opened));
    if (replaced) {
        replaced->flush();
    }
}

void Logger::close() noexcept {
    const auto closed = std::atomic_exchange(&backend_, std::shared_ptr<detail::RunLogBackend>());
    if (closed) {
        // A thread in the middle of a call may hold the log a moment longer; its records still get written.
        closed->flush();
    }
}

bool Logger::flush() noexcept {
    const auto backend = std::atomic_load(&backend_);
    return backend && backend->flush();
}

void Logger::debug(const LogText& text, const CallSite& where) noexcept {
    log(where.location, spdlog::level::debug, text);
}

void Logger::info(const LogText& text, const CallSite& where) noexcept {
    log(where.location, spdlog::level::info, text);
}

void Logger::warning(const LogText& text, const CallSite& where) noexcept {
    log(where.location, spdlog::level::warn, text);
}

void Logger::error(const LogText& text, const CallSite& where) noexcept {
    log(where.location, spdlog::level::err, text);
}

void Logger::exception(const LogText& text, const CallSite& where) noexcept {
    if (!std::atomic_load(&backend_)) {
        return;
    }
    try {
        log(where.location, spdlog::level::err, std::string(text.view()) + describe_current_failure());
    } catch (...) {
        // Out of memory while describing the failure: nothing sensible is left to log.
    }
}

void Logger::log(const spdlog::source_loc& where, spdlog::level::level_enum level,
                 const LogText& text) noexcept {
    const auto backend = std::atomic_load(&backend_);
    if (!backend) {
        return;
    }
    try {
        backend->log(where, level, text.view());
    } catch (...) {
        // The logging library reports its own failures through the error handler.
    }
}

Logger& logger() {
    // Never destroyed: worker threads may still log while the process ends.
    static Logger& instance = *new Logger;
    return instance;
}

bool setup_run_log(std::ostream& errors) {
    try {
        set_current_thread_name("MainThread");
        // The library's default logger writes to the console; nothing of the run log may appear there.
        spdlog::default_logger()->sinks().clear();
        logger().open(RunLogSettings{});
        static const bool drained_at_exit = std::atexit([] { shutdown_run_log(); }) == 0;
        static_cast<void>(drained_at_exit);
        return true;
    } catch (const std::exception& failure) {
        errors << failure.what() << std::endl;
        return false;
    }
}

void shutdown_run_log() noexcept {
    logger().close();
}

void set_run_log_failure_listener(std::function<void(const std::string&)> listener) {
    FailureListener& holder = failure_listener();
    const std::lock_guard<std::mutex> lock(holder.mutex);
    holder.listener = std::move(listener);
}

void set_current_thread_name(const LogText& name) {
    thread_names().set(spdlog::details::os::thread_id(), std::string(name.view()));
}

}  // namespace kuv
