/*
 * Keeps a thread's inventory queries going across failures. Both queries hand a lambda to query(),
 * which calls note_success() when it gets through and recover() on an InventoryQueryError; the two
 * share failures_, so a run of failures gives one report at its start and one at its end.
 */
#include "device/inventory_connection.h"

namespace kuv {

InventoryConnection::InventoryConnection(Options options) : options_(std::move(options)) {}

std::optional<std::vector<DeviceInventory::ForceLoadPort>> InventoryConnection::force_load_ports() {
    return query([](DeviceInventory& inventory) { return inventory.force_load_ports(); });
}

std::optional<std::vector<DeviceInventory::FastbootDevice>> InventoryConnection::fastboot_devices() {
    return query([](DeviceInventory& inventory) { return inventory.fastboot_devices(); });
}

bool InventoryConnection::recover(const InventoryQueryError& failure) {
    // Released on this thread, before the pause: the next attempt starts from a new connection.
    inventory_.reset();
    // Counts even without a report callback. Of three failures in a row only the first sees 0 and
    // reports; note_success() then names 3 and starts over.
    if (failures_++ == 0 && options_.report) {
        options_.report(Health::failing, std::string("the device inventory failed: ") + failure.what() +
                                             "; connecting again every " +
                                             std::to_string(options_.retry_pause.count()) + " ms");
    }
    // False makes query() return nothing; the count stays, so a later query continues the same run
    // of failures.
    return options_.pause(options_.retry_pause);
}

void InventoryConnection::note_success() {
    if (failures_ > 0 && options_.report) {
        options_.report(Health::recovered, "the device inventory answers again after " +
                                               std::to_string(failures_) + " failed attempt(s)");
    }
    failures_ = 0;
}

}  // namespace kuv
