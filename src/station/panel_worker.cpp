#include "station/panel_worker.h"

#include <exception>
#include <thread>

#include "core/event_flag.h"
#include "core/loggers.h"
#include "station/file_notices.h"

namespace kuv::station {
namespace {

// The timing guard beside one run of the engine: it starts with the run and is ended and joined when the
// run ends, so that a guard never outlives the run it watches. A guard that finds the stage past its limit
// calls `limit_passed` on its own thread.
class GuardWatch {
  public:
    template <typename LimitPassed>
    GuardWatch(TimingGuard& guard, const BurnRun& run, EventFlag& run_over, LimitPassed limit_passed)
        : run_over_(run_over), thread_([&guard, &run, &run_over, limit_passed] {
              set_current_thread_name(QStringLiteral("TimingThread"));
              if (guard.run(run, run_over)) {
                  limit_passed();
              }
          }) {}
    ~GuardWatch() {
        run_over_.set();
        thread_.join();
    }
    GuardWatch(const GuardWatch&) = delete;
    GuardWatch& operator=(const GuardWatch&) = delete;

  private:
    EventFlag& run_over_;
    std::thread thread_;
};

}  // namespace

PanelWorker::PanelWorker(BurnHost& host, SlotScanner& scanner, TimingLimits limits, RunWatcher* watcher,
                         QObject* parent)
    : JoinableThread(parent),
      words_(host, *this),
      watcher_(watcher),
      reporter_(words_, watcher),
      engine_(host, scanner, reporter_),
      guard_words_(host, *this),
      guard_(guard_words_, limits) {}

PanelWorker::~PanelWorker() {
    if (isRunning()) {
        ask_stop();
        release_port();
    }
    join();
}

void PanelWorker::start_run(BurnRun what) {
    join();
    run_ = std::move(what);
    {
        const std::lock_guard<std::mutex> guard(stop_mutex_);
        stop_asked_ = false;
        download_begins_ = false;
        port_released_ = false;
    }
    engine_.clear_stop();
    guard_over_.clear();
    start();
}

void PanelWorker::begin_download() {
    const std::lock_guard<std::mutex> guard(stop_mutex_);
    download_begins_ = true;
    stop_or_begin_.notify_all();
}

void PanelWorker::release_port() {
    const std::lock_guard<std::mutex> guard(stop_mutex_);
    port_released_ = true;
    stop_or_begin_.notify_all();
}

void PanelWorker::ask_stop() {
    const std::lock_guard<std::mutex> guard(stop_mutex_);
    stop_asked_ = true;
    engine_.request_stop();
    guard_over_.set();
    stop_or_begin_.notify_all();
}

BurnChannel* PanelWorker::channel() {
    const std::lock_guard<std::mutex> guard(channel_mutex_);
    return channel_.get();
}

void PanelWorker::work() {
    run_once();
    // The last thing the run does: whatever the owner does once it has joined comes after it.
    emit runOver();
}

void PanelWorker::run_once() {
    // The records of opening and closing carry the thread names the panel's three threads had once.
    const BurnRun& run = *run_;
    const engine::ForceLoad* port = run.stage.force_load();
    try {
        if (port != nullptr) {
            set_current_thread_name(QStringLiteral("SerialThread"));
            if (!open_port(*port)) {
                return;
            }
        }
        set_current_thread_name(QStringLiteral("BurnThread"));
        engine::Outcome outcome;
        {
            // The panel stops the download when its guard finds the stage past its limit.
            const GuardWatch watch(guard_, run, guard_over_, [this] { emit timedOut(); });
            outcome = engine_.run(run);
        }
        // The panel hears how the run ended before its records do: a run that ended by itself is the
        // panel's cue to stop the download, which releases the port.
        emit runEnded(outcome.stop_requested);
        run_ended(outcome);
        if (port != nullptr) {
            wait_for_release();
            set_current_thread_name(QStringLiteral("SerialThread"));
            close_port();
        }
    } catch (const std::exception& failure) {
        logger().exception(QString::fromStdString(run.stage.device_name()) + QStringLiteral(">>> ") +
                           what_of(failure));
        close_port();
        return;
    }
}

bool PanelWorker::open_port(const engine::ForceLoad& port) {
    const int baud = run_->config ? run_->config->baud_rate : 0;
    if (baud == 0) {
        emit LogMsg(QStringLiteral("未找到串口波特率，请检查配置文件！"));
        run_ended({engine::OutcomeKind::configuration_error, "the configuration names no baud rate"});
        return false;
    }
    const QString name = QString::fromStdString(port.name);
    std::unique_ptr<BurnChannel> opened;
    try {
        opened = engine::open_burn_channel(port, baud);
    } catch (const std::exception& failure) {
        logger().error(name + QStringLiteral(">>> 连接失败. ") + what_of(failure));
        emit LogMsg(name + QStringLiteral(" 连接失败. ") + what_of(failure));
        run_ended({engine::OutcomeKind::channel_failure,
                   std::string("the port could not be opened: ") + failure.what()});
        return false;
    }
    emit LogMsg(name + QStringLiteral("连接成功"));
    {
        const std::lock_guard<std::mutex> guard(stop_mutex_);
        if (!stop_asked_) {
            const std::lock_guard<std::mutex> channel_guard(channel_mutex_);
            channel_ = std::move(opened);
        }
    }
    if (!opened) {
        emit serOpenSucMsg();
        if (wait_for_begin()) {
            return true;
        }
    }
    // Stopped while the port was opening: the download does not begin, the port is closed again.
    wait_for_release();
    if (opened) {
        opened.reset();
        logger().debug(name + QStringLiteral(">>> 已断开."));
    } else {
        close_port();
    }
    return false;
}

bool PanelWorker::wait_for_begin() {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_or_begin_.wait(lock, [this] { return stop_asked_ || download_begins_; });
    return !stop_asked_;
}

void PanelWorker::wait_for_release() {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_or_begin_.wait(lock, [this] { return port_released_; });
}

void PanelWorker::close_port() {
    std::unique_ptr<BurnChannel> port;
    {
        const std::lock_guard<std::mutex> guard(stop_mutex_);
        const std::lock_guard<std::mutex> channel_guard(channel_mutex_);
        port = std::move(channel_);
    }
    if (port) {
        port.reset();
        logger().debug(QString::fromStdString(run_->stage.device_name()) + QStringLiteral(">>> 已断开."));
    }
}

void PanelWorker::log_msg(const std::string& text) {
    emit LogMsg(QString::fromStdString(text));
}

void PanelWorker::progress_value(int value) {
    emit progressValue(value);
}

void PanelWorker::run_ended(const engine::Outcome& outcome) {
    if (watcher_ != nullptr) {
        watcher_->run_ended(outcome);
    }
}

void PanelWorker::progress_color(BarLook look) {
    emit progressColor(static_cast<int>(look));
}

void PanelWorker::show_start_text() {
    emit showStartText();
}

}  // namespace kuv::station
