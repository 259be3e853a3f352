#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/event_flag.h"
#include "engine/events.h"
#include "engine/panel_stage.h"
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

// Adds up the sizes of the configuration's counted image files (CountedImage: an entry with an id counts
// toward the force-load total, one with a partition toward the fastboot total, one with both toward both).
// Each file is the one the engine sends (image_file_path: a relative path lies in the configuration's
// folder); an entry without a path adds nothing. A missing file is handed to `missing` once (its joined path)
// and adds nothing.
ImageTotals image_totals(const LoadedConfig& config, const std::function<void(const std::string&)>& missing);

// The timing guard of a panel: run() derives the time limit of the stage from the configuration's image
// sizes and ends, reporting GuardLimitPassed, when the stage takes longer (the panel then stops the
// download). The stage is the run's (BurnRun); a stage whose images add up to 0 bytes has no limit. run()
// returns once `run_over` is set (the panel's worker sets it when the engine's run it watches has ended or
// is stopped) or after reporting the limit passed; it looks every TimingLimits::poll. The panel runs it
// beside each run of its engine; each run computes its numbers anew. What it has to say goes to its
// reporter as events (GuardFileMissing, GuardStarted, GuardLimitPassed).
class TimingGuard {
  public:
    // Monotonic seconds.
    using Clock = std::function<double()>;

    explicit TimingGuard(Reporter& reporter, TimingLimits limits = {}, Clock clock = {});

    // Watches the run of `what` until `run_over` is set. True when it ended because the stage ran past
    // its limit.
    bool run(const BurnRun& what, const EventFlag& run_over);

    // The last run's numbers.
    const ImageTotals& totals() const { return totals_; }
    double force_download_time_limit() const { return force_download_time_limit_; }
    double fastboot_download_time_limit() const { return fastboot_download_time_limit_; }

  private:
    Reporter& reporter_;
    TimingLimits limits_;
    Clock clock_;

    double start_time_ = 0;
    ImageTotals totals_;
    double force_download_time_limit_ = 0;
    double fastboot_download_time_limit_ = 0;
};

// Seconds of the steady clock, the clock of the guard and of the engine's total time.
double monotonic_seconds();

}  // namespace kuv::engine
