// The simulator's packet parser, on a byte stream cut into chunks that arrive at chosen times. The input is
// a series of records: a control byte (bits 0-5: chunk length, bits 6-7: how long the line then stays
// quiet), then the chunk's bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/kuv_packet.h"
#include "sim/packet_assembler.h"

namespace {

using kuv::sim::PacketAssembler;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kQuietSteps[] = {0ms, 10ms, 60ms, 600ms};

// Takes every packet and fault the assembler has to give at `now`; checks what it hands out.
void drain(PacketAssembler& assembler, PacketAssembler::Clock::time_point now, std::size_t& accounted) {
    for (int guard = 0; guard < 100000; ++guard) {
        const auto result = assembler.next(now);
        switch (result.kind) {
            case PacketAssembler::Result::Kind::NeedMore:
                return;
            case PacketAssembler::Result::Kind::Packet: {
                const auto& packet = result.packet;
                if (packet.data_len > PacketAssembler::kMaxDataLen ||
                    packet.wire_size !=
                        kuv::Packet::header_size + packet.data_len + kuv::Packet::trailer_size) {
                    std::abort();
                }
                // The data is readable to its last byte.
                volatile std::uint8_t sum = 0;
                for (std::size_t i = 0; i < packet.data_len; ++i) {
                    sum = static_cast<std::uint8_t>(sum + packet.data[i]);
                }
                accounted += packet.wire_size;
                break;
            }
            case PacketAssembler::Result::Kind::Malformed:
                if (result.malformed.reason == 0) {
                    std::abort();
                }
                accounted += result.malformed.dropped;
                break;
        }
    }
    std::abort();  // the assembler never stops handing out results
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PacketAssembler assembler;
    auto now = PacketAssembler::Clock::time_point{} + 1h;
    std::size_t fed = 0;
    std::size_t accounted = 0;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        std::size_t length = control & 0x3F;
        if (length == 0x3F) {
            length = size - at;  // the rest in one chunk, for frames longer than a record
        }
        if (length > size - at) {
            length = size - at;
        }
        assembler.feed(kuv::Bytes(data + at, data + at + length), now);
        fed += length;
        at += length;
        drain(assembler, now, accounted);
        now += kQuietSteps[control >> 6];
        drain(assembler, now, accounted);
    }
    // Once the line has been quiet long enough, everything fed has come out as packets or faults.
    while (const auto deadline = assembler.next_deadline()) {
        if (*deadline <= now) {
            std::abort();  // nothing left to decide at a time already reached
        }
        now = *deadline;
        drain(assembler, now, accounted);
    }
    if (assembler.pending() != 0 || accounted != fed) {
        std::abort();
    }
    return 0;
}
