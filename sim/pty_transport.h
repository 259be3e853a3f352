#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "sim/transport.h"

namespace kuv::sim {

// Every force-load face is a pseudo-terminal (PtyLink); the fastboot face needs nothing besides its TCP port.
class PtyTransport : public Transport {
  public:
    // With `symlink`, the pty of device n is also reachable at that path (one device) or at the path followed
    // by n (several devices: PATH0, PATH1, ...).
    PtyTransport(int device_count, std::optional<std::filesystem::path> symlink);

    std::string name() const override { return "pty"; }
    std::unique_ptr<SimLink> plug_force_load(int device_index) override;
    std::string force_load_address(int device_index) const override;
    void plug_fastboot(int /*device_index*/, std::uint16_t /*tcp_port*/) override {}
    void unplug_fastboot(int /*device_index*/) override {}

    std::optional<std::filesystem::path> symlink_for(int device_index) const;

  private:
    int device_count_;
    std::optional<std::filesystem::path> symlink_;
    mutable std::mutex addresses_mutex_;
    std::map<int, std::string> addresses_;
};

}  // namespace kuv::sim
