#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>

#include "engine/outcome.h"

namespace kuv::engine {

// A station's count of its boards since it opened: how many ended done, how many failed (by their record
// status), how many run now, and how many ended within the last hour. A value: one owner updates and reads
// it (a front end's own thread); it keeps at most an hour of end times.
class BoardTally {
  public:
    using Clock = std::chrono::steady_clock;

    void started() { ++running_; }
    void ended(const Outcome& outcome, Clock::time_point when = Clock::now());

    std::size_t done() const { return done_; }
    std::size_t failed() const;
    std::size_t running() const { return running_; }
    // Failed boards by record status (record_status), in increasing status.
    const std::map<int, std::size_t>& failed_by_status() const { return failed_by_status_; }
    // Boards that ended in the hour up to `now`: boards per hour over the last hour.
    std::size_t ended_in_last_hour(Clock::time_point now = Clock::now()) const;

  private:
    std::size_t done_ = 0;
    std::size_t running_ = 0;
    std::map<int, std::size_t> failed_by_status_;
    std::deque<Clock::time_point> recent_ends_;  // in the order the boards ended
};

}  // namespace kuv::engine
