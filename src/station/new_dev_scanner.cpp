#include "station/new_dev_scanner.h"

// Placeholder bodies: the polling comes next.

namespace kuv::station {

NewDevScanner::NewDevScanner(QObject* parent) : NewDevScanner({}, {}, parent) {}

NewDevScanner::NewDevScanner(InventoryOpener open_inventory, UsbBusOpener open_usb_bus, QObject* parent)
    : QThread(parent), open_inventory_(std::move(open_inventory)), open_usb_bus_(std::move(open_usb_bus)) {}

NewDevScanner::~NewDevScanner() {
    stop_event.set();
    wait();
}

void NewDevScanner::run() {}

}  // namespace kuv::station
