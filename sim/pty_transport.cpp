/*
 * Creates one pseudo-terminal link per plugged device and remembers where the host can open it,
 * under a mutex because other threads may look it up.
 */
#include "sim/pty_transport.h"

#include "sim/pty_link.h"

namespace kuv::sim {

PtyTransport::PtyTransport(int device_count, std::optional<std::filesystem::path> symlink)
    : device_count_(device_count), symlink_(std::move(symlink)) {}

std::optional<std::filesystem::path> PtyTransport::symlink_for(int device_index) const {
    if (!symlink_) {
        return std::nullopt;
    }
    if (device_count_ == 1) {
        return symlink_;
    }
    // With two devices and the path /tmp/port, device 1 gets /tmp/port1.
    return std::filesystem::path(symlink_->string() + std::to_string(device_index));
}

std::unique_ptr<SimLink> PtyTransport::plug_force_load(int device_index) {
    auto link = std::make_unique<PtyLink>(symlink_for(device_index));
    // The pty is opened before the lock is taken, so a throwing constructor leaves the map
    // unchanged.
    std::lock_guard lock(addresses_mutex_);
    addresses_[device_index] = link->host_path();
    return link;
}

std::string PtyTransport::force_load_address(int device_index) const {
    std::lock_guard lock(addresses_mutex_);
    const auto found = addresses_.find(device_index);
    return found == addresses_.end() ? std::string() : found->second;
}

}  // namespace kuv::sim
