/*
 * Received bytes collect in buffer_, and start_ marks where the unconsumed ones begin, so taking a
 * packet only moves an index. next() judges the front of that range and returns at most one packet
 * or fault per call. While resync_ is set, feed() just counts bytes and next() just watches the
 * clock.
 */
#include "sim/packet_assembler.h"

#include "core/kuv_packet.h"
#include "sim/nak_reasons.h"

namespace kuv::sim {
namespace {

// Low byte first: 0x34 0x12 reads as 0x1234.
std::uint16_t read_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

}  // namespace

void PacketAssembler::feed(Bytes chunk, Clock::time_point now) {
    if (chunk.empty()) {
        return;
    }
    last_byte_ = now;
    if (resync_) {
        resync_->dropped += chunk.size();
        return;
    }
    if (start_ == buffer_.size()) {
        // Nothing held: take the chunk over instead of copying it.
        buffer_ = std::move(chunk);
        start_ = 0;
        return;
    }
    // Waiting until at least half is consumed means an erase never moves more bytes than it frees:
    // with start_ at 6000 of 10000, 4000 move.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

void PacketAssembler::drop_all() {
    buffer_.clear();
    start_ = 0;
}

PacketAssembler::Result PacketAssembler::start_resync(std::uint8_t reason,
                                                      std::optional<std::uint16_t> type) {
    // pending() must be read before drop_all() empties the buffer.
    resync_ = Malformed{reason, type, pending()};
    drop_all();
    return {};
}

PacketAssembler::Result PacketAssembler::next(Clock::time_point now) {
    if (resync_) {
        if (now - last_byte_ < options_.resync_quiet) {
            return {};
        }
        Result result{Result::Kind::Malformed, {}, *resync_};
        resync_.reset();
        return result;
    }
    const std::size_t held = pending();
    if (held == 0) {
        return {};
    }
    const std::uint8_t* at = buffer_.data() + start_;
    // Tested before the header is complete, so two wrong bytes are enough to start a resync.
    if (held >= 2 && read_u16(at) != Packet::kHead) {
        return start_resync(kErrorHead, std::nullopt);
    }
    if (held < Packet::header_size) {
        if (now - last_byte_ >= options_.packet_timeout) {
            Result result{Result::Kind::Malformed, {}, {kErrorDataLen, std::nullopt, held}};
            drop_all();
            return result;
        }
        return {};
    }
    const std::uint16_t type = read_u16(at + 2);
    const std::size_t data_len = read_u16(at + 4);
    if (data_len > kMaxDataLen) {
        return start_resync(kErrorSize, type);
    }
    const std::size_t wire_size = Packet::header_size + data_len + Packet::trailer_size;
    if (held < wire_size) {
        if (now - last_byte_ >= options_.packet_timeout) {
            Result result{Result::Kind::Malformed, {}, {kErrorDataLen, type, held}};
            drop_all();
            return result;
        }
        return {};
    }
    // Consumed before the tail and CRC checks: a frame failing them is skipped whole, and the next
    // call continues right behind it without a resync.
    start_ += wire_size;
    const std::uint8_t* trailer = at + Packet::header_size + data_len;
    if (read_u16(trailer + 2) != Packet::kTail) {
        return {Result::Kind::Malformed, {}, {kErrorTail, type, wire_size}};
    }
    // The CRC runs from the type field to the end of the data; the two head bytes are left out.
    if (read_u16(trailer) != crc16_xmodem(at + 2, Packet::header_size - 2 + data_len)) {
        return {Result::Kind::Malformed, {}, {kErrorCrc, type, wire_size}};
    }
    return {Result::Kind::Packet, {type, at + Packet::header_size, data_len, wire_size}, {}};
}

std::optional<PacketAssembler::Clock::time_point> PacketAssembler::next_deadline() const {
    if (resync_) {
        return last_byte_ + options_.resync_quiet;
    }
    // Complete packets not yet taken count as pending too, so this time is meaningful only after
    // next() has returned NeedMore.
    if (pending() > 0) {
        return last_byte_ + options_.packet_timeout;
    }
    return std::nullopt;
}

}  // namespace kuv::sim
