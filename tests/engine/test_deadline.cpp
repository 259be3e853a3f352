#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/deadline.h"
#include "engine/stop_signal.h"

namespace kuv::engine {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineGuard, FiresOnceWhenTheLimitRunsOut) {
    StopSignal fired;
    std::atomic<int> count{0};
    DeadlineGuard guard([&] {
        ++count;
        fired.set();
    });
    guard.set(1h);
    guard.set(0s);  // a new limit replaces what was left
    ASSERT_TRUE(fired.wait_for(10s));
    guard.set(0s);  // an expired guard stays expired
    guard.cancel();
    EXPECT_TRUE(guard.expired());
    EXPECT_EQ(count, 1);
}

TEST(DeadlineGuard, CancelledGuardNeverFiresAndItsThreadEnds) {
    std::atomic<int> count{0};
    {
        DeadlineGuard guard([&] { ++count; });
        guard.set(1h);
        guard.cancel();  // returns at once: the thread wakes on cancel and is joined
        guard.set(0s);   // ignored after cancel
        EXPECT_FALSE(guard.expired());
    }
    DeadlineGuard unused([&] { ++count; });  // never set: no thread at all
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kuv::engine
