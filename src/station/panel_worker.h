#pragma once

// The worker thread of a device panel. One run opens the panel's port (for a force-load stage), runs the
// burn engine with the timing guard watching that run, and closes the port again, all on this one thread:
// a serial port belongs to the thread that opened it (Qt's Windows back end completes its reads there),
// so the port object never changes hands. The work itself is BurnEngine's and TimingGuard's; the engine's
// events become the window's words in BurnWords, how its run ended and a guard's passed limit become the
// worker's own signals, and every signal reaches the panel queued.

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/joinable_thread.h"
#include "engine/burn_engine.h"
#include "engine/outcome.h"
#include "engine/timing_guard.h"
#include "station/burn_words.h"
#include "station/window_records.h"

namespace kuv::station {

using engine::BurnChannel;
using engine::BurnEngine;
using engine::BurnHost;
using engine::SlotScanner;
using engine::TimingGuard;
using engine::TimingLimits;

using engine::BurnRun;

class PanelWorker : public JoinableThread, private BurnSignals {
    Q_OBJECT

  public:
    // `watcher` (may be none) sees every event of a run and how each run ended, on this thread; a run whose
    // download could not begin (no baud rate, a port that does not open) ends as a failure to it too.
    PanelWorker(BurnHost& host, SlotScanner& scanner, TimingLimits limits = {}, RunWatcher* watcher = nullptr,
                QObject* parent = nullptr);
    // Stops a running run and waits for it. (Its host should have ended the run before: a stop reaches the
    // host's port through the host.)
    ~PanelWorker() override;

    BurnEngine& engine() { return engine_; }
    // The guard as the last run left it (its limits and totals).
    const TimingGuard& guard() const { return guard_; }

    // Starts one run of `what`: a force-load stage opens its port first (at the configuration's baud rate),
    // a fastboot stage opens nothing. A stop asked for before is taken back. From the owner's thread, once
    // the previous run has ended (it is waited for here otherwise).
    void start_run(BurnRun what);
    // After serOpenSucMsg: the engine may start on the open port. Until the owner says so (or stops), the
    // run waits: a Stop that the owner saw before it saw the port open never meets a running exchange.
    void begin_download();
    // Asks the run to end and returns at once: a port still opening is not used once it is open and the
    // engine never starts; a running engine is interrupted (its port, its fastboot tool). Any thread.
    void ask_stop();
    // The run's port may be closed now. A port stays open after its engine's run until the owner says so,
    // as its stop sequence reaches the port's turn (the port is closed on the worker's thread). Any thread.
    void release_port();
    // The open port while a run's engine uses it; nullptr otherwise.
    BurnChannel* channel();

  signals:
    void LogMsg(const QString& text);
    void progressValue(int value);
    // The bar's look (a BarLook). It travels as a plain int: a queued argument of a type of our own
    // is copied and destroyed in code the thread sanitizer sees, on either side of Qt's event queue, which it
    // does not.
    void progressColor(int look);
    // The start/stop button is to show its start text (a run walked its whole configuration).
    void showStartText();
    // The run's port has opened; its engine starts once the owner calls begin_download.
    void serOpenSucMsg();
    // The engine's run has ended; `stopRequested`: it ended because it was asked to stop. A run that ended
    // by itself (its last section, a failure, a force-load stage over at the switch-over) keeps its port
    // open until the owner releases it. Not sent for a download that could not begin.
    void runEnded(bool stopRequested);
    // The run is over (its port closed): the thread leaves at once. The watcher heard how it ended.
    void runOver();
    // The timing guard found the run's stage past its time limit (after the guard's line).
    void timedOut();

  protected:
    void work() override;

  private:
    // One run, up to the closed port.
    void run_once();
    // Opens the run's port; false when the run ends here (no baud rate, a failure, a stop while opening).
    bool open_port(const engine::ForceLoad& port);
    // Waits until the owner lets the download begin (true) or stops the run (false).
    bool wait_for_begin();
    void wait_for_release();
    void close_port();
    void log_msg(const std::string& text) override;
    void progress_value(int value) override;
    void progress_color(BarLook look) override;
    void show_start_text() override;

    void run_ended(const engine::Outcome& outcome);

    BurnWords words_;
    RunWatcher* watcher_;
    TeeReporter reporter_;
    BurnEngine engine_;
    // The guard's words, on the guard's thread; its outputs are the worker's signals.
    BurnWords guard_words_;
    TimingGuard guard_;
    EventFlag guard_over_;        // ends the guard's run: set by a stop and by the end of the engine's run
    std::optional<BurnRun> run_;  // written by the owner only between runs

    // Held by a stop while it interrupts the run, and by the run while it stores or takes its port: a stop
    // never reaches a port that is being destroyed.
    std::mutex stop_mutex_;
    std::condition_variable stop_or_begin_;
    bool stop_asked_ = false;       // guarded by stop_mutex_
    bool download_begins_ = false;  // guarded by stop_mutex_
    bool port_released_ = false;    // guarded by stop_mutex_
    std::mutex channel_mutex_;
    std::unique_ptr<BurnChannel> channel_;  // guarded by channel_mutex_ (and stop_mutex_ to change)
};

}  // namespace kuv::station
