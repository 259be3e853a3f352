// The window's automatic detection: the new-port scanner's thread against a scripted device inventory and a
// scripted USB bus; its reports arrive queued in the window's thread.
#include <gtest/gtest.h>

#include <QThread>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/usb_ids.h"
#include "device/fake_inventory.h"
#include "device/scripted_bus.h"
#include "scanner_test_support.h"
#include "station/new_dev_scanner.h"

namespace kuv::station {
namespace {

using namespace std::chrono_literals;
using kuv::test::FakeInventoryState;
using kuv::test::ScriptedBus;
using test::CapturedOutput;
using test::wait_until;
using Names = std::vector<std::string>;

class Detection {
  public:
    Detection(InventoryOpener open_inventory, UsbBusOpener open_bus,
              std::chrono::milliseconds inventory_retry_pause = 1ms)
        : scanner_(std::move(open_inventory), std::move(open_bus), captured_.output(), nullptr,
                   inventory_retry_pause) {
        QObject::connect(&scanner_, &NewDevScanner::new_dev_signal, &scanner_, [this](const QString& name) {
            EXPECT_EQ(QThread::currentThread(), scanner_.thread());
            reported_.push_back(name.toStdString());
        });
        restart();
    }
    // The runs end before the scanner is destroyed: ThreadSanitizer sees their end through runs_ended().
    ~Detection() {
        scanner_.stop_event.set();
        EXPECT_TRUE(wait_until([&] { return scanner_.runs_ended() == starts_; }, 2s));
    }
    void restart() {
        ++starts_;
        scanner_.start();
    }
    NewDevScanner& scanner() { return scanner_; }
    // Lets the scanner poll until `count` names were reported, then stops it; false when it did not end.
    bool stop_after(std::size_t count) {
        wait_until([&] { return reported_.size() >= count; }, 3s);
        wait_until([] { return false; }, 300ms);  // a few more polls: nothing more comes
        scanner_.stop_event.set();
        return wait_until([&] { return scanner_.runs_ended() == starts_; }, 1s);
    }
    const Names& reported() const { return reported_; }
    const CapturedOutput& captured() const { return captured_; }

  private:
    CapturedOutput captured_;
    Names reported_;
    int starts_ = 0;
    NewDevScanner scanner_;
};

// An already plugged port is not reported, a newly plugged one is, one missing from a poll is reported
// again; a failed query is logged once, with its recovery, and repeated on a new connection.
TEST(NewDevScanner, ReportsPortsPluggedSinceThePreviousPoll) {
    using Step = FakeInventoryState::PortStep;
    const auto port = [](const std::string& caption) {
        return DeviceInventory::ForceLoadPort{"USB\\VID_12D1&PID_FF88\\" + caption, caption};
    };
    const Step plugged_before{{port("Boot (COM3)")}};
    const Step failed{{}, true};
    const Step both{{port("Boot (COM3)"), port("Boot (COM7)")}};
    const Step com7_only{{port("Boot (COM7)")}};
    auto inventory = std::make_shared<FakeInventoryState>();
    inventory->script_ports({failed, plugged_before, plugged_before, both, failed, both, com7_only, both});

    int opened = 0;
    Detection detection(
        [&opened, open = kuv::test::opener(inventory)] {
            ++opened;
            return open();
        },
        {});
    ASSERT_TRUE(detection.stop_after(2));
    EXPECT_EQ(detection.reported(), (Names{"Boot (COM7)", "Boot (COM3)"}));
    const std::string failed_line =
        "error: the device inventory failed: query failed; connecting again every 1 ms";
    const std::string recovered_line = "info: the device inventory answers again after 1 failed attempt(s)";
    EXPECT_EQ(detection.captured().lines(),
              (Names{"print: dev scan start", "info: global dev scan start", failed_line, recovered_line,
                     failed_line, recovered_line, "print: dev scan end", "info: global dev scan stop"}));
    EXPECT_EQ(opened, 3);
}

TEST(NewDevScanner, ReportsTheUsbNamesOfNewForceLoadDevices) {
    const UsbDevice board_a{{1, {2, 4}}, 5, kForceLoadVendorId, kForceLoadProductId};
    const UsbDevice board_b{{1, {3}}, 6, kForceLoadVendorId, kForceLoadProductId};
    const UsbDevice bootloader{{1, {5}}, 7, kFastbootVendorId, kFastbootProductId};
    using Look = ScriptedBus::Look;
    ScriptedBus bus({Look{{board_a}}, Look{{board_a, bootloader}}, std::nullopt, Look{{board_a, board_b}}});

    Detection detection({}, bus.opener());
    ASSERT_TRUE(detection.stop_after(1));
    EXPECT_EQ(detection.reported(), Names{"/usb/1-3"});
    EXPECT_TRUE(detection.captured().has("error: enumeration failed"));
}

// A failing inventory is not asked again at once (after a restart of its service it would fail at full
// speed for good): the scan waits on its stop flag, and a stop ends that wait.
TEST(NewDevScanner, AStopEndsTheWaitAfterAFailedQuery) {
    auto inventory = std::make_shared<FakeInventoryState>();
    inventory->script_ports({FakeInventoryState::PortStep{{}, true}});
    Detection detection(kuv::test::opener(inventory), {}, 60s);
    ASSERT_TRUE(wait_until([&] { return detection.captured().count("print: dev scan start") == 1; }, 2s));
    wait_until([] { return false; }, 200ms);
    EXPECT_EQ(detection.captured().count(
                  "error: the device inventory failed: query failed; connecting again every 60000 ms"),
              1);
    EXPECT_TRUE(detection.stop_after(0));
    EXPECT_TRUE(detection.captured().has("print: dev scan end"));
}

// Switching detection off at once after switching it on, and on again: the stop is not lost, and the second
// start scans again.
TEST(NewDevScanner, AStopRightAfterTheStartEndsItAndARestartScansAgain) {
    auto inventory = std::make_shared<FakeInventoryState>();
    inventory->script_ports({FakeInventoryState::PortStep{}});
    Detection detection(kuv::test::opener(inventory), {});
    detection.scanner().stop_event.set();
    ASSERT_TRUE(wait_until([&] { return detection.scanner().runs_ended() == 1; }, 1s));
    detection.restart();
    detection.scanner().stop_event.set();
    detection.restart();
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(detection.scanner().runs_ended(), 2);
    EXPECT_TRUE(detection.scanner().isRunning());
    EXPECT_EQ(detection.captured().count("print: dev scan start"), 3);
}

}  // namespace
}  // namespace kuv::station
