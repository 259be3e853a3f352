#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sim/one_shot_event.h"
#include "sim/sim_link.h"
#include "sim/unique_fd.h"

namespace kuv::sim {

// The force-load device's end of a pseudo-terminal. The host opens the slave path (/dev/pts/N, or the symlink
// given at construction) like a serial port; binary bytes pass unchanged because the slave is put in raw
// mode.
//
// The link keeps a slave descriptor of its own open, so that the host may close and reopen the port as often
// as it likes: its settings stay raw and the master never sees a hang-up. unplug() closes both ends, which
// removes /dev/pts/N, and removes the symlink; a host holding the port open then gets read and write errors,
// as with an unplugged USB serial adapter.
//
// receive, send and unplug may be called from different threads.
class PtyLink : public SimLink {
  public:
    // Opens a new pty. With `symlink_path`, also points that path at the slave; an existing symlink there is
    // replaced (a run that was killed leaves one behind), any other file there is an error. Throws IoError.
    explicit PtyLink(std::optional<std::filesystem::path> symlink_path = std::nullopt);
    ~PtyLink() override;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    std::optional<Bytes> receive(std::chrono::milliseconds timeout) override;
    // Drops what does not fit when the host has read nothing for two seconds.
    void send(const Bytes& bytes) override;
    void unplug() override;

    // The slave's path, /dev/pts/N.
    const std::string& slave_path() const { return slave_path_; }
    // The symlink when one was asked for, else the slave's path: where the host should open the port.
    std::string host_path() const;

  private:
    void throw_if_unplugged() const;
    void wait_until_host_has_read();

    std::string slave_path_;
    std::optional<std::filesystem::path> symlink_path_;
    OneShotEvent unplugged_;
    // Shared while receive or send uses the descriptors, exclusive while unplug closes them: a descriptor is
    // never closed under a poll or read. unplug signals first, so that waiting calls let go at once.
    std::shared_mutex fd_mutex_;
    UniqueFd master_;
    UniqueFd slave_;
    // Where receive reads to, kept between calls: a fresh zero-filled buffer per read cost more than the
    // read. Only the device's own thread receives.
    std::vector<std::uint8_t> receive_buffer_;
};

}  // namespace kuv::sim
