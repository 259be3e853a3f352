#pragma once

// The window's automatic detection: a thread that reports every force-load port plugged in after it started.

#include <QString>
#include <QThread>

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

    EventFlag stop_event;

  signals:
    // Windows: the Caption of a newly plugged force-load port ("... (COM7)"); Linux: its /usb/ name.
    void new_dev_signal(const QString& caption);

  protected:
    void run() override;

  private:
    InventoryOpener open_inventory_;
    UsbBusOpener open_usb_bus_;
    ScannerOutput output_;
};

}  // namespace kuv::station
