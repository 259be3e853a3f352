/*
 * Converts time-outs to whole milliseconds and joins the pieces of a serial response.
 */
#include "device/device_io.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kuv {

std::uint32_t timeout_in_milliseconds(double seconds) {
    constexpr double max_seconds = std::numeric_limits<std::uint32_t>::max() / 1000.0;
    // The negated comparison also refuses NaN, for which seconds > 0 is false.
    if (!(seconds > 0) || seconds > max_seconds) {
        throw RangeError("time-out must be a positive number of seconds, not " + std::to_string(seconds));
    }
    // Whole microseconds first: seconds * 1000 alone turns 0.007 into 7.000000000000001 and so into 8 ms.
    const auto microseconds = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
    const std::uint64_t milliseconds = (microseconds + 999) / 1000;
    // A positive value under half a microsecond has been rounded to 0 and becomes 1 ms.
    return static_cast<std::uint32_t>(milliseconds == 0 ? 1 : milliseconds);
}

Bytes gather_serial_response(std::size_t read_len, const SerialReadSteps& steps) {
    Bytes received = steps.read_once(read_len);
    // Empty reads do not end the loop; with a silent device only an exception from a step does.
    while (received.empty() || steps.input_waiting()) {
        steps.pause(kSerialReadPause);
        const Bytes more = steps.read_once(read_len);
        received.insert(received.end(), more.begin(), more.end());
    }
    return received;
}

}  // namespace kuv
