#pragma once

// The window's automatic detection: a thread that reports every force-load port plugged in after it started.

#include <QString>
#include <QThread>

#include <atomic>

#include "core/event_flag.h"
#include "device/device_inventory.h"
#include "device/usb_bus.h"
#include "station/scanner_output.h"

namespace kuv::station {

class NewDevScanner : public QThread {
    Q_OBJECT

  public:
    // The running system's sources: the device inventory on Windows, the USB bus on Linux.
    explicit NewDevScanner(QObject* parent = nullptr);
    // Polls the inventory when `open_inventory` is set (it is opened on the scanner's thread), the USB bus
    // otherwise.
    NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, QObject* parent = nullptr);
    NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, ScannerOutput output,
                  QObject* parent = nullptr);
    // Sets stop_event and waits for a running thread.
    ~NewDevScanner() override;

    // Starts a scan, unless one is running. A scan that was asked to stop is waited for (briefly) first, so
    // that switching detection off and on again leaves it on. stop_event is cleared here rather than by the
    // scan itself: a stop that comes before the new thread has got going must not be forgotten.
    void start();

    // How many runs of the thread body have ended. Read after a run, it orders everything that run did
    // before the read, also for tools that cannot see inside QThread::wait() (ThreadSanitizer).
    int runs_ended() const { return runs_ended_.load(); }

    EventFlag stop_event;

  signals:
    // Windows: the Caption of a newly plugged force-load port ("... (COM7)"); Linux: its /usb/ name.
    void new_dev_signal(const QString& caption);

  protected:
    void run() override;

  private:
    void scan();

    std::atomic<int> runs_ended_{0};
    InventoryOpener open_inventory_;
    UsbBusOpener open_usb_bus_;
    ScannerOutput output_;
};

}  // namespace kuv::station
