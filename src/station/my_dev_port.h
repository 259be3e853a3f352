#pragma once

// The device panel: one device's download inside a window slot. It holds the device's stage and the loaded
// configuration, the log view, the progress bar, the UFS option and the start/stop button, and owns the
// worker thread of its downloads (PanelWorker), which opens the port, runs the burn engine and its timing
// guard and closes the port. Each run is handed the stage and the configuration as they are when it starts;
// the engine reads only the open port and the device's name from the panel, the guard nothing. A run that
// ends by itself, or a guard that finds its stage past its limit, makes the panel stop the download.

#include <QString>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/joinable_thread.h"
#include "engine/burn_host.h"
#include "station/dev_scanner.h"
#include "station/panel_worker.h"
#include "station/window_records.h"

namespace Ui {
class DeviceForm;
}

namespace kuv::station {

// A configuration file that the window reader could not read; the text says why.
class ConfigLoadError : public Error {
  public:
    using Error::Error;
};

class MyDevPort : public QWidget, public engine::BurnHost {
    Q_OBJECT

  public:
    // Reads the slot cache and loads the slot's cached configuration, if any.
    MyDevPort(const QString& devName, int devNum, const QString& group, DevScanner& devScanThread,
              QWidget* parent = nullptr);
    // Stops what still runs and waits for every thread of the panel.
    ~MyDevPort() override;
    MyDevPort(const MyDevPort&) = delete;
    MyDevPort& operator=(const MyDevPort&) = delete;

    // Loads a configuration; saves it to the slot cache when num is 0. Failures are logged.
    void load_config_file(const QString& path, int num = 0);
    // Loads `path` only when the panel has no configuration yet. Throws what loading throws.
    void global_config_path(const QString& path);
    // The slot's scanner found the device in fastboot mode under `name`: the fastboot stage starts.
    void merger_dev_info(const QString& name);
    // Asks the download to stop (the port is closed by the worker as it ends) and returns at once.
    void all_close();
    // Waits up to `ms` for the worker after all_close; true when it has ended.
    bool wait_threads(unsigned long ms);
    // Whether every thread of the panel has ended (joined: what they did is visible to the caller).
    bool threads_ended();

    // The form, for the slot and for tests.
    Ui::DeviceForm& form() { return *ui_; }
    bool not_load_xml() const { return not_load_xml_; }
    // The configuration the next run takes; none until one was read.
    std::shared_ptr<const LoadedConfig> config() const;
    // The path of the configuration last chosen, also when it could not be read (where the file dialog
    // starts); empty until one was.
    std::string con_path() const;
    engine::BurnEngine& burn_engine() { return worker_->engine(); }
    // The guard as this panel built it (its limits and totals), for tests.
    const engine::TimingGuard& timing_guard() const { return worker_->guard(); }
    // The worker, for tests that play its guard.
    PanelWorker& worker() { return *worker_; }
    const WindowRecords& records() const { return records_; }

    // ---- engine::BurnHost
    std::string dev_name() const override;
    engine::BurnChannel* ser() override;
    // True while no stage is to run.
    bool stop_flag() const { return stop_flag_; }

    static const QString startTxt;
    static const QString stopTxt;

  signals:
    // A board's download began (Start), and ended with its record written; from any of the panel's threads.
    // The outcome's kind travels as a plain int: a queued argument of a type of our own is copied and
    // destroyed in code the thread sanitizer sees, on either side of Qt's event queue, which it does not.
    void boardStarted();
    void boardEnded(int outcomeKind);
    // A file the user relies on was not written, or written late (the window's words): shown in the log
    // view, and for the status bar. From any of the panel's threads.
    void fileNotice(const QString& text);
    // The worker has ended with nothing left to start: the panel may be destroyed now.
    void threadsEnded();

  public slots:
    void on_loadFile_clicked();
    void on_startRun_clicked();
    void change_ufs_param_state(int state);
    void _log_info_show_(const QString& text);
    void _set_progress_value_(int value);
    // The bar's look: normal (value 0), failed (a red bar, the value kept), finished (a full bar in the
    // success colour until the next Start).
    void _set_progress_bar_color_(BarLook look);
    void _start_burning_();
    void _stop_burning_();

  private:
    // The window reader; logs and throws when the file cannot be read.
    LoadedConfig _xml_parse_(const QString& path) const;
    // Reads the file into the panel's configuration and shows its name (steps shared by both ways of
    // loading).
    void take_config(const QString& path);
    void _save_config_info_();
    // Starts a run of the worker now, or once its current run has ended.
    void start_run(engine::BurnRun what);
    // The run of the current stage and configuration.
    engine::BurnRun next_run() const;
    // The engine's run has ended; one that ended by itself rather than on a stop request stops the
    // download, as the Stop button does.
    void run_ended(bool stop_requested);
    // A run of the worker is over: joins the thread and starts a run that waited for it.
    void worker_finished();
    void read_slot_cache();
    // Appends a paragraph to the log view without moving the cursor.
    void append_log(const QString& text);
    QString name() const { return QString::fromStdString(dev_name()); }

    std::unique_ptr<Ui::DeviceForm> ui_;
    const QString group_;
    const int dev_num_;
    DevScanner& dev_scanner_;

    mutable std::mutex mutex_;
    engine::PanelStage stage_;                    // guarded by mutex_
    std::shared_ptr<const LoadedConfig> config_;  // guarded by mutex_
    std::string con_path_;                        // guarded by mutex_
    std::atomic<bool> stop_flag_{true};
    QString last_xml_name_;
    bool not_load_xml_ = true;
    bool finished_look_ = false;

    WindowRecords records_;

    std::unique_ptr<PanelWorker> worker_;
    // A run asked for while the worker was still ending the previous one.
    std::optional<engine::BurnRun> pending_run_;
    int runs_started_ = 0;
    int runs_over_ = 0;
};

}  // namespace kuv::station
