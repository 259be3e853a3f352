/*
 * Pairs an atomic flag with an eventfd: is_set() needs no system call, while the descriptor wakes
 * threads blocked in poll() and stays readable as long as nobody reads its counter.
 */
#include "sim/one_shot_event.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"

namespace kuv::sim {

OneShotEvent::OneShotEvent() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_.valid()) {
        throw IoError(std::string("cannot create an event descriptor: ") + std::strerror(errno));
    }
}

void OneShotEvent::set() {
    // Stored before the write, so a thread woken by the descriptor already finds the flag set.
    set_.store(true, std::memory_order_release);
    const std::uint64_t one = 1;
    // The counter only has to become non-zero; a failed write means it already is (EAGAIN at its maximum).
    [[maybe_unused]] const auto written = ::write(event_.get(), &one, sizeof one);
}

bool OneShotEvent::wait_for(std::chrono::milliseconds duration) const {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!is_set()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // The result of poll is not needed: after a wake-up, time-out or signal the loop checks
        // flag and time again.
        pollfd watched{event_.get(), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace kuv::sim
