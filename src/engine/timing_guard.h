#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_flag.h"
#include "engine/burn_host.h"
#include "engine/time_limit.h"

namespace kuv::engine {

// The guard's numbers: bytes per second allowed and seconds added, per stage, and how often it looks.
struct TimingLimits {
    double force_download_speed_limit = kForceLoadRate.bytes_per_second;
    double fastboot_download_speed_limit = kFastbootRate.bytes_per_second;
    double force_download_other_time = kForceLoadRate.base_seconds;
    double fastboot_download_other_time = kFastbootRate.base_seconds;
    std::chrono::milliseconds poll{100};
};

// The image bytes a configuration names, per stage.
struct ImageTotals {
    std::uintmax_t force_download_total_size = 0;
    std::uintmax_t fastboot_download_total_size = 0;
};

// Adds up the image files of every entry whose tag contains "image": one with an id counts toward the
// force-load total, one with a partition toward the fastboot total (one with both toward both). A path
// without "/" or "\" lies in the configuration's folder; other paths are taken as written. A missing file is
// handed to `warn` once ("WARNING: cannot find {path}") and adds nothing.
ImageTotals image_totals(const LoadedConfig& config, const std::function<void(const std::string&)>& warn);

// The timing guard of a panel: run() derives the time limit of the stage from the configuration's image
// sizes and asks the panel to stop (stop_msg) when the stage takes longer. The stage is the run's (BurnRun);
// a stage whose images add up to 0 bytes has no limit. run() returns once the panel's stop flag is set, once
// `run_over` is set (the panel's worker sets it when the engine's run it watches has ended) or after its
// stop_msg; it looks every TimingLimits::poll. The panel runs it beside each run of its engine; each run
// computes its numbers anew.
class TimingGuard {
  public:
    // Monotonic seconds.
    using Clock = std::function<double()>;

    TimingGuard(BurnHost& host, BurnSignals& outputs, TimingLimits limits = {}, Clock clock = {});

    // Watches the run of `what`.
    void run(const BurnRun& what, const EventFlag* run_over = nullptr);
    // Makes a waiting run look at the stop flag (and `run_over`) now rather than at its next poll. From any
    // thread.
    void wake();

    // The last run's numbers.
    const ImageTotals& totals() const { return totals_; }
    double force_download_time_limit() const { return force_download_time_limit_; }
    double fastboot_download_time_limit() const { return fastboot_download_time_limit_; }

  private:
    BurnHost& host_;
    BurnSignals& signals_;
    TimingLimits limits_;
    Clock clock_;

    std::mutex wake_mutex_;
    std::condition_variable woken_;
    bool wake_requested_ = false;  // guarded by wake_mutex_

    double start_time_ = 0;
    ImageTotals totals_;
    double force_download_time_limit_ = 0;
    double fastboot_download_time_limit_ = 0;
};

// Seconds of the steady clock, the clock of the guard and of the engine's total time.
double monotonic_seconds();

}  // namespace kuv::engine
