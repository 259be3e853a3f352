#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace kuv::sim {

using Bytes = std::vector<std::uint8_t>;

// The simulated force-load device's side of one connection to the host, whatever carries it (a
// pseudo-terminal or an emulated USB device). The device engine reads requests and writes responses through
// it and never learns which transport is underneath.
//
// A pty delivers a byte stream (packet boundaries are not kept); emulated USB delivers one bulk OUT transfer
// per receive. The engine reassembles packets from the stream in both cases.
class SimLink {
  public:
    virtual ~SimLink() = default;

    // Waits up to `timeout` for bytes from the host. Returns the bytes (never empty), or nullopt when the
    // time ran out. Throws LinkClosed once the link has been unplugged or the host side is gone.
    virtual std::optional<Bytes> receive(std::chrono::milliseconds timeout) = 0;

    // Hands bytes to the host (the next bulk IN transfer(s), or the pty). Throws LinkClosed when unplugged.
    virtual void send(const Bytes& bytes) = 0;

    // Removes the device as the host sees it: the pty path goes away, the USB device is unplugged.
    // Idempotent. After it, receive and send throw LinkClosed.
    virtual void unplug() = 0;
};

class LinkClosed : public std::exception {
  public:
    const char* what() const noexcept override { return "simulated link closed"; }
};

}  // namespace kuv::sim
