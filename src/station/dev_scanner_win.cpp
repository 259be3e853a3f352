/*
 * Supplies the scanner's Windows sources: serial ports by plain name, the fastboot program and the
 * device inventory.
 */
#include <QSerialPortInfo>

#include "device/fastboot_tool.h"
#include "station/dev_scanner.h"

namespace kuv::station {

DevScannerSources DevScannerSources::platform() {
    DevScannerSources sources;
    sources.serial_port_names = [] {
        std::vector<std::string> names;
        const auto ports = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo& port : ports) {
            names.push_back(port.portName().toStdString());
        }
        return names;
    };
    sources.fastboot_path = [program = FastbootTool().program()] { return program; };
    sources.open_inventory = [] { return kuv::open_device_inventory(); };
    return sources;
}

}  // namespace kuv::station
