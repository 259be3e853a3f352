/*
 * Checks the packet format in both directions. Outgoing packets are built by the factory or in
 * place, serialised and compared with known bytes, and their CRC is compared with a slow
 * bit-by-bit reference. Incoming responses are made by a helper that fills in the head and the
 * data length, then passed to the classifier and to the readers of ACK and NAK contents. Values or
 * buffers outside the allowed range must throw and not be cut short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "core/kuv_packet.h"

namespace kuv {
namespace {

// Turns text such as "5F FA" into the bytes 0x5F and 0xFA. Tokens must be hex numbers of at most
// FF: a larger one would lose its upper bits in the cast, and one that isn't hex makes stoul
// throw.
Bytes hex(const std::string& text) {
    Bytes bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return bytes;
}

// The wire text is the whole frame: head 5F FA, two bytes of type, two of data length, two zero
// bytes, the data, two CRC bytes and the tail AF F5. Numbers in the header and data are
// little-endian, so the 4096 of DL_INFO appears as 00 10 00 00.
struct WorkedExample {
    const char* name;
    PacketType type;
    PacketFactory::Args args;
    const char* wire;
};

TEST(PacketSerialisation, ReproducesEveryWorkedExample) {
    const WorkedExample examples[] = {
        {"CONN_START", PacketType::CONN_START, {}, "5F FA 01 00 04 00 00 00 5A 5A 5A 5A 7C FE AF F5"},
        {"DL_INFO",
         PacketType::DL_INFO,
         {1, 4096, 0, {}, 0},
         "5F FA 02 00 08 00 00 00 01 00 00 00 00 10 00 00 DA E9 AF F5"},
        {"CONN_END", PacketType::CONN_END, {}, "5F FA 04 00 00 00 00 00 A1 06 AF F5"},
        {"CONN_ABORT", PacketType::CONN_ABORT, {}, "5F FA 05 00 00 00 00 00 01 43 AF F5"},
        {"DL_AUTH", PacketType::DL_AUTH, {}, "5F FA 06 00 00 00 00 00 E1 8D AF F5"},
        {"MISC 8", PacketType::MISC, {0, 0, 0, {}, 8}, "5F FA 07 00 04 00 00 00 08 00 00 00 54 96 AF F5"},
    };
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        Packet packet = PacketFactory::generate_packet(example.type, example.args);
        const Bytes expected = hex(example.wire);
        EXPECT_EQ(packet.get_payload(), expected);
        // Serialising again gives the same bytes.
        EXPECT_EQ(packet.get_payload(), expected);
    }
}

// The two ways of building a DL_DATA frame must agree byte for byte, from no data up to 65535
// bytes, the most a 16-bit length can hold.
TEST(PacketSerialisation, DataPacketBuiltInPlaceMatchesTheFactory) {
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{16372}, std::size_t{65535}}) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Since 7 is odd, the pattern runs through 256 different values before it repeats, so
            // data shifted by a few bytes would not match.
            data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        Bytes built = {0xEE};  // whatever the buffer held before goes
        // begin_data_packet returns the place where the data starts. Exactly the announced number
        // of bytes must be copied there before end_data_packet completes the frame.
        std::copy(data.begin(), data.end(), begin_data_packet(built, length));
        end_data_packet(built);
        Packet packet = PacketFactory::generate_packet(PacketType::DL_DATA,
                                                       {0, 0, static_cast<std::int64_t>(length), data, 0});
        EXPECT_EQ(built, packet.get_payload()) << length;
    }
    Bytes out;
    // The in-place way refuses a length over 65535 at once, while the factory's packet fails only
    // when it is serialised.
    EXPECT_THROW(begin_data_packet(out, 65536), RangeError);
}

// 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits, with the running
// value starting at 0.
TEST(PacketSerialisation, CrcIsXmodemCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16_xmodem(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
}

// The CRC bit by bit, straight from its definition: the reference for the table-driven one.
std::uint16_t crc16_xmodem_bitwise(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        // The byte enters at the top, as bits are taken highest first. For byte 0x01 and a CRC of
        // 0 this gives 0x0100; seven shifts make it 0x8000, and the eighth shifts the top bit out
        // and leaves 0x1021.
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021U)
                                       : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Every length around the table's stride, a full data frame, any start and any running CRC: a wrong table,
// a misplaced fold of the running CRC or a lost tail byte shows in one of them.
TEST(PacketSerialisation, CrcMatchesBitwiseDefinitionForAnyLengthAndRunningValue) {
    // The size of a full data frame, 16384 bytes. The largest offset and size below, 2 + 16381,
    // end at 16383 and so stay inside.
    Bytes data(16372 + 12);
    std::uint32_t state = 12345;
    for (auto& byte : data) {
        // A fixed seed gives the same data on each run. The byte is taken from bit 16 up, because
        // the low bits of such a generator repeat after a short period.
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    for (const std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xFFFF}, std::uint16_t{0x1D0F}}) {
        // Three start addresses in a row, so at least two of them are not aligned to a word.
        for (std::size_t offset = 0; offset < 3; ++offset) {
            for (const std::size_t size :
                 std::initializer_list<std::size_t>{0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 16372, 16381}) {
                SCOPED_TRACE("start " + std::to_string(start) + " offset " + std::to_string(offset) +
                             " size " + std::to_string(size));
                EXPECT_EQ(crc16_xmodem(data.data() + offset, size, start),
                          crc16_xmodem_bitwise(data.data() + offset, size, start));
            }
        }
    }
    // Chained over pieces of any length, it gives the CRC of the whole.
    const std::uint16_t whole = crc16_xmodem(data.data(), data.size());
    std::uint16_t chained = 0;
    std::size_t at = 0;
    // The pieces add up to 1029 bytes, leaving 15355 for the last call. Most are not multiples of
    // 8, so the running CRC is handed on at uneven places.
    for (const std::size_t piece : std::initializer_list<std::size_t>{3, 8, 13, 1000, 5}) {
        chained = crc16_xmodem(data.data() + at, piece, chained);
        at += piece;
    }
    EXPECT_EQ(crc16_xmodem(data.data() + at, data.size() - at, chained), whole);
}

// Eight bytes stand before the data and four after it, so a frame of 16372 bytes of data is 16384
// bytes on the wire.
TEST(PacketSerialisation, DataFramesHaveTwelveBytesOfFraming) {
    for (const std::size_t frame : {std::size_t{16372}, std::size_t{12288}, std::size_t{0}}) {
        Bytes data(frame, 0xA5);
        Packet packet = PacketFactory::generate_packet(PacketType::DL_DATA,
                                                       {0, 0, static_cast<std::int64_t>(frame), data, 0});
        const Bytes wire = packet.get_payload();
        ASSERT_EQ(wire.size(), frame + 12);
        EXPECT_EQ(wire[4] | (wire[5] << 8), static_cast<int>(frame));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), wire.begin() + 8));
        // The CRC covers type, length, the two zero bytes and the data. Starting 2 bytes in skips
        // the head, and taking 6 off the size leaves out head, CRC and tail.
        EXPECT_EQ(crc16_xmodem(wire.data() + 2, wire.size() - 6), packet.crc16);
    }
}

TEST(PacketSerialisation, RangeFailures) {
    using Args = PacketFactory::Args;
    // The 32-bit fields take 0 to 0xFFFFFFFF. Both neighbours of that range, -1 and 0x100000000,
    // must be refused when the packet is built, not wrapped to a value that fits.
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::DL_INFO, Args{-1, 0, 0, {}, 0}), RangeError);
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::DL_INFO, Args{0x100000000LL, 0, 0, {}, 0}),
                 RangeError);
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::DL_INFO, Args{0, 0x100000000LL, 0, {}, 0}),
                 RangeError);
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::MISC, Args{0, 0, 0, {}, 0x100000000LL}),
                 RangeError);
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::MISC, Args{0, 0, 0, {}, -5}), RangeError);
    EXPECT_THROW(PacketFactory::generate_packet(PacketType::DL_DATA, Args{0, 0, -1, {}, 0}), RangeError);
    EXPECT_NO_THROW(
        PacketFactory::generate_packet(PacketType::DL_INFO, Args{0xFFFFFFFFLL, 0xFFFFFFFFLL, 0, {}, 0}));

    // The 16-bit length is checked when the packet is serialised, not when it is built.
    Packet too_long = PacketFactory::generate_packet(PacketType::DL_DATA, Args{0, 0, 65536, Bytes(65536), 0});
    EXPECT_THROW(too_long.get_payload(), RangeError);
    Packet longest = PacketFactory::generate_packet(PacketType::DL_DATA, Args{0, 0, 65535, Bytes(65535), 0});
    EXPECT_EQ(longest.get_payload().size(), 65535U + 12);
}

// Makes a response of a chosen total size, whatever data length it claims, so the two can
// disagree. The head is written low byte first: 0xFA5F gives 5F FA. Fields that don't fit in a
// short buffer are left out.
Bytes response(std::size_t size, std::uint16_t data_len, std::uint16_t head = 0xFA5F) {
    Bytes bytes(size, 0xEE);  // type, CRC and tail deliberately garbage: they are not examined
    if (size >= 2) {
        bytes[0] = static_cast<std::uint8_t>(head & 0xFF);
        bytes[1] = static_cast<std::uint8_t>(head >> 8);
    }
    if (size >= 6) {
        bytes[4] = static_cast<std::uint8_t>(data_len & 0xFF);
        bytes[5] = static_cast<std::uint8_t>(data_len >> 8);
    }
    return bytes;
}

// An ACK is 29 bytes with data length 17 and a NAK 14 bytes with data length 2, each the data plus
// 12 bytes of framing. Head, total size and data length must agree, or the type is UNKNOWN.
TEST(ResponseClassification, ByHeadLengthAndDataLengthOnly) {
    struct Case {
        const char* name;
        Bytes data;
        RespType expected;
    };
    Bytes ack_then_more = response(29, 17);
    const Bytes nak = response(14, 2);
    // The result is 43 bytes long and still starts with a valid ACK header, so it is the total
    // size that makes it UNKNOWN.
    ack_then_more.insert(ack_then_more.end(), nak.begin(), nak.end());
    const Case cases[] = {
        {"empty", {}, RespType::UNKNOWN},
        {"one byte", {0x5F}, RespType::UNKNOWN},
        {"ack", response(29, 17), RespType::ACK},
        {"nak", response(14, 2), RespType::NAK},
        {"ack with swapped head", response(29, 17, 0x5FFA), RespType::UNKNOWN},
        {"29 bytes with data length 2", response(29, 2), RespType::UNKNOWN},
        {"14 bytes with data length 17", response(14, 17), RespType::UNKNOWN},
        {"two responses together", ack_then_more, RespType::UNKNOWN},
        {"short ack", response(28, 17), RespType::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get_resp_type(c.data), c.expected);
    }
}

// Here 0 means that the first two bytes are 5F FA, and 1 that they differ or are missing. Bytes
// after them don't matter.
TEST(ResponseClassification, CheckHeader) {
    EXPECT_EQ(check_header(Bytes{}), 1);
    EXPECT_EQ(check_header(Bytes{0x5F}), 1);
    EXPECT_EQ(check_header(Bytes{0x5F, 0xFA}), 0);
    EXPECT_EQ(check_header(Bytes{0x5F, 0xFA, 0x00}), 0);
    EXPECT_EQ(check_header(Bytes{0xFA, 0x5F}), 1);
}

TEST(ResponseReaders, AckWordsStartOneByteIntoTheData) {
    Bytes ack = response(29, 17);
    ack[8] = 0x99;  // the first data byte is not part of the return area
    const Bytes words = hex("01 00 00 00 02 00 00 00 78 56 34 12 FF FF FF FF");
    // The data starts at byte 8, so the four words fill bytes 9 to 24. They are little-endian: 78
    // 56 34 12 reads as 0x12345678.
    std::copy(words.begin(), words.end(), ack.begin() + 9);

    const auto ret = get_ret_from_ack(ack);
    EXPECT_EQ(ret[0], 1U);
    EXPECT_EQ(ret[1], 2U);
    EXPECT_EQ(ret[2], 0x12345678U);
    EXPECT_EQ(ret[3], 0xFFFFFFFFU);
    // The lpcore error code of MISC 1: word 0 is the upper half.
    const std::uint64_t lpcore = (std::uint64_t{ret[0]} << 32) | ret[1];
    EXPECT_EQ(lpcore, 0x0000000100000002ULL);

    // The raw reader gives the same 16 bytes in wire order, not joined into words.
    const auto raw = get_raw_ret_from_ack(ack);
    EXPECT_EQ(Bytes(raw.begin(), raw.end()), words);
}

TEST(ResponseReaders, NakReasonAndItsText) {
    Bytes nak = response(14, 2);
    nak[8] = 0x07;  // no effect
    // The reason is the second data byte, 0x0C here, which reads as 12.
    nak[9] = 0x0C;
    EXPECT_EQ(get_info_from_nak(nak), 12);
    EXPECT_EQ(nak_reason_text(get_info_from_nak(nak)), "error verify");
    EXPECT_EQ(nak_reason_text(0), "no error");
    EXPECT_EQ(nak_reason_text(14), "error ack");
    // The texts run from 0 to 14; a reason byte past them throws and does not index beyond the
    // table.
    EXPECT_THROW(nak_reason_text(15), IndexError);
    EXPECT_THROW(nak_reason_text(255), IndexError);
}

TEST(ResponseReaders, FinalReasonsAreMoveVerifyMiscAck) {
    // Goes past 14 on purpose: unlike the text lookup, this check accepts an unknown reason and
    // answers false.
    for (std::uint8_t reason = 0; reason < 20; ++reason) {
        const bool final_reason = reason >= 11 && reason <= 14;
        EXPECT_EQ(is_final_nak_reason(reason), final_reason) << int{reason};
    }
}

TEST(ResponseReaders, ShortBuffersAreRefusedNotOverread) {
    // Each buffer is too short for its reader: the ACK's words reach byte 24 and need 25 bytes,
    // and the NAK's reason at byte 9 needs 10.
    EXPECT_THROW(get_ret_from_ack(Bytes(24)), IndexError);
    EXPECT_THROW(get_raw_ret_from_ack(Bytes(10)), IndexError);
    EXPECT_THROW(get_info_from_nak(Bytes(9)), IndexError);
}

}  // namespace
}  // namespace kuv
