#include "engine/timing_guard.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "core/loggers.h"
#include "plans/window_config.h"

namespace kuv::engine {
namespace {

bool has_separator(const std::string& path) {
    return path.find_first_of("/\\") != std::string::npos;
}

std::string fixed(double value) {
    return std::to_string(value);
}

}  // namespace

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ImageTotals image_totals(const LoadedConfig& config, const std::function<void(const std::string&)>& warn) {
    ImageTotals totals;
    const std::string& folder = config.folder;
    for (const ConfigSection& section : config.sections) {
        for (const ConfigEntry& entry : section.entries) {
            if (entry.tag.find("image") == std::string::npos) {
                continue;
            }
            const std::string* path_attribute = find_attribute(entry.attributes, "path");
            if (path_attribute == nullptr || path_attribute->empty()) {
                continue;
            }
            const std::string path =
                has_separator(*path_attribute) ? *path_attribute : folder + *path_attribute;
            std::error_code error;
            const auto file = std::filesystem::u8path(path);
            const bool exists = std::filesystem::is_regular_file(file, error);
            const std::uintmax_t size = exists ? std::filesystem::file_size(file, error) : 0;
            if (!exists || error) {
                warn("WARNING: cannot find " + path);
                continue;
            }
            if (find_attribute(entry.attributes, "id") != nullptr) {
                totals.force_download_total_size += size;
            }
            if (find_attribute(entry.attributes, "partition") != nullptr) {
                totals.fastboot_download_total_size += size;
            }
        }
    }
    return totals;
}

TimingGuard::TimingGuard(BurnHost& host, BurnSignals& outputs, TimingLimits limits, Clock clock)
    : host_(host), signals_(outputs), limits_(limits), clock_(clock ? std::move(clock) : monotonic_seconds) {}

void TimingGuard::run(const BurnRun& what, const EventFlag* run_over) {
    const std::string& dev_name = what.stage.device_name();
    totals_ = what.config ? image_totals(*what.config,
                                         [this](const std::string& warning) { signals_.log_msg(warning); })
                          : ImageTotals{};
    start_time_ = clock_();
    force_download_time_limit_ =
        stage_time_limit({limits_.force_download_other_time, limits_.force_download_speed_limit},
                         static_cast<std::int64_t>(totals_.force_download_total_size), LimitRounding::exact);
    fastboot_download_time_limit_ = stage_time_limit(
        {limits_.fastboot_download_other_time, limits_.fastboot_download_speed_limit},
        static_cast<std::int64_t>(totals_.fastboot_download_total_size), LimitRounding::exact);
    logger().info(dev_name + ">>> timing start " + fixed(start_time_) + ", force download size " +
                  std::to_string(totals_.force_download_total_size) + ", fastboot download size " +
                  std::to_string(totals_.fastboot_download_total_size) + ", force download time limit " +
                  fixed(force_download_time_limit_) + ", fastboot download time limit " +
                  fixed(fastboot_download_time_limit_));

    while (!host_.stop_flag() && !(run_over != nullptr && run_over->is_set())) {
        const double elapsed = clock_() - start_time_;
        if (what.stage.is_force_load()) {
            if (totals_.force_download_total_size != 0 && elapsed > force_download_time_limit_) {
                signals_.log_msg("=======强制升级超时=======");
                signals_.stop_msg();
                return;
            }
        } else if (totals_.fastboot_download_total_size != 0 && elapsed > fastboot_download_time_limit_) {
            signals_.log_msg("=======fastboot升级超时=======");
            signals_.stop_msg();
            return;
        }
        std::unique_lock<std::mutex> lock(wake_mutex_);
        woken_.wait_for(lock, limits_.poll, [this] { return wake_requested_; });
        wake_requested_ = false;
    }
}

void TimingGuard::wake() {
    {
        const std::lock_guard<std::mutex> guard(wake_mutex_);
        wake_requested_ = true;
    }
    woken_.notify_all();
}

}  // namespace kuv::engine
