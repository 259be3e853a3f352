/*
 * Supplies the scanner's Linux sources: serial ports by device path, the fastboot program and the
 * USB bus.
 */
#include <QSerialPortInfo>

#include "device/fastboot_tool.h"
#include "station/dev_scanner.h"

namespace kuv::station {

DevScannerSources DevScannerSources::platform() {
    DevScannerSources sources;
    sources.serial_port_names = [] {
        std::vector<std::string> paths;
        const auto ports = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo& port : ports) {
            paths.push_back(port.systemLocation().toStdString());
        }
        return paths;
    };
    sources.fastboot_path = [program = FastbootTool().program()] { return program; };
    // The kuv:: is needed: unqualified, the name would find the member being assigned, not the
    // free function.
    sources.open_usb_bus = [] { return kuv::open_usb_bus(); };
    return sources;
}

}  // namespace kuv::station
