/*
 * Builds request packets as bytes and picks apart the responses. A request goes through
 * generate_packet and serialize_into, or through begin_data_packet, the caller's filling of the
 * data and end_data_packet, in that order; both ways share the little-endian writers and take the
 * CRC from the type field to the last data byte. A received buffer is classified by get_resp_type
 * first, and the ACK or NAK readers then take values at fixed offsets. Values that do not fit
 * raise RangeError; short buffers and reasons without text raise IndexError.
 */
#include "core/kuv_packet.h"

#include <algorithm>
#include <string>

namespace kuv {
namespace {

// Eight bytes at a time ("slicing by 8"): kCrcTables[k][b] is the CRC of byte b followed by k zero bytes, so
// the CRC after eight bytes is the XOR of one look-up per byte, with the running CRC folded into the first
// two. A data packet's 16 KiB take a few microseconds instead of tens, on the path of every exchange.
constexpr std::size_t kCrcSlice = 8;
using CrcTables = std::array<std::array<std::uint16_t, 256>, kCrcSlice>;

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (std::uint16_t i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021U)
                                       : static_cast<std::uint16_t>(crc << 1);
        }
        tables[0][i] = crc;
    }
    // Appending a zero byte to a message turns its CRC c into (c << 8) ^ tables[0][c >> 8], so
    // each table follows from the one before. For byte 1: tables[0][1] is 0x1021, and tables[1][1]
    // is 0x2100 ^ tables[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
    for (std::size_t k = 1; k < kCrcSlice; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            const std::uint16_t previous = tables[k - 1][i];
            tables[k][i] = static_cast<std::uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
        }
    }
    return tables;
}

// Built at compile time, so the tables are ready before any static initialiser could ask for a
// CRC.
constexpr CrcTables kCrcTables = make_crc_tables();

// Low byte first whatever the host's byte order: 0xFA5F goes out as 5F FA.
void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFFU));
    }
}

std::uint16_t read_u16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// Put together from single bytes because the ACK words start at an odd offset, where a direct
// 32-bit load could be misaligned. Each byte is widened before the shift, so a top byte of 0x80 or
// more does not reach a sign bit.
std::uint32_t read_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Takes 64 bits so that a bad value is still visible here; a plain cast would turn 0x100000000
// into 0.
std::uint32_t checked_u32(std::int64_t value, const char* field) {
    if (value < 0 || value > 0xFFFFFFFFLL) {
        throw RangeError(std::string(field) + " " + std::to_string(value) + " does not fit in 32 bits");
    }
    return static_cast<std::uint32_t>(value);
}

Bytes u32_payload(std::uint32_t value) {
    Bytes payload;
    payload.reserve(4);
    put_u32(payload, value);
    return payload;
}

// ACK and NAK readers look at fixed offsets; a short buffer would make them read past its end.
void require_length(const Bytes& data, std::size_t needed, const char* what) {
    if (data.size() < needed) {
        throw IndexError(std::string(what) + ": response of " + std::to_string(data.size()) +
                         " bytes is shorter than " + std::to_string(needed));
    }
}

// The data begins at byte 8, and these readers skip its first byte. In a 29-byte ACK the return
// values fill bytes 9 to 24, before the 4-byte trailer; in a 14-byte NAK byte 9 is the last data
// byte.
constexpr std::size_t kReturnOffset = 9;
constexpr std::size_t kDataLenOffset = 4;

}  // namespace

std::string_view to_string(PacketType type) {
    switch (type) {
        case PacketType::CONN_START:
            return "CONN_START";
        case PacketType::DL_INFO:
            return "DL_INFO";
        case PacketType::DL_DATA:
            return "DL_DATA";
        case PacketType::CONN_END:
            return "CONN_END";
        case PacketType::CONN_ABORT:
            return "CONN_ABORT";
        case PacketType::DL_AUTH:
            return "DL_AUTH";
        case PacketType::MISC:
            return "MISC";
    }
    // Reached only by a number cast to PacketType that matches no enumerator.
    return "UNKNOWN_TYPE";
}

std::string_view to_string(RespType type) {
    switch (type) {
        case RespType::ACK:
            return "ACK";
        case RespType::NAK:
            return "NAK";
        case RespType::UNKNOWN:
            return "UNKNOWN";
    }
    return "UNKNOWN";
}

std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
    const auto& t = kCrcTables;
    std::size_t i = 0;
    // Whole blocks of eight first, single bytes after: 20 bytes make two rounds here and four
    // steps below. d[0] has seven bytes after it in the block and so uses t[7], while d[7] has
    // none and uses t[0].
    for (; i + kCrcSlice <= size; i += kCrcSlice) {
        const std::uint8_t* d = data + i;
        crc = static_cast<std::uint16_t>(t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xFFU)] ^ t[5][d[2]] ^
                                         t[4][d[3]] ^ t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xFFU]);
    }
    return crc;
}

// Relies on data_len being declared before data in the class: members are initialised in that
// order, so the size is read before the payload is moved away.
Packet::Packet(PacketType type, Bytes payload)
    : packet_type(type), data_len(payload.size()), data(std::move(payload)) {}

Packet::Packet(PacketType type, std::size_t announced_len, Bytes payload)
    : packet_type(type), data_len(announced_len), data(std::move(payload)) {}

void Packet::serialize_into(Bytes& out) {
    // Checked before the buffer is touched, so a refused packet leaves `out` as it was.
    if (data_len > max_data_len) {
        throw RangeError("data length " + std::to_string(data_len) + " does not fit in 16 bits");
    }
    out.clear();
    out.reserve(wire_size());
    put_u16(out, head);
    put_u16(out, static_cast<std::uint16_t>(packet_type));
    // The announced length goes on the wire, even where it differs from the count of data bytes
    // appended below.
    put_u16(out, static_cast<std::uint16_t>(data_len));
    put_u16(out, reserved);
    out.insert(out.end(), data.begin(), data.end());
    // Skips the two head bytes. The CRC must be taken before it and the tail are appended, or it
    // would cover them too.
    crc16 = crc16_xmodem(out.data() + 2, out.size() - 2);
    put_u16(out, crc16);
    put_u16(out, tail);
}

std::uint8_t* begin_data_packet(Bytes& out, std::size_t length) {
    if (length > Packet::max_data_len) {
        throw RangeError("data length " + std::to_string(length) + " does not fit in 16 bits");
    }
    out.clear();
    // Room for the trailer is reserved now, so end_data_packet does not reallocate and the
    // returned pointer stays valid through it.
    out.reserve(Packet::header_size + length + Packet::trailer_size);
    put_u16(out, Packet::kHead);
    put_u16(out, static_cast<std::uint16_t>(PacketType::DL_DATA));
    put_u16(out, static_cast<std::uint16_t>(length));
    put_u16(out, 0);
    // resize would zero the data bytes first; the caller overwrites them all.
    out.resize(Packet::header_size + length);
    return out.data() + Packet::header_size;
}

// Expects `out` as begin_data_packet sized it, with the data filled in. Call it once per packet: a
// second call would append another trailer.
void end_data_packet(Bytes& out) {
    const std::uint16_t crc = crc16_xmodem(out.data() + 2, out.size() - 2);
    put_u16(out, crc);
    put_u16(out, Packet::kTail);
}

Bytes Packet::get_payload() {
    Bytes out;
    serialize_into(out);
    return out;
}

Packet PacketFactory::generate_packet(PacketType type, Args args) {
    switch (type) {
        case PacketType::CONN_START:
            return Packet(type, u32_payload(0x5A5A5A5AU));
        case PacketType::DL_INFO: {
            Bytes payload = u32_payload(checked_u32(args.image_id, "image id"));
            put_u32(payload, checked_u32(args.image_len, "image length"));
            return Packet(type, std::move(payload));
        }
        case PacketType::DL_DATA:
            // A negative length must be stopped before the cast, which would make -1 a huge
            // unsigned value. The upper limit is left to serialize_into.
            if (args.data_len < 0) {
                throw RangeError("data length " + std::to_string(args.data_len) + " is negative");
            }
            return Packet(type, static_cast<std::size_t>(args.data_len), std::move(args.data));
        case PacketType::MISC:
            return Packet(type, u32_payload(checked_u32(args.misc_cmd, "misc command")));
        case PacketType::CONN_END:
        case PacketType::CONN_ABORT:
        case PacketType::DL_AUTH:
            return Packet(type, Bytes{});
    }
    throw RangeError("packet type " + std::to_string(static_cast<int>(type)) + " is not a request type");
}

Packet PacketFactory::generate_packet(PacketType type) {
    return generate_packet(type, Args{});
}

bool is_final_nak_reason(std::uint8_t reason) {
    // The bounds follow the order of nak_info, from "error move" (11) to "error ack" (14); moving
    // entries there means changing them here.
    return reason >= 11 && reason <= 14;
}

std::string_view nak_reason_text(std::uint8_t reason) {
    if (reason >= nak_info.size()) {
        throw IndexError("NAK reason " + std::to_string(reason) + " has no text");
    }
    return nak_info[reason];
}

int check_header(const std::uint8_t* data, std::size_t size) {
    return size >= 2 && read_u16(data) == Packet::kHead ? 0 : 1;
}

RespType get_resp_type(const std::uint8_t* data, std::size_t size) {
    if (check_header(data, size) != 0) {
        return RespType::UNKNOWN;
    }
    // The size test comes first, so the length field is read only from a buffer that holds it. The
    // numbers agree: 8 header + 17 data + 4 trailer bytes make 29, and with 2 data bytes 14.
    if (size == Packet::ack_size && read_u16(data + kDataLenOffset) == 17) {
        return RespType::ACK;
    }
    if (size == Packet::nak_size && read_u16(data + kDataLenOffset) == 2) {
        return RespType::NAK;
    }
    return RespType::UNKNOWN;
}

std::array<std::uint32_t, 4> get_ret_from_ack(const Bytes& data) {
    // Needs 9 + 16 = 25 bytes; the last word occupies bytes 21 to 24.
    require_length(data, kReturnOffset + 16, "ACK return words");
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = read_u32(data.data() + kReturnOffset + 4 * i);
    }
    return words;
}

// The same 16 bytes as get_ret_from_ack, in wire order: 01 02 03 04 here is the word 0x04030201
// there.
std::array<std::uint8_t, 16> get_raw_ret_from_ack(const Bytes& data) {
    require_length(data, kReturnOffset + 16, "ACK return bytes");
    std::array<std::uint8_t, 16> raw{};
    std::copy_n(data.begin() + kReturnOffset, raw.size(), raw.begin());
    return raw;
}

// Checks the length only, not the kind, so call it once get_resp_type has said NAK; in an ACK this
// byte belongs to the first return word.
std::uint8_t get_info_from_nak(const Bytes& data) {
    require_length(data, kReturnOffset + 1, "NAK reason");
    return data[kReturnOffset];
}

}  // namespace kuv
