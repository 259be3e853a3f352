// Host cost per packet: building and serialising a full data packet, and classifying a reply.
#include <benchmark/benchmark.h>

#include "core/kuv_packet.h"

namespace {

// The payload of 16372 bytes plus 12 bytes of packet framing gives the 16384 that the throughput
// is computed from, so both numbers must change together. `wire` lives outside the loop, so every
// iteration serialises into the same object.
void BM_SerialiseFullDataPacket(benchmark::State& state) {
    const kuv::Bytes frame(16372, 0x5A);
    kuv::Bytes wire;
    for (auto _ : state) {
        kuv::Packet packet =
            kuv::PacketFactory::generate_packet(kuv::PacketType::DL_DATA, {0, 0, 16372, frame, 0});
        packet.serialize_into(wire);
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_SerialiseFullDataPacket);

// Times the checksum on its own, over a buffer 6 bytes short of the 16384-byte packet above.
void BM_Crc16FullPacket(benchmark::State& state) {
    const kuv::Bytes bytes(16378, 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kuv::crc16_xmodem(bytes.data(), bytes.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16378);
}
BENCHMARK(BM_Crc16FullPacket);

void BM_ClassifyAck(benchmark::State& state) {
    kuv::Bytes ack(29, 0);
    ack[0] = 0x5F;
    ack[1] = 0xFA;
    ack[4] = 17;
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop both calls, since their results are
        // otherwise unused.
        benchmark::DoNotOptimize(kuv::get_resp_type(ack));
        benchmark::DoNotOptimize(kuv::get_ret_from_ack(ack));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 29);
}
BENCHMARK(BM_ClassifyAck);

}  // namespace

BENCHMARK_MAIN();
