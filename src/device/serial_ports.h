#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kuv {

struct SerialPortEntry {
    // As the system names it, e.g. COM7 or ttyUSB0.
    std::string name;
    // What the system calls the port: on Windows its friendly name, which ends in the port name in
    // parentheses ("USB Serial Device (COM7)"); elsewhere, or where the system has none, its description.
    std::string description;
};

using SerialPortLister = std::function<std::vector<SerialPortEntry>()>;

// The system's serial ports, in the order of the enumeration (Qt's serial port module), each described by
// its friendly name where the system has one.
std::vector<SerialPortEntry> list_serial_ports();

// Friendly names of serial ports by port name. Windows shows a port by this name, "USB Serial Device (COM7)";
// Qt's description of the same port is the bare device description, "USB Serial Device".
using FriendlyNames = std::map<std::string, std::string>;

// The system's friendly names: on Windows read from the device setup classes Ports and Modem; empty
// elsewhere. Never fails: a port whose name cannot be read is left out.
FriendlyNames serial_port_friendly_names();

// The ports with the friendly name in place of the description wherever there is one; port names are
// compared without regard to case (com7 is COM7).
std::vector<SerialPortEntry> with_friendly_names(std::vector<SerialPortEntry> ports,
                                                 const FriendlyNames& names);

}  // namespace kuv
