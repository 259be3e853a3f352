#pragma once

#include <cstdint>
#include <string>

#include "sim/sim_link.h"

#include "sim/one_shot_event.h"
#include "sim/recorder.h"
#include "sim/scenario.h"
#include "sim/unique_fd.h"

namespace kuv::sim {

// A TCP port on 127.0.0.1 reserved for one simulated fastboot device. The port is bound from construction on,
// so it is known before the device boots; connections are refused until listen() (the device has booted into
// its bootloader) and again after close() (it has rebooted away).
class FastbootPort {
  public:
    // Binds 127.0.0.1:`port`; 0 lets the system choose. Throws IoError.
    explicit FastbootPort(std::uint16_t port);

    std::uint16_t port() const { return port_; }
    // The fastboot tool's serial for this port: "tcp:127.0.0.1:PORT".
    std::string serial() const;

    // Starts accepting connections; binds the port again first when close() gave it up.
    void listen();
    void close();
    int fd() const { return socket_.get(); }

  private:
    static UniqueFd bind_loopback(std::uint16_t port);
    static std::uint16_t bound_port(int socket);

    UniqueFd socket_;
    // Fixed at construction: read from any thread while the device's thread closes and rebinds the socket.
    const std::uint16_t port_;
};

// The bootloader's fastboot device over the fastboot TCP transport: after the client's "FB01" and the
// device's "FB01", every message in either direction is an 8-byte big-endian length followed by that many
// bytes. It answers getvar, download, flash, erase, reboot and the usual commands, stores every flashed
// partition in the device's folder, logs every command, and answers FAIL to the partitions and commands its
// behaviour names.
class FastbootDevice {
  public:
    enum class Outcome {
        Rebooted,            // "reboot" or "continue": the device leaves fastboot
        RebootedBootloader,  // "reboot-bootloader": fastboot again after the boot delay
        Pulled,              // no client for `pulled_after` (see Scenario)
        Stopped,
    };

    // `board`: as for ForceLoadDevice.
    FastbootDevice(int device_index, const FastbootBehaviour& behaviour, DeviceRecorder& recorder,
                   int board = 0);
    // A serve() that has had no client for this long returns Pulled; 0: never.
    void set_pulled_after(std::chrono::milliseconds after) { pulled_after_ = after; }

    // Serves one connection after another on `port` (which must be listening) until a reboot command or stop.
    Outcome serve(FastbootPort& port, const OneShotEvent& stop);

  private:
    class Session;

    int device_index_;
    int board_;
    std::chrono::milliseconds pulled_after_{0};
    // The last download, kept until the next one as on a real device.
    Bytes download_;
    const FastbootBehaviour& behaviour_;
    DeviceRecorder& recorder_;
};

}  // namespace kuv::sim
