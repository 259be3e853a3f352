#include "engine/panel_stage.h"

#include "core/errors.h"

namespace kuv::engine {

PanelStage PanelStage::of_device(Os os, const std::string& name) {
    // "COM" as written, not upper-cased first: a fastboot serial number holding "com" in lower case (such as
    // "8com7a1") is not a serial port. The window's port names come from the system, in upper case.
    if (!check_force_load_dev(os, name)) {
        return Fastboot{name};
    }
    try {
        return ForceLoad{name, parse_port_address(os, name), {}};
    } catch (const NumberFormatError& unreadable) {
        PortAddress port;
        port.name = name;
        port.kind = PortAddress::Kind::usb_location;
        return ForceLoad{name, port, unreadable.what()};
    }
}

const std::string& PanelStage::device_name() const {
    if (const ForceLoad* port = force_load()) {
        return port->name;
    }
    return std::get<Fastboot>(stage_).serial;
}

}  // namespace kuv::engine
