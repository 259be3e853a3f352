#pragma once

// The Qt face of a panel's burn engine and timing guard: threads whose signals the panel connects to its
// slots (queued, they run on the window's thread). The work itself is BurnEngine's and TimingGuard's; the
// engine's events become the window's words in BurnWords, and go to the panel's RunWatcher (its records) too.

#include <QString>

#include "core/joinable_thread.h"
#include "engine/burn_engine.h"
#include "engine/timing_guard.h"
#include "station/burn_words.h"
#include "station/window_records.h"

namespace kuv::station {

using engine::BurnEngine;
using engine::BurnHost;
using engine::BurnSignals;
using engine::SlotScanner;
using engine::TimingGuard;
using engine::TimingLimits;

class BurnThread : public JoinableThread, private BurnSignals {
    Q_OBJECT

  public:
    // `watcher` (may be none) sees every event of a run and how the run ended.
    BurnThread(BurnHost& port, SlotScanner& devScanThread, RunWatcher* watcher = nullptr,
               QObject* parent = nullptr);
    // Stops a running engine and waits for it.
    ~BurnThread() override;

    BurnEngine& engine() { return engine_; }

    // Starts one run; a stop asked for before it is taken back.
    void start_run();
    // Interrupts the run and waits until the thread has ended. From the panel's thread.
    void stop_run();

  signals:
    void LogMsg(const QString& text);
    void progressValue(int value);
    void stopMsg();
    void progressColor(int color);

  protected:
    void work() override;

  private:
    void log_msg(const std::string& text) override;
    void progress_value(int value) override;
    void stop_msg() override;
    void progress_color(int color) override;

    BurnWords words_;
    RunWatcher* watcher_;
    TeeReporter reporter_;
    BurnEngine engine_;
};

class TimingThread : public JoinableThread, private BurnSignals {
    Q_OBJECT

  public:
    explicit TimingThread(BurnHost& port, TimingLimits limits = {}, QObject* parent = nullptr);
    // Waits for a running guard, which ends within one look once the panel's stop flag is set.
    ~TimingThread() override;

    const TimingGuard& guard() const { return guard_; }
    // Ends a run that waits for its next look once the panel's stop flag is set, and waits for the thread.
    void stop_and_wait() {
        guard_.wake();
        join();
    }

  signals:
    void LogMsg(const QString& text);
    void stopMsg();

  protected:
    void work() override;

  private:
    void log_msg(const std::string& text) override;
    void progress_value(int) override {}
    void stop_msg() override;
    void progress_color(int) override {}

    TimingGuard guard_;
};

}  // namespace kuv::station
