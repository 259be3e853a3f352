/*
 * Turns the sizes of a run's image files into a time limit and watches the clock against it. run()
 * totals the files, starts the clock, computes and reports the limits of both stages, then polls
 * only the stage the run is in. Totals and limits stay in the members for the accessors until the
 * next run() overwrites them.
 */
#include "engine/timing_guard.h"

#include "plans/download_plan.h"
#include "plans/window_config.h"

namespace kuv::engine {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ImageTotals image_totals(const LoadedConfig& config, const std::function<void(const std::string&)>& missing) {
    ImageTotals totals;
    for (const CountedImage& image : config.counted_images) {
        const std::optional<std::uintmax_t> size = image_file_size(image.path);
        if (!size) {
            missing(image.path);
            continue;
        }
        if (image.force_load) {
            totals.force_download_total_size += *size;
        }
        if (image.fastboot) {
            totals.fastboot_download_total_size += *size;
        }
    }
    return totals;
}

TimingGuard::TimingGuard(Reporter& reporter, TimingLimits limits, Clock clock)
    : reporter_(reporter), limits_(limits), clock_(clock ? std::move(clock) : monotonic_seconds) {}

bool TimingGuard::run(const BurnRun& what, const EventFlag& run_over) {
    // Without a configuration both totals stay 0, so the loop below only waits for run_over.
    totals_ = what.config ? image_totals(
                                *what.config,
                                [this](const std::string& path) { reporter_.report(GuardFileMissing{path}); })
                          : ImageTotals{};
    // Read after the files are sized, so that time does not count against the limit.
    start_time_ = clock_();
    // With the default limits, 1024000 force-load bytes give 120 + 100 = 220 seconds.
    force_download_time_limit_ =
        stage_time_limit({limits_.force_download_other_time, limits_.force_download_speed_limit},
                         static_cast<std::int64_t>(totals_.force_download_total_size), LimitRounding::exact);
    fastboot_download_time_limit_ = stage_time_limit(
        {limits_.fastboot_download_other_time, limits_.fastboot_download_speed_limit},
        static_cast<std::int64_t>(totals_.fastboot_download_total_size), LimitRounding::exact);
    reporter_.report(GuardStarted{start_time_, totals_.force_download_total_size,
                                  totals_.fastboot_download_total_size, force_download_time_limit_,
                                  fastboot_download_time_limit_});

    const bool force_load = what.stage.is_force_load();
    const std::uintmax_t total =
        force_load ? totals_.force_download_total_size : totals_.fastboot_download_total_size;
    const double limit = force_load ? force_download_time_limit_ : fastboot_download_time_limit_;
    while (!run_over.is_set()) {
        const double elapsed = clock_() - start_time_;
        if (total != 0 && elapsed > limit) {
            reporter_.report(GuardLimitPassed{force_load ? GuardStage::force_load : GuardStage::fastboot});
            return true;
        }
        // The wait is also the pause between looks: setting run_over ends it early, while a passed
        // limit may be noticed about one poll late.
        if (run_over.wait_for(limits_.poll)) {
            return false;
        }
    }
    return false;
}

}  // namespace kuv::engine
