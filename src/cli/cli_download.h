#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QThread>

#include "cli/cli_utils.h"
#include "cli/downloader.h"
#include "cli/event.h"
#include "cli/serial_downloader.h"
#include "cli/watchdog.h"
#include "device/console.h"
#include "device/device_io.h"
#include "device/platform_dev_scan.h"
#include "plans/download_plan.h"

namespace kuv::cli {

// One console download: reads the configuration, runs the serial phase on the force-load port, follows the
// device to its fastboot serial number on the same physical port, runs the fastboot phase, and leaves the
// exit status in ret(). Runs on a detached thread; quit_event is set on every way out.
class CliDownload {
  public:
    CliDownload(std::string port, std::string xml_path, std::shared_ptr<Watchdog> wdt);
    // Waits a little for a session thread that has ended or is about to; the program itself never destroys a
    // running session, it ends the process around it.
    ~CliDownload();
    CliDownload(const CliDownload&) = delete;
    CliDownload& operator=(const CliDownload&) = delete;

    DlProps dl_props;

    // Starts the session thread. It is a QThread: the serial channel's port object needs one. The owner keeps
    // the session alive while the thread runs.
    void start();
    // The session's body.
    void run();
    // Ends the session with `err`; the first abort's result is final. Returns only to the main thread;
    // any other calling thread parks for good.
    void abort(RetCode err, bool from_main_thread = false);

    int ret() const;
    const Event& quit_event() const { return quit_event_; }

    // Whole seconds the entries need at `bytes_per_second`, delays included.
    std::int64_t get_estimated_timeout(const std::vector<PlanEntry>& entries,
                                       std::int64_t bytes_per_second) const;

    // Between two polls of a presence wait: how long the session waits for the scanner to have identified the
    // port, and for its fastboot serial number. Shortened by tests only.
    std::chrono::milliseconds scanner_poll{1000};

  private:
    void read_configuration();
    void serial_download();
    void fastboot_download();
    void wait_for_this_com(bool online);
    bool check_com_existence();
    void switch_to_fastboot_device();
    void set_ret(RetCode code);
    bool aborted() const;
    void register_downloader(const std::string& phase, std::shared_ptr<Downloader> downloader);
    void report_unexpected(const std::exception* error);

    std::string xml_path_;
    std::string work_dir_;
    std::shared_ptr<Watchdog> wdt_;
    DeviceIoConfig serial_config_;
    DlCmds dl_cmds_;
    bool serial_skip_ = false;
    bool fastboot_skip_ = false;
    bool auto_switch_ = false;
    std::string fastboot_sn_;
    Console console_;
    std::unique_ptr<PlatformDevScan> scan_thread_;

    mutable std::mutex lock_;  // guards ret_, aborted_, downloaders_, curr_phase_
    int ret_ = 0;
    bool aborted_ = false;
    std::map<std::string, std::shared_ptr<Downloader>> downloaders_;
    std::string curr_phase_;

    Event quit_event_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace kuv::cli
