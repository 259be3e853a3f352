#pragma once

// The device scanner of one window slot: lists the devices the slot's combo box offers, and follows a bound
// force-load port to the fastboot device its board turns into, on the same physical USB port.

#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "core/joinable_thread.h"
#include "device/fastboot_follower.h"
#include "device/fastboot_tool.h"
#include "engine/burn_host.h"
#include "station/scanner_output.h"

namespace kuv::station {

// Where a scanner looks: where it follows a bound port (the follower's sources; its first look waits 0.5 s
// after the wake-up), and what it lists. The defaults are the running system's; tests replace them.
struct DevScannerSources : FollowerSources {
    DevScannerSources() { settle = std::chrono::milliseconds(500); }

    // Names of the machine's serial ports as the serial port enumeration gives them (Windows: COM7;
    // Linux: the device path, /dev/ttyUSB0).
    std::function<std::vector<std::string>()> serial_port_names;
    // Path of the fastboot tool, looked up when a scan runs it, and how long its `fastboot devices` may take.
    // The follower's list_fastboot_devices is made from these.
    std::function<std::string()> fastboot_path;
    std::chrono::milliseconds fastboot_list_limit = kFastbootListLimit;
    // Printed lines and run log records.
    ScannerOutput output;

    static DevScannerSources platform();
};

class DevScanner : public JoinableThread, public engine::SlotScanner {
    Q_OBJECT

  public:
    explicit DevScanner(QObject* parent = nullptr);
    explicit DevScanner(DevScannerSources sources, QObject* parent = nullptr);
    // Ends a running thread (stop_event, wakeup_event) and waits for it.
    ~DevScanner() override;

    // Starts a run with both flags cleared, unless one is running. A run that was asked to end is waited for
    // (briefly) first, so that a start right after an end is not lost. The flags are cleared here rather than
    // by the run itself: an end() that comes before the new thread has got going must not be forgotten.
    void start();

    // Lists the devices in the calling thread and emits populate_combo_box_sig.
    void scan_ports();

    // The port to follow; written by each panel when it is created, before the thread starts.
    void set_com_no(const std::string& name);
    std::string com_no() const;
    // The names of the last scan.
    QStringList device_list() const;

    // ---- engine::SlotScanner
    void wake_up() override { wakeup_event.set(); }
    void end() override {
        stop_event.set();
        wakeup_event.set();
    }
    bool running() const override { return isRunning(); }

    EventFlag wakeup_event;
    EventFlag stop_event;

  signals:
    void populate_combo_box_sig(const QStringList& names);
    void found_fastboot_device_sig(const QString& fastboot_sn);

  protected:
    void work() override;

  private:
    class FollowWords;

    void follow_bound_port();
    FollowerSources follower_sources() const;

    DevScannerSources sources_;
    mutable std::mutex mutex_;
    std::string com_no_;       // guarded by mutex_
    QStringList device_list_;  // window thread only
};

}  // namespace kuv::station
