#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/device_inventory.h"

namespace kuv {

// Waits up to `duration` unless a stop is asked for first; false when stopped (the wait then ends early).
using StoppablePause = std::function<bool(std::chrono::milliseconds duration)>;

// The device inventory as a scanner or poller keeps it: one connection, used for every query of its thread,
// and replaced after a failure. After the inventory's service restarts, every call on a connection made
// before fails (Windows: RPC_E_DISCONNECTED), so repeating the query on it would fail for good, at full
// speed, with a record per pass. A failed query therefore drops the connection, pauses on the owner's stop
// flag and opens a new one; the owner hears of the first failure of a run and of the recovery, not of every
// pass.
//
// Belongs to the thread that uses it (the inventory is opened there).
class InventoryConnection {
  public:
    static constexpr std::chrono::milliseconds kRetryPause{500};

    enum class Health {
        failing,    // the first failure after a success (or at the start)
        recovered,  // the first success after failures
    };
    using Report = std::function<void(Health health, const std::string& text)>;

    struct Options {
        InventoryOpener open;
        StoppablePause pause;
        Report report;
        std::chrono::milliseconds retry_pause = kRetryPause;
    };

    explicit InventoryConnection(Options options);

    // Runs `ask` on the open inventory (opened first when there is none) until it gets through without an
    // InventoryQueryError, and returns its result; nothing when a stop came while the inventory failed. Any
    // other failure (an unreadable registry key) passes to the caller and keeps the connection.
    template <typename Ask>
    auto query(Ask ask) -> std::optional<decltype(ask(std::declval<DeviceInventory&>()))> {
        for (;;) {
            try {
                if (!inventory_) {
                    inventory_ = options_.open();
                }
                auto result = ask(*inventory_);
                note_success();
                return result;
            } catch (const InventoryQueryError& failure) {
                if (!recover(failure)) {
                    return std::nullopt;
                }
            }
        }
    }

    // The queries the scanners make.
    std::optional<std::vector<DeviceInventory::ForceLoadPort>> force_load_ports();
    std::optional<std::vector<DeviceInventory::FastbootDevice>> fastboot_devices();

  private:
    // Drops the connection, reports the first failure of a run, pauses; false when stopped meanwhile.
    bool recover(const InventoryQueryError& failure);
    void note_success();

    Options options_;
    std::unique_ptr<DeviceInventory> inventory_;
    // Failed attempts since the last success.
    int failures_ = 0;
};

}  // namespace kuv
