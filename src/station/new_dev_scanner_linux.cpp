#include "station/new_dev_scanner.h"

namespace kuv::station {

// Linux: the force-load devices on the USB bus, by their /usb/ names.
NewDevScanner::NewDevScanner(QObject* parent)
    : NewDevScanner(
          {}, [] { return open_usb_bus(); }, parent) {}

}  // namespace kuv::station
