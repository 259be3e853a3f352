/*
 * Builds the device list a slot offers and, on a thread of its own, follows a bound port until its
 * board shows up in fastboot. scan_ports works in the calling thread: it gathers USB, serial and
 * fastboot names, merges them and emits the list. start launches work, which reads the bound port
 * once and hands it to a FastbootFollower; FollowWords turns the follower's reports into output
 * lines and, once the board is found, a Qt signal. Two event flags steer the run, and the mutex
 * covers only the port name.
 */
#include "station/dev_scanner.h"

#include <map>

#include "device/device_list.h"
#include "device/fastboot_tool.h"
#include "device/port_discovery.h"
#include "station/scanner_platform.h"

namespace kuv::station {
namespace {

// A run that was asked to end does so within one poll; a start waits this long for it.
constexpr unsigned long kEndingRunWaitMs = 2000;

// The located fastboot devices as the scan prints them: {'id': 'location', ...}.
std::string map_text(const std::map<std::string, std::string>& locations) {
    // Entries come in the map's id order, and an empty map gives {}. Devices a and b at 1-2 and
    // 1-3 give {'a': '1-2', 'b': '1-3'}.
    std::string text = "{";
    for (const auto& [id, location] : locations) {
        // A length of 1 means that only the opening brace is there, so the first entry gets no
        // comma.
        if (text.size() > 1) {
            text += ", ";
        }
        text += "'" + id + "': '" + location + "'";
    }
    return text + "}";
}

}  // namespace

DevScannerSources DevScannerSources::platform() {
    ScannerPlatform platform = scanner_platform();
    DevScannerSources sources;
    sources.serial_port_names = std::move(platform.serial_port_names);
    // The program is asked for once, here, and the callable keeps returning that copy.
    sources.fastboot_path = [program = FastbootTool().program()] { return program; };
    sources.open_usb_bus = std::move(platform.open_usb_bus);
    sources.open_inventory = std::move(platform.open_inventory);
    return sources;
}

DevScanner::DevScanner(QObject* parent) : DevScanner(DevScannerSources::platform(), parent) {}

DevScanner::DevScanner(DevScannerSources sources, QObject* parent)
    : JoinableThread(parent), sources_(std::move(sources)) {}

// The join has no time limit, because work() uses sources_ and mutex_, which are destroyed right
// after this body.
DevScanner::~DevScanner() {
    end();
    join();
}

void DevScanner::start() {
    // Only a run already told to stop is waited for; one still following its port does not hold up
    // the caller.
    if (isRunning() && stop_event.is_set()) {
        join(kEndingRunWaitMs);
    }
    wakeup_event.clear();
    stop_event.clear();
    JoinableThread::start();
}

void DevScanner::scan_ports() {
    const ScannerOutput& out = sources_.output;
    std::vector<std::string> usb_port_names;
    // A bus failure costs only the force-load names: it is reported and the scan goes on without
    // them.
    if (sources_.os == Os::Linux && sources_.open_usb_bus) {
        try {
            usb_port_names = force_load_port_names(sources_.open_usb_bus()->devices());
        } catch (const UsbBusError& failure) {
            out.error(std::string("cannot list the force-load ports: ") + failure.what());
        }
    }
    const std::vector<std::string> serial_port_names =
        sources_.serial_port_names ? sources_.serial_port_names() : std::vector<std::string>{};
    std::string fastboot_output;
    if (sources_.fastboot_path) {
        try {
            // Run on the window's thread: bounded, so that a hung tool cannot freeze the window.
            FastbootResult listed = FastbootTool(sources_.fastboot_path())
                                        .run_captured({"devices"}, sources_.fastboot_list_limit);
            // Whatever a timed-out run had printed is dropped, so a list cut off midway never
            // reaches slot_device_list.
            if (listed.timed_out) {
                out.error("fastboot devices did not answer within " +
                          std::to_string(sources_.fastboot_list_limit.count()) +
                          " ms: the list holds the serial ports only");
            } else {
                fastboot_output = std::move(listed.output);
            }
        } catch (const FastbootStartError&) {
            // No fastboot tool: the list holds the serial ports only.
        }
    }
    // Refilled before the signal, so that a receiver calling device_list() already gets the names
    // being announced.
    device_list_.clear();
    for (const std::string& name :
         slot_device_list(sources_.os, usb_port_names, serial_port_names, fastboot_output)) {
        device_list_.append(QString::fromStdString(name));
    }
    emit populate_combo_box_sig(device_list_);
}

void DevScanner::set_com_no(const std::string& name) {
    // The name is written on a panel's side and read by the scanner's thread through com_no(),
    // which returns a copy made under the same lock.
    const std::lock_guard<std::mutex> guard(mutex_);
    com_no_ = name;
}

std::string DevScanner::com_no() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return com_no_;
}

QStringList DevScanner::device_list() const {
    return device_list_;
}

// The slot's words for a follow of its bound port.
class DevScanner::FollowWords : public FollowerSink {
  public:
    // port_ is a copy, so the messages keep naming the port this run began with even if set_com_no
    // changes it meanwhile.
    FollowWords(DevScanner& scanner, std::string port)
        : scanner_(scanner), out_(scanner.sources_.output), port_(std::move(port)) {}

    void identified(const std::string& device_id) override { out_.info("pnp device id " + device_id); }
    // Without a location nothing is said; the follow then matches only a fastboot device without a
    // location, as the console's does.
    void located_in_inventory(const std::optional<std::string>& location) override {
        if (location) {
            located_at(*location);
        }
    }
    void located_on_usb(const UsbLocation& location) override { located_at(location.kernel_name()); }
    void not_plugged() override { out_.print("cannot find device"); }
    void not_on_usb(const std::string&, bool) override { out_.print("cannot find device"); }
    void sleeping() override { out_.say("scan thread sleep"); }
    void woken() override { out_.say("scan thread wakeup"); }
    void locations_read(const std::map<std::string, std::string>& known) override {
        out_.print(map_text(known));
        out_.debug(map_text(known));
    }
    void respelled(const std::string& inventory_serial, const std::string& listed_serial) override {
        out_.info("fastboot lists " + inventory_serial + " as " + listed_serial);
    }
    void found(const std::string& serial) override {
        // Emitted from the scanner's thread: delivered queued into the window's thread.
        emit scanner_.found_fastboot_device_sig(QString::fromStdString(serial));
    }
    void stopped() override { out_.info("scan thread stop"); }
    void bus_failed(const std::string& text) override { out_.error(text); }
    void inventory_health(InventoryConnection::Health health, const std::string& text) override {
        inventory_report(out_)(health, text);
    }
    void failed(const std::string& text) override { out_.error("scan of " + port_ + " ended: " + text); }

  private:
    void located_at(const std::string& location) {
        out_.print(location);
        out_.info("the physical port " + port_ + " connects to is " + location);
    }

    DevScanner& scanner_;
    const ScannerOutput& out_;
    const std::string port_;
};

void DevScanner::work() {
    follow_bound_port();
}

FollowerSources DevScanner::follower_sources() const {
    // The cast copies just the follower's part of sources_, its settle time included. The lister
    // is then built from a path callable and a limit captured by value, so it holds no reference
    // to this object.
    FollowerSources follow = static_cast<const FollowerSources&>(sources_);
    if (sources_.fastboot_path) {
        follow.list_fastboot_devices = [path = sources_.fastboot_path, limit = sources_.fastboot_list_limit] {
            return list_fastboot_devices(path(), limit);
        };
    }
    return follow;
}

void DevScanner::follow_bound_port() {
    const std::string port = com_no();
    // A port that is not a force-load one ends the run here, without waiting for a wake-up.
    if (!check_force_load_dev(sources_.os, port)) {
        sources_.output.info("not serial com");
        return;
    }
    sources_.output.print(port);
    FollowWords words(*this, port);
    FastbootFollower(follower_sources(), {wakeup_event, stop_event}, words).follow(port);
}

}  // namespace kuv::station
