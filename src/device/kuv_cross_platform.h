#pragma once

// Port discovery and presence for the console, in the form its callers use: free functions that take the
// running platform's branch. The pieces behind them live in port_names.h (name rules, _extract_usb_info),
// port_discovery.h (the two branches) and platform_dev_scan.h (the console's fastboot device matching, on
// fastboot_follower.h).

#include <string>
#include <string_view>
#include <vector>

#include "device/console.h"
#include "device/platform_dev_scan.h"
#include "device/port_discovery.h"
#include "device/port_names.h"

namespace kuv {

// One text per device found: on Windows "\t<name>\t(<description>)" for every USB serial port, on Linux
// "<port name>\t(<manufacturer> <product>)" for every force-load device. Throws UsbBusError on Linux when a
// device's strings cannot be read.
std::vector<std::string> platform_list_device();
// Whether the named device is present now (Windows prints the port list first). Throws
// kuv::NumberFormatError for a malformed Linux port name.
bool platform_check_com_existence(const std::string& com_name, const Console& console = {});
bool platform_check_com_existence(const PortAddress& port, const Console& console = {});
// The name of the first force-load device plugged in after the call. Throws NoPortNameError (Windows) and
// WaitStopped.
std::string platform_wait_for_one_device(const Console& console = {}, const StopRequested& stop = {});
// Returns when the named device is present (online) or absent. Throws kuv::NumberFormatError for a
// malformed Linux port name, and WaitStopped.
void platform_wait_for_dev(const std::string& name, bool online, const Console& console = {},
                           const StopRequested& stop = {});
void platform_wait_for_dev(const PortAddress& port, bool online, const Console& console = {},
                           const StopRequested& stop = {});

}  // namespace kuv
