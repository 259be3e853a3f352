/*
 * Watches for newly plugged force-load ports on a thread of its own and emits a signal for each
 * name its poller returns. start() clears stop_event and launches the thread, work() enters
 * scan(), and scan() takes a baseline and then polls until stop_event is set or an exception ends
 * it. Setting stop_event is how the owner ends a scan.
 */
#include "station/new_dev_scanner.h"

#include <chrono>

#include "device/new_port_poller.h"
#include "station/scanner_platform.h"

namespace kuv::station {

NewDevScanner::NewDevScanner(QObject* parent)
    : NewDevScanner(scanner_platform().open_inventory, scanner_platform().open_usb_bus, parent) {}

NewDevScanner::NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, QObject* parent)
    : NewDevScanner(std::move(open_inventory), std::move(open_usb_bus), ScannerOutput(), parent) {}

NewDevScanner::NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, ScannerOutput output,
                             QObject* parent, std::chrono::milliseconds inventory_retry_pause)
    : JoinableThread(parent),
      open_inventory_(std::move(open_inventory)),
      open_usb_bus_(std::move(open_usb_bus)),
      output_(std::move(output)),
      inventory_retry_pause_(inventory_retry_pause) {}

// The thread is joined here, before the members are destroyed, because a running scan still uses
// the openers and output_.
NewDevScanner::~NewDevScanner() {
    stop_event.set();
    join();
}

void NewDevScanner::start() {
    // A stopped scan ends within one poll (0.1 s) after its current query.
    if (isRunning() && stop_event.is_set()) {
        join(2000);
    }
    stop_event.clear();
    JoinableThread::start();
}

void NewDevScanner::work() {
    scan();
}

void NewDevScanner::scan() {
    output_.print("dev scan start");
    output_.info("global dev scan start");

    NewPortPoller poller =
        open_inventory_ ? NewPortPoller::over_inventory({open_inventory_,
                                                         [this](std::chrono::milliseconds pause) {
                                                             // Tells the poller whether to try again: true when
                                                             // the pause ran out, false when stop_event was set.
                                                             return !stop_event.wait_for(pause);
                                                         },
                                                         inventory_report(output_), inventory_retry_pause_})
                        : NewPortPoller::over_usb_bus(
                              open_usb_bus_, [this](const std::string& what) { output_.error(what); });
    const StopRequested stop = [this] { return stop_event.is_set(); };
    try {
        // The ports already present are noted first, so that only later arrivals are reported.
        poller.baseline(stop);
        // The wait is both the polling pace and the stop check: a stop set during the baseline
        // ends the loop before its first poll.
        while (!stop_event.wait_for(std::chrono::milliseconds(100))) {
            for (const std::string& name : poller.poll(stop)) {
                // Emitted from this thread: delivered queued into the window's thread.
                emit new_dev_signal(QString::fromStdString(name));
            }
        }
    } catch (const WaitStopped&) {
        // Stopped while the inventory or the bus kept failing.
    } catch (const std::exception& failure) {
        // The failure must not leave the thread's function. Polling does not resume after it, but
        // the end lines below are still written.
        output_.error(std::string("new device scan ended: ") + failure.what());
    }
    output_.print("dev scan end");
    output_.info("global dev scan stop");
}

}  // namespace kuv::station
