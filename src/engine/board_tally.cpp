/*
 * Moves a finished board from the running count to done or failed, and keeps its end time for the
 * hourly figure.
 */
#include "engine/board_tally.h"

#include <algorithm>

#include "engine/board_record.h"

namespace kuv::engine {
namespace {

constexpr std::chrono::hours kWindow{1};

}  // namespace

void BoardTally::ended(const Outcome& outcome, Clock::time_point when) {
    // An end without a start leaves 0; the unsigned count would otherwise wrap.
    if (running_ > 0) {
        --running_;
    }
    if (outcome.succeeded()) {
        ++done_;
    } else {
        ++failed_by_status_[record_status(outcome.kind)];
    }
    recent_ends_.push_back(when);
    while (!recent_ends_.empty() && recent_ends_.front() <= when - kWindow) {
        recent_ends_.pop_front();
    }
}

std::size_t BoardTally::failed() const {
    std::size_t count = 0;
    for (const auto& entry : failed_by_status_) {
        count += entry.second;
    }
    return count;
}

std::size_t BoardTally::ended_in_last_hour(Clock::time_point now) const {
    // Filters again, since old ends are dropped only when another board ends; one from 10:00 no
    // longer counts at 11:00.
    return static_cast<std::size_t>(
        std::count_if(recent_ends_.begin(), recent_ends_.end(),
                      [now](Clock::time_point end) { return end > now - kWindow && end <= now; }));
}

}  // namespace kuv::engine
