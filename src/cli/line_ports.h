#pragma once

// Where the line mode finds newly plugged boards: on the USB bus, which the program reads on Linux only.

#include "cli/line_station.h"
#include "device/new_port_poller.h"

namespace kuv::cli {

// Whether this platform has the line mode.
bool line_mode_supported();

// The poller of newly plugged force-load ports; says on `writer` why it cannot look at the bus when it
// cannot. Only where line_mode_supported().
NewPortPoller line_port_poller(LineWriter& writer);

}  // namespace kuv::cli
