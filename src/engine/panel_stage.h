#pragma once

// Which stage of a download a window panel's run carries out, as a value: read once when a device is bound
// to the panel or the board comes back as a fastboot device, and handed to each run with the panel's
// configuration. Nothing after that reads a device name again to find out what it names.

#include <memory>
#include <string>
#include <variant>

#include "device/port_address.h"
#include "plans/window_config.h"

namespace kuv::engine {

// The board in its boot ROM's force-load state, on a port the run opens.
struct ForceLoad {
    std::string name;  // as it was bound: the name the panel shows and its records carry
    PortAddress port;
    // Why the name names no port that can be opened (a "/usb/" name whose numbers are out of range), empty
    // when it does: opening the port fails with it.
    std::string unreadable;
};

// The board as a fastboot device: the serial number the fastboot tool is given.
struct Fastboot {
    std::string serial;
};

class PanelStage {
  public:
    PanelStage(ForceLoad force_load) : stage_(std::move(force_load)) {}  // NOLINT: a stage is either kind
    PanelStage(Fastboot fastboot) : stage_(std::move(fastboot)) {}       // NOLINT

    // Reads a bound device name by the rules of the platform branch `os`: a force-load port (Windows: the
    // name holds "COM" as written; Linux: a "/usb/<bus>-<port path>" or "/dev/..." name), else a fastboot
    // serial number. A "/usb/" name whose numbers are out of range is still a force-load port: the panel
    // binds it and its opening fails.
    static PanelStage of_device(Os os, const std::string& name);

    bool is_force_load() const { return std::holds_alternative<ForceLoad>(stage_); }
    // The port of a force-load stage; nullptr for a fastboot stage.
    const ForceLoad* force_load() const { return std::get_if<ForceLoad>(&stage_); }
    // The port's name or the serial number.
    const std::string& device_name() const;

  private:
    std::variant<ForceLoad, Fastboot> stage_;
};

// What one run of a panel's engine and timing guard works on, handed to the run as it starts: a
// configuration loaded or a device switched during the run is the next run's.
struct BurnRun {
    PanelStage stage;
    std::shared_ptr<const LoadedConfig> config;  // none while the panel has no configuration
};

}  // namespace kuv::engine
