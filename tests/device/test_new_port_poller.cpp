#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/usb_ids.h"
#include "device/new_port_poller.h"
#include "fake_inventory.h"
#include "scripted_bus.h"

namespace kuv {
namespace {

// One look at the plugged force-load ports, by port number; nothing for a failed look.
using Look = std::optional<std::vector<int>>;

struct Case {
    const char* name;
    std::vector<Look> looks;
    std::vector<int> baseline;
    std::vector<std::vector<int>> reported_per_poll;
    int failures;
    // Runs of failures in a row: the inventory tells the first failure of each run only.
    int failure_runs;
};

const Case kCases[] = {
    {"an already plugged port is not reported, a newly plugged one is",
     {Look{{4}}, Look{{4}}, Look{{4, 5}}, Look{{4, 5}}},
     {4},
     {{}, {5}, {}},
     0,
     0},
    {"a port missing from one poll is reported again",
     {Look{{4, 5}}, Look{{5}}, Look{{4, 5}}},
     {4, 5},
     {{}, {4}},
     0,
     0},
    {"several new ports at once", {Look{std::vector<int>{}}, Look{{7, 3}}}, {}, {{3, 7}}, 0, 0},
    {"failed looks are reported and repeated",
     {std::nullopt, Look{{4}}, std::nullopt, std::nullopt, Look{{4, 6}}},
     {4},
     {{6}},
     3,
     2},
};

std::string caption(int port) {
    return "Boot Device (COM" + std::to_string(port) + ")";
}

UsbLocation location(int port) {
    return {1, {2, port}};
}

// The same script through either source; names() turns port numbers into the names that source reports.
class Source {
  public:
    virtual ~Source() = default;
    virtual NewPortPoller poller(const std::vector<Look>& looks, NewPortPoller::FailureReport report) = 0;
    virtual std::string name(int port) const = 0;
    // How many failure reports a case gives.
    virtual int reports_of(const Case& c) const = 0;

    std::vector<std::string> names(const std::vector<int>& ports) const {
        std::set<std::string> sorted;
        for (int port : ports) {
            sorted.insert(name(port));
        }
        return {sorted.begin(), sorted.end()};
    }
};

class InventorySource : public Source {
  public:
    NewPortPoller poller(const std::vector<Look>& looks, NewPortPoller::FailureReport report) override {
        std::vector<test::FakeInventoryState::PortStep> steps;
        for (const Look& look : looks) {
            test::FakeInventoryState::PortStep step{{}, !look};
            for (int port : look.value_or(std::vector<int>{})) {
                step.result.push_back({"USB\\VID_12D1&PID_FF88\\" + std::to_string(port), caption(port)});
            }
            steps.push_back(step);
        }
        state->script_ports(steps);
        return NewPortPoller::over_inventory(
            {[this] {
                 ++opened;
                 return std::make_unique<test::FakeInventory>(state);
             },
             [this](std::chrono::milliseconds) { return ++pauses != stop_at_pause; },
             [report](InventoryConnection::Health health, const std::string& text) {
                 if (report && health == InventoryConnection::Health::failing) {
                     report(text);
                 }
             },
             std::chrono::milliseconds(1)});
    }
    std::string name(int port) const override { return caption(port); }
    int reports_of(const Case& c) const override { return c.failure_runs; }

    std::shared_ptr<test::FakeInventoryState> state = std::make_shared<test::FakeInventoryState>();
    int opened = 0;
    int pauses = 0;
    int stop_at_pause = 0;  // none
};

class UsbSource : public Source {
  public:
    NewPortPoller poller(const std::vector<Look>& looks, NewPortPoller::FailureReport report) override {
        std::vector<test::ScriptedBus::Look> bus_looks;
        for (const Look& look : looks) {
            if (!look) {
                bus_looks.emplace_back(std::nullopt);
                continue;
            }
            // A fastboot device and another vendor's device are on the bus all the time: never reported.
            std::vector<UsbDevice> devices{{location(9), 2, kFastbootVendorId, kFastbootProductId},
                                           {location(8), 3, kForceLoadVendorId, 0x1234}};
            for (int port : *look) {
                devices.push_back({location(port), static_cast<std::uint8_t>(10 + port), kForceLoadVendorId,
                                   kForceLoadProductId});
            }
            bus_looks.emplace_back(devices);
        }
        bus = std::make_unique<test::ScriptedBus>(bus_looks);
        return NewPortPoller::over_usb_bus(bus->opener(), std::move(report), std::chrono::milliseconds(1));
    }
    std::string name(int port) const override { return location(port).port_name(); }
    int reports_of(const Case& c) const override { return c.failures; }

    std::unique_ptr<test::ScriptedBus> bus;
};

template <typename S>
void run_cases() {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        S source;
        std::vector<std::string> reports;
        NewPortPoller poller =
            source.poller(c.looks, [&](const std::string& what) { reports.push_back(what); });
        const std::set<std::string> baseline = poller.baseline();
        EXPECT_EQ(std::vector<std::string>(baseline.begin(), baseline.end()), source.names(c.baseline));
        for (const std::vector<int>& reported : c.reported_per_poll) {
            EXPECT_EQ(poller.poll(), source.names(reported));
        }
        EXPECT_EQ(reports.size(), static_cast<std::size_t>(source.reports_of(c)));
    }
}

TEST(NewPortPoller, InventoryCaptions) {
    run_cases<InventorySource>();
}

TEST(NewPortPoller, UsbPortNames) {
    run_cases<UsbSource>();
}

// After a failed query the inventory's connection is dropped and a new one opened after a pause: a connection
// that lost its service fails every call for good.
TEST(NewPortPoller, AFailedInventoryQueryPausesAndOpensTheInventoryAgain) {
    InventorySource inventory;
    NewPortPoller poller = inventory.poller({Look{{4}}, std::nullopt, std::nullopt, Look{{4, 6}}}, {});
    poller.baseline();
    EXPECT_EQ(poller.poll(), std::vector<std::string>{caption(6)});
    EXPECT_EQ(inventory.pauses, 2);
    EXPECT_EQ(inventory.opened, 3);
}

// A board pulled and the next one plugged between two looks: the port never went missing, but its device
// enumerated anew (another device number) and is a new board; the same device seen again is not.
TEST(NewPortPoller, ADeviceEnumeratedAnewOnTheSamePortIsNew) {
    const auto look = [](std::uint8_t address) {
        return std::optional<std::vector<UsbDevice>>(
            std::vector<UsbDevice>{{location(4), address, kForceLoadVendorId, kForceLoadProductId}});
    };
    test::ScriptedBus bus({look(10), look(10), look(11), look(11)});
    NewPortPoller poller = NewPortPoller::over_usb_bus(bus.opener());
    poller.baseline();
    EXPECT_EQ(poller.poll(), std::vector<std::string>{});
    EXPECT_EQ(poller.poll(), std::vector<std::string>{location(4).port_name()});
    EXPECT_EQ(poller.poll(), std::vector<std::string>{});
}

TEST(NewPortPoller, TheInventoryIsOpenedOnceAndTheBusForEveryLook) {
    InventorySource inventory;
    NewPortPoller by_inventory = inventory.poller({Look{{4}}}, {});
    by_inventory.baseline();
    by_inventory.poll();
    by_inventory.poll();
    EXPECT_EQ(inventory.opened, 1);

    UsbSource usb;
    NewPortPoller by_bus = usb.poller({Look{{4}}}, {});
    by_bus.baseline();
    by_bus.poll();
    by_bus.poll();
    EXPECT_EQ(usb.bus->opened(), 3u);
}

TEST(NewPortPoller, AStopEndsLooksThatKeepFailing) {
    InventorySource inventory;
    inventory.stop_at_pause = 3;
    NewPortPoller by_inventory = inventory.poller({Look{{4}}, std::nullopt}, {});
    by_inventory.baseline();
    EXPECT_THROW(by_inventory.poll(), WaitStopped);
    EXPECT_EQ(inventory.pauses, 3);

    UsbSource usb;
    NewPortPoller by_bus = usb.poller({Look{{4}}, std::nullopt}, {});
    by_bus.baseline();
    int asked = 0;
    EXPECT_THROW(by_bus.poll([&] { return ++asked == 3; }), WaitStopped);
    EXPECT_EQ(asked, 3);
}

// A bus that keeps failing is looked at again after a pause each time, not in a tight loop.
TEST(NewPortPoller, FailedLooksOfTheBusAreRepeatedAfterAPause) {
    test::ScriptedBus bus({std::nullopt, std::nullopt, std::nullopt,
                           std::optional<std::vector<UsbDevice>>(std::vector<UsbDevice>{})});
    NewPortPoller poller = NewPortPoller::over_usb_bus(bus.opener(), {}, std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    poller.baseline();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(bus.opened(), 4u);
}

}  // namespace
}  // namespace kuv
