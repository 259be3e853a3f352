#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/fastboot_device.h"
#include "sim/one_shot_event.h"
#include "sim/recorder.h"
#include "sim/scenario.h"
#include "sim/transport.h"

namespace kuv::sim {

// Where a simulated device is in its life. The order is the order of the life.
enum class DevicePhase { Created, ForceLoad, Booting, Fastboot, Finished };

const char* to_string(DevicePhase phase);

// One simulated device from plug-in to its end, on a thread of its own: the force-load boot ROM until the
// reboot trigger, then the force-load face goes away, the boot delay passes and the fastboot device comes up
// on its TCP port until "reboot". A scripted unplug, a closed link or stop() ends it early.
class SimDevice {
  public:
    using Clock = std::chrono::steady_clock;
    // Called on the device's thread whenever its phase changes; `detail` says why or where.
    using PhaseListener = std::function<void(int device_index, DevicePhase phase, const std::string& detail)>;

    struct Options {
        int index = 0;
        std::filesystem::path folder;     // the device's output folder
        std::uint16_t fastboot_port = 0;  // 0: any free port
        Clock::time_point epoch = Clock::now();
        PhaseListener on_phase;
    };

    // Creates the output folder and binds the fastboot port. Throws IoError.
    SimDevice(Options options, const Scenario& scenario, Transport& transport);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Plugs the force-load face (so force_load_address() is known when it returns) and starts the thread.
    void start();
    // Asks the device to end its life wherever it is, without waiting.
    void request_stop() { stop_.set(); }
    // Ends the device's life wherever it is and waits for its thread. Idempotent.
    void stop();

    int index() const { return options_.index; }
    DevicePhase phase() const;
    // Waits until the device has reached `phase` or a later one; false when the time ran out.
    bool wait_for_phase(DevicePhase phase, std::chrono::milliseconds timeout) const;
    // Set once the device has finished.
    const OneShotEvent& finished() const { return finished_; }
    // Why it finished: "rebooted", "unplugged by a fault", "link closed", "stopped", or "error: ...".
    std::string end_reason() const;

    std::string force_load_address() const;
    std::uint16_t fastboot_port() const { return fastboot_port_.port(); }
    std::string fastboot_serial() const { return fastboot_port_.serial(); }
    const DeviceRecorder& recorder() const { return recorder_; }

    // CPU time the device's thread has used so far, in seconds.
    double cpu_seconds() const;

  private:
    void run();
    void plug_force_load();
    // The life of the device's board number `board` (from 0); returns why it ended.
    std::string run_life(int board);
    void enter(DevicePhase phase, const std::string& detail);

    Options options_;
    const Scenario& scenario_;
    Transport& transport_;
    DeviceRecorder recorder_;
    FastbootPort fastboot_port_;
    std::unique_ptr<SimLink> link_;
    std::string force_load_address_;
    OneShotEvent stop_;
    OneShotEvent finished_;
    mutable std::mutex state_mutex_;
    mutable std::condition_variable phase_changed_;
    DevicePhase phase_ = DevicePhase::Created;
    std::string end_reason_;
    std::atomic<double> final_cpu_seconds_{-1.0};
    std::thread thread_;
    std::optional<pthread_t> native_thread_;
};

}  // namespace kuv::sim
