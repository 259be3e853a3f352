/*
 * Runs one FastbootFollower on a background thread and turns its callbacks into console messages
 * and into fields that the session reads as copies. Control passes from start() to run() and on to
 * Words, whose callbacks write props_ under mutex_. Two flags steer the follower: go_ahead_, set
 * through the session's event, and stop_, set by stop(). The thread uses the scan's own members,
 * so it has to be joined before they are destroyed.
 */
#include "device/platform_dev_scan.h"

namespace kuv {

// The console's words for a follow. Records name the scan's branch in the log's function column.
class PlatformDevScan::Words : public FollowerSink {
  public:
    explicit Words(PlatformDevScan& scan)
        : scan_(scan),
          console_(scan.console_),
          function_(scan.sources_.os == Os::Windows ? "_dev_scan_windows" : "_dev_scan_linux") {}

    void identified(const std::string&) override {}
    void located_in_inventory(const std::optional<std::string>& location) override {
        if (location) {
            console_.say("the physical port this device connects to is " + *location, function_);
        }
        // One lock covers both fields, so a copy from props() never shows the flag without the
        // port that belongs to it. Without a location the flag is still set and physical_port
        // becomes empty.
        const std::lock_guard<std::mutex> lock(scan_.mutex_);
        scan_.props_.physical_port = location.value_or(std::string());
        scan_.props_.is_usb_serial = true;
    }
    void located_on_usb(const UsbLocation& location) override {
        console_.say("the physical port this device connects to is bus " + std::to_string(location.bus) +
                         " port " + location.port_path_text(),
                     function_);
        const std::lock_guard<std::mutex> lock(scan_.mutex_);
        scan_.props_.is_usb_serial = true;
    }
    void not_plugged() override { console_.print("cannot find device"); }
    // is_usb_serial stays false: the session skips the switch to the fastboot device.
    void not_on_usb(const std::string& port, bool usb_adapter) override {
        console_.say(port +
                         (usb_adapter ? " is a USB device other than the board's own USB port"
                                      : " is not a USB device") +
                         ", its fastboot device is not looked for",
                     function_);
    }
    void sleeping() override {}
    void woken() override {
        // The session's own end also wakes the scan; it then looks for nothing.
        if (!scan_.stop_.is_set()) {
            console_.say("start scanning fastboot device", function_);
        }
    }
    void locations_read(const std::map<std::string, std::string>&) override {}
    void respelled(const std::string&, const std::string&) override {}
    // The serial number is published whole, then reported.
    void found(const std::string& serial) override {
        {
            // The inner block releases the mutex before the console calls, so slow output cannot
            // hold up props().
            const std::lock_guard<std::mutex> lock(scan_.mutex_);
            scan_.props_.fastboot_sn = serial;
        }
        console_.print("fastboot sn " + serial);
        console_.info("fastboot sn: " + serial, function_);
    }
    void stopped() override {}
    void bus_failed(const std::string& text) override { console_.print_error(text); }
    void inventory_health(InventoryConnection::Health health, const std::string& text) override {
        if (health == InventoryConnection::Health::failing) {
            console_.print_error(text);
            console_.info(text, function_);
        } else {
            console_.say(text, function_);
        }
    }
    void failed(const std::string& text) override { console_.print_error(text); }

  private:
    PlatformDevScan& scan_;
    const Console& console_;
    const char* function_;
};

PlatformDevScan::PlatformDevScan(const PortAddress& port, Console console)
    : PlatformDevScan(port, std::move(console), platform_sources()) {}

PlatformDevScan::PlatformDevScan(const PortAddress& port, Console console, Sources sources)
    : console_(std::move(console)), sources_(std::move(sources)) {
    // Written without the mutex because no second thread exists before start().
    props_.com_name = port.name;
}

// The join must happen here: destroying a std::thread that is still joinable ends the program.
PlatformDevScan::~PlatformDevScan() {
    stop();
}

void PlatformDevScan::start() {
    // joinable() stays true after run() has returned, until stop() joins, so a repeated start()
    // does not launch a second follow.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

void PlatformDevScan::stop() {
    // stop_ goes first, so that a thread woken by go_ahead_ already sees it in woken() and does
    // not announce a scan.
    stop_.set();
    go_ahead_.set();
    if (thread_.joinable()) {
        thread_.join();
    }
}

PlatformDevScan::Props PlatformDevScan::props() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return props_;
}

bool PlatformDevScan::finished() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void PlatformDevScan::run() {
    Words words(*this);
    // props() has released the mutex before follow() begins, which matters because the callbacks
    // lock the same non-recursive mutex. The copied name lives until follow() returns.
    FastbootFollower(sources_, {go_ahead_, stop_}, words).follow(props().com_name);
    const std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
}

}  // namespace kuv
