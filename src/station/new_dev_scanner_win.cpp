#include "station/new_dev_scanner.h"

namespace kuv::station {

// Windows: the captions of the inventory's force-load ports.
NewDevScanner::NewDevScanner(QObject* parent)
    : NewDevScanner([] { return open_device_inventory(); }, {}, parent) {}

}  // namespace kuv::station
