/*
 * Builds the poller over the USB bus; the writer is held by reference and so must outlive the
 * poller.
 */
#include "cli/line_ports.h"

#include "device/usb_bus.h"

namespace kuv::cli {

bool line_mode_supported() {
    return true;
}

NewPortPoller line_port_poller(LineWriter& writer) {
    return NewPortPoller::over_usb_bus(
        [] { return open_usb_bus(); },
        [&writer](const std::string& what) { writer.station_line("cannot look at the usb bus: " + what); });
}

}  // namespace kuv::cli
