// The inventory connection shared by every scanner and poller: a failed query drops the connection, pauses
// on the owner's stop flag and opens a new one; the owner hears of the first failure and of the recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/inventory_connection.h"
#include "fake_inventory.h"

namespace kuv {
namespace {

using namespace std::chrono_literals;
using test::FakeInventoryState;
using PortStep = FakeInventoryState::PortStep;

// The device id doubles as the key that a later test breaks, so that a location lookup for this
// port fails.
const DeviceInventory::ForceLoadPort kPort{"USB\\VID_12D1&PID_FF88\\A", "Boot (COM7)"};
// The second member makes the step a failed query; kAnswer leaves it at its default, which is a
// successful one.
const PortStep kFailed{{}, true};
const PortStep kAnswer{{kPort}};

// A connection over a scripted inventory that counts openings, pauses and reports. Openings can fail too
// (the service not reachable yet): those numbered in `failing_openings`, counted from 1.
class Counted {
  public:
    // Openings and pauses are both counted from 1, so the default stop_at_pause of 0 matches no
    // pause and the owner never asks to stop.
    Counted(std::vector<PortStep> steps, std::set<int> failing_openings = {}, int stop_at_pause = 0)
        : failing_openings_(std::move(failing_openings)), stop_at_pause_(stop_at_pause) {
        state->script_ports(std::move(steps));
    }

    // The callbacks capture this, so the Counted object must outlive the connection it returns and
    // stay where it is.
    InventoryConnection connection() {
        return InventoryConnection({[this]() -> std::unique_ptr<DeviceInventory> {
                                        // Counts before it decides to throw, so an opening that
                                        // fails is included in `opened`.
                                        if (failing_openings_.count(++opened) != 0) {
                                            throw InventoryQueryError("cannot connect");
                                        }
                                        // Every opening shares one state, so a new connection goes
                                        // on in the script where the dropped one left off. With a
                                        // fresh state each time, a script that starts with kFailed
                                        // would fail forever.
                                        return std::make_unique<test::FakeInventory>(state);
                                    },
                                    [this](std::chrono::milliseconds duration) {
                                        EXPECT_EQ(duration, 700ms);
                                        // False is the owner's request to stop, true lets the
                                        // connection try again.
                                        return ++paused != stop_at_pause_;
                                    },
                                    [this](InventoryConnection::Health health, const std::string& text) {
                                        const bool failing = health == InventoryConnection::Health::failing;
                                        reports.push_back((failing ? "failing: " : "recovered: ") + text);
                                    },
                                    700ms});
    }

    std::shared_ptr<FakeInventoryState> state = std::make_shared<FakeInventoryState>();
    int opened = 0;
    int paused = 0;
    std::vector<std::string> reports;

  private:
    std::set<int> failing_openings_;
    int stop_at_pause_;
};

// Carries the text of the first failure in a run, which in these tests is a failed query. The
// "cannot connect" of a later failed opening is therefore not expected in any report.
const std::string kFailing =
    "failing: the device inventory failed: query failed; connecting again every 700 ms";

TEST(InventoryConnection, FailsNTimesThenRecovers) {
    struct Case {
        const char* name;
        std::vector<PortStep> steps;
        std::set<int> failing_openings;
        int openings;
        int pauses;
        std::vector<std::string> reports;
    };
    // In the last case opening 1 works but its query fails, openings 2 and 3 throw, and opening 4
    // gets kAnswer. That makes 4 openings and 3 pauses, and the 3 failed attempts are one query
    // and two openings. A failed opening uses up no step of the script.
    const Case cases[] = {
        {"no failure: one opening, no pause, nothing to tell", {kAnswer}, {}, 1, 0, {}},
        {"one failed query",
         {kFailed, kAnswer},
         {},
         2,
         1,
         {kFailing, "recovered: the device inventory answers again after 1 failed attempt(s)"}},
        {"three failed queries are told once",
         {kFailed, kFailed, kFailed, kAnswer},
         {},
         4,
         3,
         {kFailing, "recovered: the device inventory answers again after 3 failed attempt(s)"}},
        {"a failed query, then two openings that fail",
         {kFailed, kAnswer},
         {2, 3},
         4,
         3,
         {kFailing, "recovered: the device inventory answers again after 3 failed attempt(s)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted counted(c.steps, c.failing_openings);
        InventoryConnection inventory = counted.connection();
        const auto ports = inventory.force_load_ports();
        // An empty result would mean that a pause was ended by a stop; leaving the test here keeps
        // the accesses below off an empty optional.
        ASSERT_TRUE(ports.has_value());
        ASSERT_EQ(ports->size(), 1u);
        EXPECT_EQ(ports->front().caption, "Boot (COM7)");
        EXPECT_EQ(counted.opened, c.openings);
        EXPECT_EQ(counted.paused, c.pauses);
        EXPECT_EQ(counted.reports, c.reports);
        // Later queries keep the connection.
        EXPECT_TRUE(inventory.force_load_ports().has_value());
        // The script is already used up by now: its last step, kAnswer, is given again, and the
        // count of openings must not have moved.
        EXPECT_EQ(counted.opened, c.openings);
    }
}

// A second run of failures after a recovery is told again.
TEST(InventoryConnection, EachRunOfFailuresIsToldOnce) {
    // The first call takes the first two steps and the second call the other three. The number of
    // failed attempts starts again after a recovery, so the second report says 2 and not 3.
    Counted counted({kFailed, kAnswer, kFailed, kFailed, kAnswer});
    InventoryConnection inventory = counted.connection();
    EXPECT_TRUE(inventory.force_load_ports().has_value());
    EXPECT_TRUE(inventory.force_load_ports().has_value());
    EXPECT_EQ(counted.reports,
              (std::vector<std::string>{
                  kFailing, "recovered: the device inventory answers again after 1 failed attempt(s)",
                  kFailing, "recovered: the device inventory answers again after 2 failed attempt(s)"}));
}

TEST(InventoryConnection, AStopDuringAPauseEndsTheQueryWithNothing) {
    // The single failing step repeats. Opening 1 fails its query and pause 1 lets it go on;
    // opening 2 fails as well and pause 2 returns false, which ends the call with an empty result
    // instead of an exception.
    Counted counted({kFailed}, {}, 2);
    InventoryConnection inventory = counted.connection();
    EXPECT_FALSE(inventory.force_load_ports().has_value());
    EXPECT_EQ(counted.paused, 2);
    EXPECT_EQ(counted.opened, 2);  // no opening after the stop
}

// A registry key that cannot be read is the caller's failure: the connection is kept.
TEST(InventoryConnection, OtherFailuresPassToTheCallerAndKeepTheConnection) {
    Counted counted({kAnswer});
    counted.state->break_key(kPort.device_id);
    InventoryConnection inventory = counted.connection();
    // Goes through query(), which runs a callable on the open inventory, so that an exception
    // other than a failed query can be raised inside it.
    const auto read_location = [&] {
        return inventory.query([](DeviceInventory& opened) { return opened.location(kPort.device_id); });
    };
    EXPECT_THROW(read_location(), InventoryKeyError);
    // The second call shows that the first exception left the connection usable: it reaches the
    // broken key again while `opened` stays at 1. No pause and no report may follow either, since
    // this failure does not count as one of the connection's own.
    EXPECT_THROW(read_location(), InventoryKeyError);
    EXPECT_EQ(counted.opened, 1);
    EXPECT_EQ(counted.paused, 0);
    EXPECT_TRUE(counted.reports.empty());
}

}  // namespace
}  // namespace kuv
