#pragma once

// The window's automatic detection: a thread that reports every force-load port plugged in after it started.

#include <QString>

#include <chrono>

#include "core/event_flag.h"
#include "core/joinable_thread.h"
#include "device/device_inventory.h"
#include "device/inventory_connection.h"
#include "device/usb_bus.h"
#include "station/scanner_output.h"

namespace kuv::station {

class NewDevScanner : public JoinableThread {
    Q_OBJECT

  public:
    // The running system's sources: the device inventory on Windows, the USB bus on Linux.
    explicit NewDevScanner(QObject* parent = nullptr);
    // Polls the inventory when `open_inventory` is set (it is opened on the scanner's thread, and opened
    // again `inventory_retry_pause` after a failed query), the USB bus otherwise.
    NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, QObject* parent = nullptr);
    NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, ScannerOutput output,
                  QObject* parent = nullptr,
                  std::chrono::milliseconds inventory_retry_pause = InventoryConnection::kRetryPause);
    // Sets stop_event and waits for a running thread.
    ~NewDevScanner() override;

    // Starts a scan, unless one is running. A scan that was asked to stop is waited for (briefly) first, so
    // that switching detection off and on again leaves it on. stop_event is cleared here rather than by the
    // scan itself: a stop that comes before the new thread has got going must not be forgotten.
    void start();

    EventFlag stop_event;

  signals:
    // Windows: the Caption of a newly plugged force-load port ("... (COM7)"); Linux: its /usb/ name.
    void new_dev_signal(const QString& caption);

  protected:
    void work() override;

  private:
    void scan();

    InventoryOpener open_inventory_;
    UsbBusOpener open_usb_bus_;
    ScannerOutput output_;
    std::chrono::milliseconds inventory_retry_pause_;
};

}  // namespace kuv::station
