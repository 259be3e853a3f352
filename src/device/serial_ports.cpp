/*
 * Lists the system's serial ports through Qt and replaces a port's description by its friendly
 * name where one is known. list_serial_ports() gathers both sources and with_friendly_names()
 * joins them by upper-cased port name, changing neither the order nor the number of ports.
 */
#include "device/serial_ports.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cctype>

namespace kuv {
namespace {

std::string ascii_upper(std::string text) {
    // The unsigned char parameter keeps bytes above 127 from reaching toupper as negative values,
    // which it does not accept.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos) {
        ports.push_back({info.portName().toStdString(), info.description().toStdString()});
    }
    return with_friendly_names(std::move(ports), serial_port_friendly_names());
}

std::vector<SerialPortEntry> with_friendly_names(std::vector<SerialPortEntry> ports,
                                                 const FriendlyNames& names) {
    FriendlyNames by_upper_name;
    for (const auto& [name, friendly] : names) {
        // If the map holds both COM7 and com7, COM7 sorts first and emplace keeps its text.
        by_upper_name.emplace(ascii_upper(name), friendly);
    }
    for (SerialPortEntry& port : ports) {
        const auto found = by_upper_name.find(ascii_upper(port.name));
        if (found != by_upper_name.end() && !found->second.empty()) {
            port.description = found->second;
        }
    }
    return ports;
}

}  // namespace kuv
