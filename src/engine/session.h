#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QThread>

#include "device/console.h"
#include "device/device_io.h"
#include "device/platform_dev_scan.h"
#include "engine/deadline.h"
#include "engine/downloader.h"
#include "engine/events.h"
#include "engine/outcome.h"
#include "engine/serial_downloader.h"
#include "engine/stop_signal.h"
#include "engine/time_limit.h"
#include "plans/download_plan.h"

namespace kuv::engine {

// The time limits of a session's phases: a fixed part plus the phase's image bytes at an assumed rate plus
// its delays.
struct SessionLimits {
    // also the limit from the start until the serial phase
    std::int64_t serial_base_seconds = static_cast<std::int64_t>(kForceLoadRate.base_seconds);
    std::int64_t fastboot_base_seconds = static_cast<std::int64_t>(kFastbootRate.base_seconds);
    std::int64_t serial_speed =
        static_cast<std::int64_t>(kForceLoadRate.bytes_per_second);  // bytes per second
    std::int64_t fastboot_speed = static_cast<std::int64_t>(kFastbootRate.bytes_per_second);
    // The length of one second of a limit; shorter in tests only.
    std::chrono::milliseconds second{1000};
};

struct SessionSettings {
    std::string port;      // the port name as given: a force-load port, or a fastboot serial number
    std::string xml_path;  // absolute path of the download configuration
    DlProps dl_props;
    SessionLimits limits;
    double read_timeout = 5;    // seconds, the channel's read time-out
    double write_timeout = 30;  // seconds, the channel's write time-out
    std::string fastboot_tool;  // the fastboot tool's program
    // The tool's output is reported (FastbootOutput) instead of going to the program's own output, where
    // several sessions' tools would mix their lines.
    bool capture_fastboot_output = false;
    // Where the device layer's own lines go (presence waits, the scanner).
    Console console;
    // Where the scanner follows the force-load port to its fastboot device; the running system's when empty.
    std::optional<PlatformDevScan::Sources> scanner_sources;
    // Between two looks at the scanner for the fastboot device's serial number.
    std::chrono::milliseconds scanner_poll{1000};
    // How long a failed serial phase lets the port settle before it looks whether the port is still there;
    // shorter in tests only.
    std::chrono::milliseconds com_existence_delay{500};
};

// One download of one device: reads the configuration, runs the serial phase on the force-load port, follows
// the device to its fastboot serial number on the same physical port, runs the fastboot phase, and ends with
// an Outcome. Everything it says goes to its Reporter.
//
// The session owns every thread it uses: its own (start), the time-limit guard and the port scanner. All of
// them have ended when the session has: a process can run any number of sessions one after another.
class DownloadSession {
  public:
    DownloadSession(SessionSettings settings, Reporter& reporter);
    // Ends a running session (as stopped) and waits for its thread.
    ~DownloadSession();
    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;

    // Runs the session on a thread of its own (a QThread: the serial channel's port object needs one).
    void start();
    // The session's body on the calling thread; returns its outcome.
    Outcome run();
    // Ends the session early with `kind` from any thread: reports SessionAborting, stops the running phase,
    // reports its PhaseState. The first end's outcome is final; a later one changes nothing.
    void abort(OutcomeKind kind, std::string context = {});
    // Set once run() has returned, on every way out.
    const StopSignal& finished() const { return finished_; }
    // Waits for the session's thread to end.
    void wait();
    Outcome outcome() const;

    // Whole seconds the entries need at `bytes_per_second`, delays included.
    std::int64_t get_estimated_timeout(const std::vector<PlanEntry>& entries,
                                       std::int64_t bytes_per_second) const;

  private:
    void body();
    void read_configuration();
    // Each returns false when the session has been ended meanwhile.
    bool serial_download();
    void fastboot_download();
    void switch_to_fastboot_device();
    void wait_for_this_com(bool online);
    bool check_com_existence();
    // The phase's limit: the rate's fixed part, its image bytes at the rate, and its delays.
    std::int64_t phase_time_limit(const std::vector<PlanEntry>& entries, std::int64_t base_seconds,
                                  std::int64_t bytes_per_second) const;
    void set_limit(std::int64_t seconds);
    void fail(OutcomeKind kind, std::string context);
    bool aborted() const;
    // Makes `downloader` the one an early end stops; false when the session has been ended already, and the
    // phase must not start.
    bool register_downloader(const std::string& phase, std::shared_ptr<Downloader> downloader);
    void report_unexpected(const std::exception* error);
    Outcome end();

    SessionSettings settings_;
    Reporter& reporter_;
    std::string work_dir_;
    PortAddress address_;  // the port name, read once
    DeviceIoConfig serial_config_;
    DlCmds dl_cmds_;
    bool serial_skip_ = false;
    bool fastboot_skip_ = false;
    bool auto_switch_ = false;
    std::string fastboot_sn_;
    std::unique_ptr<PlatformDevScan> scan_thread_;

    mutable std::mutex lock_;  // guards outcome_, ended_, aborted_, downloaders_, curr_phase_
    Outcome outcome_;
    bool ended_ = false;    // the outcome is final
    bool aborted_ = false;  // ended early: the session thread only winds down
    std::map<std::string, std::shared_ptr<Downloader>> downloaders_;
    std::string curr_phase_;

    StopSignal stop_;
    StopSignal finished_;
    DeadlineGuard deadline_;
    std::unique_ptr<QThread> thread_;
};

}  // namespace kuv::engine
