#pragma once

// The time a stage of a download is allowed, for both front ends: a fixed part plus the stage's image bytes
// at an assumed rate. The numbers are the same for the console's watchdog and the window's timing guard.

#include <cstdint>

namespace kuv::engine {

struct StageRate {
    double base_seconds;      // the fixed part
    double bytes_per_second;  // the rate assumed for the images
};

// The force-load (serial) stage: 120 s and 10 KiB per second.
inline constexpr StageRate kForceLoadRate{120, 10240};
// The fastboot stage: 60 s and 3 MiB per second.
inline constexpr StageRate kFastbootRate{60, 3145728};

// How the image part of a limit is counted: whole seconds rounded down (the console's watchdog counts whole
// seconds), or exactly (the window's guard compares fractions of a second).
enum class LimitRounding { whole_seconds, exact };

// base + bytes / rate (+ extra_seconds, the console's delay commands), in seconds.
double stage_time_limit(const StageRate& rate, std::int64_t bytes, LimitRounding rounding,
                        std::int64_t extra_seconds = 0);

}  // namespace kuv::engine
