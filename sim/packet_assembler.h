#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sim/sim_link.h"

namespace kuv::sim {

// Cuts the byte stream from the host into request packets, by the data length in each header, and checks
// their framing as the boot ROM does: head, data length limit, tail and CRC. A pty splits and joins writes
// freely, and a USB transfer may end inside a packet, so nothing is assumed about where received chunks begin
// or end.
//
// After a bad head, or a header announcing more data than a frame may hold, the packet's end cannot be known:
// the assembler drops what it holds and everything that follows until the line has been quiet for
// `resync_quiet`, then reports the fault once. A packet that stays incomplete for `packet_timeout` after its
// last byte is dropped and reported as a data length fault.
class PacketAssembler {
  public:
    using Clock = std::chrono::steady_clock;

    // The largest data field the device takes: a full packet is 16384 bytes.
    static constexpr std::size_t kMaxDataLen = 16372;

    struct Options {
        std::chrono::milliseconds packet_timeout{500};
        std::chrono::milliseconds resync_quiet{50};
    };

    // A packet with good framing. `data` points into the assembler and stays valid until the next feed() or
    // next().
    struct Framed {
        std::uint16_t type = 0;
        const std::uint8_t* data = nullptr;
        std::size_t data_len = 0;
        std::size_t wire_size = 0;
    };

    // A framing fault: the NAK reason it earns, the type field when a header was seen, the bytes dropped.
    struct Malformed {
        std::uint8_t reason = 0;
        std::optional<std::uint16_t> type;
        std::size_t dropped = 0;
    };

    struct Result {
        enum class Kind { NeedMore, Packet, Malformed } kind = Kind::NeedMore;
        Framed packet;
        Malformed malformed;
    };

    PacketAssembler() : PacketAssembler(Options{}) {}
    explicit PacketAssembler(Options options) : options_(options) {}

    void feed(Bytes chunk, Clock::time_point now);
    // The next packet or fault in the stream, or NeedMore. Call until NeedMore after every feed, and again
    // when the time of next_deadline() has come.
    Result next(Clock::time_point now);
    // When the assembler has something to decide without new bytes (a drop or a partial packet's time-out).
    std::optional<Clock::time_point> next_deadline() const;
    // Bytes held that do not yet form a packet.
    std::size_t pending() const { return buffer_.size() - start_; }

  private:
    Result start_resync(std::uint8_t reason, std::optional<std::uint16_t> type);
    void drop_all();

    Options options_;
    Bytes buffer_;
    std::size_t start_ = 0;
    Clock::time_point last_byte_{};
    // Set while bytes are being dropped until the line is quiet.
    std::optional<Malformed> resync_;
};

}  // namespace kuv::sim
