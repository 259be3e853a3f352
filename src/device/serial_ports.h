#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kuv {

struct SerialPortEntry {
    // As the system names it, e.g. COM7 or ttyUSB0.
    std::string name;
    // The system's description of the port.
    std::string description;
};

using SerialPortLister = std::function<std::vector<SerialPortEntry>()>;

// The system's serial ports, in the order of the enumeration (Qt's serial port module).
std::vector<SerialPortEntry> list_serial_ports();

}  // namespace kuv
