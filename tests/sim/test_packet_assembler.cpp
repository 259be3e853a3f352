/*
 * Feeds PacketAssembler byte streams in chosen chunks and checks which packets and faults come
 * out. Time is an argument of feed and next, so timeouts are tested to the millisecond without
 * sleeping. Each step feeds a chunk and then drains, which moves the results into a Seen record
 * for comparison. The cases cover intact streams cut at many places, damaged packets followed by a
 * good one, and a packet that never completes.
 */
#include <gtest/gtest.h>

#include "sim/packet_assembler.h"
#include "sim_test_support.h"

namespace kuv::sim {
namespace {

using testing::data_packet;
using testing::misc_packet;
using testing::packet_bytes;
using Kind = PacketAssembler::Result::Kind;
using namespace std::chrono_literals;

// Timeouts below are exact offsets from this fixed point, so no result depends on how fast the
// test runs.
const auto t0 = PacketAssembler::Clock::time_point{} + 1h;

struct Seen {
    std::vector<Bytes> packets;  // the data of each framed packet
    std::vector<std::uint8_t> faults;
};

// Calls next until it returns NeedMore, because one chunk can complete several packets. A result
// that is neither NeedMore nor Packet is recorded as a fault. The packet data is copied, so the
// record does not depend on the assembler's buffer after the next call.
void drain(PacketAssembler& assembler, PacketAssembler::Clock::time_point now, Seen& seen) {
    for (auto result = assembler.next(now); result.kind != Kind::NeedMore; result = assembler.next(now)) {
        if (result.kind == Kind::Packet) {
            seen.packets.emplace_back(result.packet.data, result.packet.data + result.packet.data_len);
        } else {
            seen.faults.push_back(result.malformed.reason);
        }
    }
}

TEST(PacketAssembler, FindsPacketsWhereverTheStreamIsCut) {
    const Bytes frame = testing::pattern_bytes(300, 1);
    Bytes stream = data_packet(frame.data(), frame.size());
    const Bytes misc = misc_packet(8);
    stream.insert(stream.end(), misc.begin(), misc.end());
    // Every split point into three chunks must give the same two packets and nothing else.
    for (std::size_t first = 1; first < stream.size(); first += 7) {
        // The second cut gives an empty middle chunk, a middle chunk of one byte, a cut halfway
        // through the rest, and a last chunk of one byte.
        for (const std::size_t second : {first, first + 1, (first + stream.size()) / 2, stream.size() - 1}) {
            // When first is the last index, first + 1 equals stream.size() and would leave nothing
            // for the third chunk.
            if (second < first || second >= stream.size()) {
                continue;
            }
            SCOPED_TRACE("cuts at " + std::to_string(first) + " and " + std::to_string(second));
            PacketAssembler assembler;
            Seen seen;
            assembler.feed(Bytes(stream.begin(), stream.begin() + first), t0);
            drain(assembler, t0, seen);
            assembler.feed(Bytes(stream.begin() + first, stream.begin() + second), t0);
            drain(assembler, t0, seen);
            assembler.feed(Bytes(stream.begin() + second, stream.end()), t0);
            drain(assembler, t0, seen);
            ASSERT_EQ(seen.packets.size(), 2U);
            EXPECT_EQ(seen.packets[0], frame);
            // The code 8 travels as a four-byte little-endian word.
            EXPECT_EQ(seen.packets[1], Bytes({8, 0, 0, 0}));
            EXPECT_TRUE(seen.faults.empty());
            EXPECT_EQ(assembler.pending(), 0U);
        }
    }
}

TEST(PacketAssembler, DamagedPacketsAreReportedOnceAndTheStreamRecovers) {
    Bytes bad_crc = packet_bytes(PacketType::CONN_START);
    // XOR with 0xFF changes the byte whatever its value was, so the damage cannot cancel out.
    bad_crc[12] ^= 0xFF;
    Bytes bad_tail = packet_bytes(PacketType::CONN_START);
    bad_tail.back() = 0x00;
    Bytes bad_head = packet_bytes(PacketType::CONN_START);
    std::swap(bad_head[0], bad_head[1]);
    // The temporary pattern lives until the end of this full expression, so its pointer stays
    // valid during the call.
    Bytes oversized = data_packet(testing::pattern_bytes(16373, 2).data(), 16373);
    const Bytes good = misc_packet(3);

    struct Case {
        const char* name;
        Bytes damaged;
        std::uint8_t reason;
        bool needs_quiet;  // the packet's end is unknown: the line must go quiet before the fault is told
    };
    const Case cases[] = {
        {"bad crc", bad_crc, 6, false},
        {"bad tail", bad_tail, 7, false},
        {"bad head", bad_head, 2, true},
        {"more data than a frame holds", oversized, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second duration is the quiet time. The first limits an incomplete packet; at 500 ms
        // it lies beyond the 100 ms this case covers.
        PacketAssembler assembler({500ms, 50ms});
        Seen seen;
        // The damaged packet arrives in two pieces; with an unknown end the second piece is dropped as well.
        const auto middle = c.damaged.begin() + static_cast<std::ptrdiff_t>(c.damaged.size() / 2);
        assembler.feed(Bytes(c.damaged.begin(), middle), t0);
        drain(assembler, t0, seen);
        assembler.feed(Bytes(middle, c.damaged.end()), t0 + 10ms);
        drain(assembler, t0 + 10ms, seen);
        if (c.needs_quiet) {
            EXPECT_TRUE(seen.faults.empty()) << "told before the line was quiet";
            ASSERT_TRUE(assembler.next_deadline().has_value());
            // Quiet time counts from the latest bytes, not the first: 10 ms + 50 ms = 60 ms.
            EXPECT_EQ(*assembler.next_deadline(), t0 + 60ms);
            drain(assembler, t0 + 60ms, seen);
        }
        // Comparing the whole list also proves that the two pieces did not raise two faults.
        EXPECT_EQ(seen.faults, std::vector<std::uint8_t>{c.reason});
        EXPECT_TRUE(seen.packets.empty());
        // The next packet is found again.
        assembler.feed(good, t0 + 100ms);
        drain(assembler, t0 + 100ms, seen);
        ASSERT_EQ(seen.packets.size(), 1U);
        EXPECT_EQ(seen.packets[0], Bytes({3, 0, 0, 0}));
    }
}

// The limit is inclusive: nothing is reported at 199 ms, and the fault comes at exactly 200 ms.
// The partial bytes are dropped with it, so they cannot be joined to a later packet.
TEST(PacketAssembler, IncompletePacketTimesOutAsDataLengthFault) {
    PacketAssembler assembler({200ms, 50ms});
    Seen seen;
    const Bytes whole = misc_packet(9);
    assembler.feed(Bytes(whole.begin(), whole.begin() + 10), t0);
    drain(assembler, t0 + 199ms, seen);
    EXPECT_TRUE(seen.faults.empty());
    drain(assembler, t0 + 200ms, seen);
    EXPECT_EQ(seen.faults, std::vector<std::uint8_t>{5});
    EXPECT_EQ(assembler.pending(), 0U);
}

}  // namespace
}  // namespace kuv::sim
