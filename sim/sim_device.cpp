/*
 * Drives one simulated device on a thread of its own, board after board, and publishes its
 * progress. start() may plug in the first board on the caller's thread; from then on link_ belongs
 * to run() until stop() has joined the thread. For each board, run() calls run_life(), which goes
 * from the boot ROM to the fastboot loop and returns a reason text. enter() publishes phases under
 * state_mutex_, which the state getters take as well.
 */
#include "sim/sim_device.h"

#include <pthread.h>
#include <time.h>

#include <QJsonObject>

#include "sim/forceload_device.h"

namespace kuv::sim {
namespace {

// Gives 0.0 on failure, not a negative number, because cpu_seconds() takes a negative stored value
// to mean "not finished". 1 s and 500000000 ns give 1.5.
double thread_cpu_seconds(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// run() compares the text with "stopped" to skip the remaining boards, so that word must stay the
// same here, in run_life() and in run().
const char* outcome_reason(ForceLoadDevice::Outcome outcome) {
    switch (outcome) {
        case ForceLoadDevice::Outcome::Reboot:
            return "rebooted";
        case ForceLoadDevice::Outcome::Unplugged:
            return "unplugged by a fault";
        case ForceLoadDevice::Outcome::LinkClosed:
            return "link closed";
        case ForceLoadDevice::Outcome::Stopped:
            return "stopped";
        case ForceLoadDevice::Outcome::Pulled:
            return "pulled";
    }
    return "stopped";
}

}  // namespace

const char* to_string(DevicePhase phase) {
    switch (phase) {
        case DevicePhase::Created:
            return "created";
        case DevicePhase::ForceLoad:
            return "force-load";
        case DevicePhase::Booting:
            return "booting";
        case DevicePhase::Fastboot:
            return "fastboot";
        case DevicePhase::Finished:
            return "finished";
    }
    return "unknown";
}

// options_ is declared first and so takes over the argument first; the recorder and the port must
// read options_, not the moved-from parameter. The scenario and the transport are held by
// reference and must outlive the device.
SimDevice::SimDevice(Options options, const Scenario& scenario, Transport& transport)
    : options_(std::move(options)),
      scenario_(scenario),
      transport_(transport),
      recorder_(options_.index, options_.folder, options_.epoch),
      fastboot_port_(options_.fastboot_port) {}

SimDevice::~SimDevice() {
    stop();
}

void SimDevice::start() {
    // With a plug time of 0 the link exists before the thread does. Otherwise run_life() waits: a
    // delay of 100 ms and an interval of 50 ms put device 2 at 200 ms.
    if (scenario_.plug_time(options_.index).count() == 0) {
        plug_force_load();
    }
    thread_ = std::thread([this] { run(); });
    native_thread_ = thread_.native_handle();
}

void SimDevice::plug_force_load() {
    link_ = transport_.plug_force_load(options_.index);
    std::lock_guard lock(state_mutex_);
    force_load_address_ = transport_.force_load_address(options_.index);
}

void SimDevice::stop() {
    stop_.set();
    if (thread_.joinable()) {
        thread_.join();
    }
    // A device that never started still owns its force-load face.
    if (link_) {
        link_->unplug();
        link_.reset();
    }
}

DevicePhase SimDevice::phase() const {
    std::lock_guard lock(state_mutex_);
    return phase_;
}

// Compares by enum order, so Finished also satisfies a wait for Fastboot, even if the device never
// got there. The phase moves back for a next board or a reboot into the bootloader.
bool SimDevice::wait_for_phase(DevicePhase phase, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_mutex_);
    return phase_changed_.wait_for(lock, timeout, [&] { return phase_ >= phase; });
}

std::string SimDevice::end_reason() const {
    std::lock_guard lock(state_mutex_);
    return end_reason_;
}

std::string SimDevice::force_load_address() const {
    std::lock_guard lock(state_mutex_);
    return force_load_address_;
}

double SimDevice::cpu_seconds() const {
    const double final_seconds = final_cpu_seconds_.load();
    if (final_seconds >= 0) {
        return final_seconds;
    }
    // Not finished: the thread has not been joined (it stores its final time first), so its handle is valid.
    clockid_t clock{};
    if (!native_thread_ || ::pthread_getcpuclockid(*native_thread_, &clock) != 0) {
        return 0.0;
    }
    return thread_cpu_seconds(clock);
}

// The lock is released before the listener runs, so the listener may call phase() or end_reason(),
// which take the same non-recursive mutex. Phase and reason change under one lock: whoever sees
// Finished finds the reason set.
void SimDevice::enter(DevicePhase phase, const std::string& detail) {
    {
        std::lock_guard lock(state_mutex_);
        phase_ = phase;
        if (phase == DevicePhase::Finished) {
            end_reason_ = detail;
        }
    }
    phase_changed_.notify_all();
    if (options_.on_phase) {
        options_.on_phase(options_.index, phase, detail);
    }
}

std::string SimDevice::run_life(int board) {
    if (!link_) {
        // Plugged in later, as a board that someone connects while the host already watches the bus.
        if (stop_.wait_for(scenario_.plug_time(options_.index))) {
            return "stopped";
        }
        plug_force_load();
    }
    enter(DevicePhase::ForceLoad, force_load_address());
    ForceLoadDevice boot_rom(options_.index, scenario_, recorder_, board);
    const auto outcome = boot_rom.run(*link_, stop_);
    // The force-load face goes away whatever ended the phase.
    link_->unplug();
    if (outcome != ForceLoadDevice::Outcome::Reboot) {
        return outcome_reason(outcome);
    }
    FastbootDevice bootloader(options_.index, scenario_.fastboot, recorder_, board);
    bootloader.set_pulled_after(scenario_.pulled_after);
    while (true) {
        enter(DevicePhase::Booting, "");
        if (stop_.wait_for(scenario_.boot_delay)) {
            return "stopped";
        }
        fastboot_port_.listen();
        transport_.plug_fastboot(options_.index, fastboot_port_.port());
        // The destructor runs on every way out of the round: a return, an exception, or the break
        // that loops again. The fastboot face is therefore gone before Booting is entered once
        // more.
        struct Unplug {
            SimDevice& device;
            ~Unplug() {
                device.transport_.unplug_fastboot(device.options_.index);
                device.fastboot_port_.close();
            }
        } unplug_when_done{*this};
        enter(DevicePhase::Fastboot, fastboot_port_.serial());
        switch (bootloader.serve(fastboot_port_, stop_)) {
            case FastbootDevice::Outcome::Rebooted:
                return "rebooted";
            case FastbootDevice::Outcome::Stopped:
                return "stopped";
            case FastbootDevice::Outcome::Pulled:
                return "pulled";
            case FastbootDevice::Outcome::RebootedBootloader:
                break;
        }
    }
}

void SimDevice::run() {
    std::string reason;
    try {
        for (int board = 0; board < scenario_.boards_per_device; ++board) {
            if (board > 0) {
                // The next board takes the place of the one that has just ended.
                link_.reset();
                if (stop_.wait_for(scenario_.replug_delay)) {
                    reason = "stopped";
                    break;
                }
                plug_force_load();
            }
            reason = run_life(board);
            if (reason == "stopped") {
                break;
            }
        }
    } catch (const std::exception& error) {
        // The try surrounds the whole loop, so an exception also ends the boards still to come.
        reason = std::string("error: ") + error.what();
    }
    if (link_) {
        link_->unplug();
    }
    fastboot_port_.close();
    // Measured on the device's own thread and stored before Finished is announced, so a listener
    // reacting to that phase already reads the final time.
    final_cpu_seconds_.store(thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID));
    try {
        recorder_.event(QStringLiteral("finished"),
                        {{QStringLiteral("reason"), QString::fromStdString(reason)}});
    } catch (const std::exception&) {
        // The transcript cannot be written; the reason is still kept and shown by the simulator.
    }
    enter(DevicePhase::Finished, reason);
    finished_.set();
}

}  // namespace kuv::sim
