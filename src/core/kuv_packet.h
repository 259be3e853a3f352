#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace kuv {

using Bytes = std::vector<std::uint8_t>;

// Request types of the force-load protocol; the value is the packet's type field.
enum class PacketType : std::uint16_t {
    CONN_START = 1,
    DL_INFO = 2,
    DL_DATA = 3,
    CONN_END = 4,
    CONN_ABORT = 5,
    DL_AUTH = 6,
    MISC = 7,
};

// Response kinds; ACK and NAK equal the data lengths by which they are recognised.
enum class RespType : int {
    ACK = 17,
    NAK = 2,
    UNKNOWN = -1,
};

std::string_view to_string(PacketType type);
std::string_view to_string(RespType type);

// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor), table driven.
std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t size, std::uint16_t crc = 0);

// One request packet. All multi-byte fields are little-endian on the wire.
class Packet {
  public:
    static constexpr std::uint16_t kHead = 0xFA5F;
    static constexpr std::uint16_t kTail = 0xF5AF;
    static constexpr std::size_t ack_size = 29;
    static constexpr std::size_t nak_size = 14;
    // Bytes of a packet around its data: head, type, length, reserved before; CRC and tail after.
    static constexpr std::size_t header_size = 8;
    static constexpr std::size_t trailer_size = 4;
    static constexpr std::size_t max_data_len = 0xFFFF;

    Packet(PacketType type, Bytes payload);
    // data_len may differ from payload.size(): the engines pass the frame length explicitly.
    Packet(PacketType type, std::size_t announced_len, Bytes payload);

    std::uint16_t head = kHead;
    std::uint16_t tail = kTail;
    PacketType packet_type;
    // Held wider than the 16-bit field so that an oversized value is caught when serialising.
    std::size_t data_len;
    std::uint16_t reserved = 0;
    Bytes data;
    std::uint16_t crc16 = 0;

    // The packet's bytes as sent; computes and stores crc16. Throws RangeError when data_len exceeds 65535.
    Bytes get_payload();
    // Same bytes, appended to `out` (cleared first); lets a sender reuse one buffer for every frame.
    void serialize_into(Bytes& out);

    std::size_t wire_size() const { return header_size + data.size() + trailer_size; }
};

// A DL_DATA packet built in place in a sender's buffer, so that a frame's bytes can be read straight into it:
// begin_data_packet sizes `out` for `length` data bytes, writes the header and returns where the data goes;
// end_data_packet computes the CRC over what is there and writes the trailer. The bytes are those of
// PacketFactory::generate_packet(DL_DATA, ...).serialize_into(out). Throws RangeError for a length beyond
// 65535.
std::uint8_t* begin_data_packet(Bytes& out, std::size_t length);
void end_data_packet(Bytes& out);

class PacketFactory {
  public:
    // The values a type needs, by name; unused ones are ignored. Negative values or values of 2^32 or more
    // in a 32-bit field throw RangeError.
    struct Args {
        std::int64_t image_id = 0;
        std::int64_t image_len = 0;
        std::int64_t data_len = 0;
        Bytes data;
        std::int64_t misc_cmd = 0;
    };
    static Packet generate_packet(PacketType type, Args args);
    // For the types that need no value: CONN_START, CONN_END, CONN_ABORT, DL_AUTH.
    static Packet generate_packet(PacketType type);
};

// NAK reason texts, indexed by the reason byte.
inline constexpr std::array<std::string_view, 15> nak_info = {
    "no error",   "error args", "error head",   "error type", "error size",
    "error dtln", "error crc",  "error tail",   "error cndt", "error dlif",
    "error dldt", "error move", "error verify", "error misc", "error ack",
};

// Reasons after which no engine sends the refused packet again.
bool is_final_nak_reason(std::uint8_t reason);
// The text of a reason byte; throws IndexError for a byte beyond the table (15 or more).
std::string_view nak_reason_text(std::uint8_t reason);

// 0 when data holds at least two bytes that read 0xFA5F little-endian, 1 otherwise.
int check_header(const std::uint8_t* data, std::size_t size);
inline int check_header(const Bytes& data) {
    return check_header(data.data(), data.size());
}

RespType get_resp_type(const std::uint8_t* data, std::size_t size);
inline RespType get_resp_type(const Bytes& data) {
    return get_resp_type(data.data(), data.size());
}

// Readers of classified responses; they throw IndexError when the data is too short for what they read.
std::array<std::uint32_t, 4> get_ret_from_ack(const Bytes& data);
std::array<std::uint8_t, 16> get_raw_ret_from_ack(const Bytes& data);
std::uint8_t get_info_from_nak(const Bytes& data);

}  // namespace kuv
