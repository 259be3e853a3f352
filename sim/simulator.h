#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <QJsonObject>

#include "sim/one_shot_event.h"
#include "sim/scenario.h"
#include "sim/sim_device.h"
#include "sim/transport.h"

namespace kuv::sim {

struct SimulatorOptions {
    Scenario scenario = default_scenario();
    int device_count = 1;
    // Device n keeps its results in output/devN (see DeviceRecorder); the summary goes to
    // output/summary.json.
    std::filesystem::path output = "kuv-devsim-out";
    // Device n serves fastboot on 127.0.0.1:(base + n); with 0, each device gets a free port.
    std::uint16_t fastboot_base_port = 0;
    SimDevice::PhaseListener on_phase;
};

// Several simulated devices at once, each on its own thread with its own force-load face and fastboot port,
// all following one scenario.
class Simulator {
  public:
    static constexpr int kMaxDevices = 64;

    // Creates every device's folder and binds every fastboot port; nothing is plugged yet. Throws IoError,
    // and kuv::RangeError for a device count outside 1 to kMaxDevices or ports beyond 65535.
    Simulator(SimulatorOptions options, std::unique_ptr<Transport> transport);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Plugs every device's force-load face and starts its thread.
    void start();
    // Stops every device and waits for its thread; afterwards no pty, symlink or port of it is left.
    // Idempotent.
    void stop();

    int device_count() const { return static_cast<int>(devices_.size()); }
    SimDevice& device(int index) { return *devices_.at(static_cast<std::size_t>(index)); }
    const SimDevice& device(int index) const { return *devices_.at(static_cast<std::size_t>(index)); }
    const Transport& transport() const { return *transport_; }
    const std::filesystem::path& output() const { return options_.output; }

    // Set once every device has finished.
    const OneShotEvent& all_finished() const { return all_finished_; }

    // Devices, their addresses, images, partitions, end reasons and CPU use; the process's CPU use too.
    QJsonObject summary() const;
    // Writes summary() to output/summary.json and returns the path.
    std::filesystem::path write_summary() const;

  private:
    SimulatorOptions options_;
    std::unique_ptr<Transport> transport_;
    std::vector<std::unique_ptr<SimDevice>> devices_;
    std::atomic<int> finished_count_{0};
    OneShotEvent all_finished_;
};

}  // namespace kuv::sim
