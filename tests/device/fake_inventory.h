/*
 * Replaces the device inventory with answers that a test writes in advance. The test and the
 * inventories share one FakeInventoryState: the test scripts it and reads its counters, while each
 * FakeInventory forwards its queries to it. One mutex guards the scripts, positions, locations and
 * counters, since the scan queries from its own thread.
 */
#pragma once

// A scripted device inventory in the manner of Windows' Win32_PnPEntity and registry: each query returns the
// next step of its script (the last step repeats), a step may be a failed query, and locations come from a
// table that the test may change while a scan runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/device_inventory.h"

namespace kuv::test {

class FakeInventoryState {
  public:
    template <typename T>
    struct Step {
        std::vector<T> result;
        // When set, the query throws InventoryQueryError and result is ignored.
        bool fails = false;
    };
    using PortStep = Step<DeviceInventory::ForceLoadPort>;
    using FastbootStep = Step<DeviceInventory::FastbootDevice>;

    void script_ports(std::vector<PortStep> steps) { set(port_steps_, std::move(steps)); }
    void script_fastboot(std::vector<FastbootStep> steps) { set(fastboot_steps_, std::move(steps)); }
    // A nullopt location reads the same as an id that was never set: the device is there but has
    // no location.
    void set_location(const std::string& id, std::optional<std::string> location) {
        const std::lock_guard<std::mutex> lock(mutex_);
        locations_[id] = std::move(location);
    }
    // From now on location() throws for this id, even if a location is set.
    void break_key(const std::string& id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        broken_keys_.insert(id);
    }
    int location_reads(const std::string& id) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = reads_.find(id);
        return found == reads_.end() ? 0 : found->second;
    }
    int fastboot_queries() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return fastboot_queries_;
    }

    std::vector<DeviceInventory::ForceLoadPort> next_ports() {
        return next(port_steps_, port_index_, nullptr);
    }
    std::vector<DeviceInventory::FastbootDevice> next_fastboot() {
        return next(fastboot_steps_, fastboot_index_, &fastboot_queries_);
    }
    std::optional<std::string> location(const std::string& id) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the broken-key check, so a read that throws counts too.
        ++reads_[id];
        if (broken_keys_.count(id) != 0) {
            throw InventoryKeyError("cannot open registry key " + id);
        }
        const auto found = locations_.find(id);
        return found == locations_.end() ? std::nullopt : found->second;
    }

  private:
    // Replaces the steps but keeps the query position. A one-step script still works after earlier
    // queries, because next() clamps the position.
    template <typename T>
    void set(std::vector<Step<T>>& steps, std::vector<Step<T>> script) {
        const std::lock_guard<std::mutex> lock(mutex_);
        steps = std::move(script);
    }
    template <typename T>
    std::vector<T> next(std::vector<Step<T>>& steps, std::size_t& index, int* count) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (count != nullptr) {
            // Counts queries that fail or find no script as well.
            ++*count;
        }
        if (steps.empty()) {
            return {};
        }
        // With three steps, the fourth query takes min(3, 2) = 2, the last step again. The
        // reference stays valid because the lock is held until the return.
        const Step<T>& step = steps[std::min(index, steps.size() - 1)];
        // Advances before the throw, so a failed step is used up and the next query sees the
        // following one.
        ++index;
        if (step.fails) {
            throw InventoryQueryError("query failed");
        }
        return step.result;
    }

    mutable std::mutex mutex_;
    std::vector<PortStep> port_steps_;
    std::size_t port_index_ = 0;
    std::vector<FastbootStep> fastboot_steps_;
    std::size_t fastboot_index_ = 0;
    int fastboot_queries_ = 0;
    std::map<std::string, std::optional<std::string>> locations_;
    std::set<std::string> broken_keys_;
    std::map<std::string, int> reads_;
};

class FakeInventory : public DeviceInventory {
  public:
    explicit FakeInventory(std::shared_ptr<FakeInventoryState> state) : state_(std::move(state)) {}
    std::vector<ForceLoadPort> force_load_ports() override { return state_->next_ports(); }
    std::vector<FastbootDevice> fastboot_devices() override { return state_->next_fastboot(); }
    std::optional<std::string> location(const std::string& id) override { return state_->location(id); }

  private:
    std::shared_ptr<FakeInventoryState> state_;
};

// Each opening gives a new FakeInventory on the same state, so after a reconnect the script goes
// on where it was instead of starting over.
inline InventoryOpener opener(const std::shared_ptr<FakeInventoryState>& state) {
    return [state] { return std::make_unique<FakeInventory>(state); };
}

}  // namespace kuv::test
