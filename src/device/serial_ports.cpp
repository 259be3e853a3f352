#include "device/serial_ports.h"

#include <QSerialPortInfo>

namespace kuv {

std::vector<SerialPortEntry> list_serial_ports() {
    std::vector<SerialPortEntry> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos) {
        ports.push_back({info.portName().toStdString(), info.description().toStdString()});
    }
    return ports;
}

}  // namespace kuv
