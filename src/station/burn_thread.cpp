/*
 * Runs the burn engine and the timing guard each on a thread of its own and passes their text,
 * progress and stop calls on as Qt signals. Both destructors join, so that the engine or guard is
 * not destroyed while its thread still uses it.
 */
#include "station/burn_thread.h"

#include "core/loggers.h"

namespace kuv::station {

BurnThread::BurnThread(BurnHost& port, SlotScanner& devScanThread, RunWatcher* watcher, QObject* parent)
    : JoinableThread(parent),
      words_(port, *this),
      watcher_(watcher),
      reporter_(words_, watcher),
      engine_(port, devScanThread, reporter_) {}

BurnThread::~BurnThread() {
    stop_run();
}

void BurnThread::start_run() {
    // Has to come before start(): done later, it could wipe out a stop meant for the new run.
    engine_.clear_stop();
    start();
}

void BurnThread::stop_run() {
    requestInterruption();
    engine_.request_stop();
    // Both stop requests come first; otherwise this would wait for the run to finish by itself.
    join();
}

void BurnThread::work() {
    set_current_thread_name(QStringLiteral("BurnThread"));
    const engine::Outcome outcome = engine_.run();
    if (watcher_ != nullptr) {
        watcher_->run_ended(outcome);
    }
}

void BurnThread::log_msg(const std::string& text) {
    emit LogMsg(QString::fromStdString(text));
}

void BurnThread::progress_value(int value) {
    emit progressValue(value);
}

void BurnThread::stop_msg() {
    emit stopMsg();
}

void BurnThread::progress_color(int color) {
    emit progressColor(color);
}

TimingThread::TimingThread(BurnHost& port, TimingLimits limits, QObject* parent)
    : JoinableThread(parent), guard_(port, *this, limits) {}

TimingThread::~TimingThread() {
    join();
}

void TimingThread::work() {
    set_current_thread_name(QStringLiteral("TimingThread"));
    guard_.run();
}

void TimingThread::log_msg(const std::string& text) {
    emit LogMsg(QString::fromStdString(text));
}

void TimingThread::stop_msg() {
    emit stopMsg();
}

}  // namespace kuv::station
