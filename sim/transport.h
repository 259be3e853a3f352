#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/sim_link.h"

namespace kuv::sim {

// How the simulated devices appear to the host: as pseudo-terminals (PtyTransport) or as emulated USB
// devices. The device engines never see which; they get a SimLink for the force-load face, and the fastboot
// face is always served over TCP on 127.0.0.1 by the simulator itself (the fastboot tool reaches it with
// `-s tcp:127.0.0.1:PORT`); a transport only makes that face visible to the host in its own way, e.g. as a
// USB device with the fastboot ids on the same port.
//
// Each device calls these from its own thread, for its own index: implementations must allow concurrent calls
// for different indices.
class Transport {
  public:
    virtual ~Transport() = default;

    // Short name for messages and the summary ("pty", "usb").
    virtual std::string name() const = 0;

    // Makes the force-load face of device `device_index` appear; returns the device's end of it. The device
    // unplugs the link when it reboots or a fault unplugs it. Throws kuv::IoError when it cannot.
    virtual std::unique_ptr<SimLink> plug_force_load(int device_index) = 0;

    // Where the host finds the force-load face (a pty path, a USB location); valid after plug_force_load.
    virtual std::string force_load_address(int device_index) const = 0;

    // Makes the fastboot face appear once the device's TCP server on 127.0.0.1:tcp_port accepts connections,
    // and removes it again when the device leaves fastboot.
    virtual void plug_fastboot(int device_index, std::uint16_t tcp_port) = 0;
    virtual void unplug_fastboot(int device_index) = 0;
};

}  // namespace kuv::sim
