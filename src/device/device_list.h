#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/port_names.h"

namespace kuv {

// The serial port names a window slot offers, in its order.
// Windows: a name that contains "COM" is kept, any other gets the prefix "COM_"; the names are ordered by the
// value of their first run of decimal digits (COM2 before COM10), equal values keeping the enumeration's
// order. Names without any digit come last, in the enumeration's order.
// Linux: the device paths as they are, ordered by the text before their first digit and then by the value
// of that run of digits (/dev/ttyACM0, /dev/ttyUSB2, /dev/ttyUSB10), so that one kind of tty stays together.
std::vector<std::string> slot_serial_names(Os os, std::vector<std::string> port_names);

// The serial numbers in the output of `fastboot devices`: the first word of every non-blank line.
std::vector<std::string> fastboot_serials_in(std::string_view devices_output);

// The serial number as the fastboot tool spells it. The Windows inventory gives a fastboot device's serial
// number from its instance path, whose letter case may differ from the device's USB serial string, and
// `fastboot -s` compares exactly: a board asked for by the other spelling would wait at "< waiting for
// device >" until the time limit. The serial in `fastboot devices` output that equals `serial` exactly, else
// the first that equals it ignoring ASCII letter case; `serial` itself when none does.
std::string fastboot_spelling(const std::string& serial, std::string_view devices_output);

// Everything a slot offers: the force-load ports on the USB bus (Linux only: their /usb/ names, which the
// caller gives in bus order), the serial ports (slot_serial_names), then the fastboot serial numbers.
std::vector<std::string> slot_device_list(Os os, const std::vector<std::string>& usb_port_names,
                                          const std::vector<std::string>& serial_port_names,
                                          std::string_view fastboot_devices_output);

}  // namespace kuv
