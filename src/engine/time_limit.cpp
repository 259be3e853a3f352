#include "engine/time_limit.h"

namespace kuv::engine {

double stage_time_limit(const StageRate& rate, std::int64_t bytes, LimitRounding rounding,
                        std::int64_t extra_seconds) {
    // Whole seconds by integer division: a quotient of doubles can round up to the next whole second.
    const double image_seconds =
        rounding == LimitRounding::whole_seconds
            ? static_cast<double>(bytes / static_cast<std::int64_t>(rate.bytes_per_second))
            : static_cast<double>(bytes) / rate.bytes_per_second;
    return rate.base_seconds + image_seconds + static_cast<double>(extra_seconds);
}

}  // namespace kuv::engine
