#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QJsonObject>

#include "core/kuv_packet.h"
#include "sim/one_shot_event.h"
#include "sim/packet_assembler.h"
#include "sim/recorder.h"
#include "sim/scenario.h"
#include "sim/sim_link.h"

namespace kuv::sim {

// The boot ROM of a device in force-load state: it takes request packets from its link, checks them as the
// real ROM does, keeps the images it receives, and answers as its scenario says. It runs on the caller's
// thread until the scenario's reboot trigger fires, a fault unplugs it, the link closes or stop is requested.
//
// NAK reasons of its own checks:
//   error head   the packet does not begin with the head (sent once the line is quiet again)
//   error type   the type field is not a request type
//   error size   the header announces more than 16372 data bytes
//   error dtln   the data length does not fit the type, or the packet stayed incomplete
//   error crc / error tail
//   error cndt   CONN_START's payload is not 0x5A5A5A5A, or DL_INFO / CONN_END arrives without CONN_START
//   error dlif   DL_DATA or CONN_END without DL_INFO, or DL_INFO after data
//   error dldt   data beyond the length DL_INFO announced
//   error verify CONN_END when the bytes received differ from the length DL_INFO announced
//   error misc   a MISC code the scenario does not answer
//
// A DDR parameter image is asked for in segments: the first transfer of its image id is the boot mark and
// header, and each CONN_END ACK carries the next request of the scenario, then 0, 0. A segment transfer that
// fails or is abandoned starts the sequence over, since the host then sends the whole image again.
class ForceLoadDevice {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Reboot,      // the reboot trigger fired; the caller unplugs the link and boots the bootloader
        Unplugged,   // a scripted fault unplugged the link
        LinkClosed,  // the link went away under the device
        Stopped,     // stop was requested
        Pulled,      // the host left the device alone for the scenario's pulled_after
    };

    // `board`: which of the boards that take the device's place one after another this is (from 0).
    ForceLoadDevice(int device_index, const Scenario& scenario, DeviceRecorder& recorder, int board = 0);

    Outcome run(SimLink& link, const OneShotEvent& stop);

  private:
    struct Transfer {
        std::uint32_t image_id = 0;
        std::uint64_t announced = 0;
        std::uint64_t received = 0;
        std::size_t record = 0;
        std::unique_ptr<ImageFile> file;
    };

    // What handling a packet asks of the run loop.
    enum class Next { Continue, Reboot, Unplug, Stop };

    struct Answer {
        Bytes bytes;  // empty: no answer
        QJsonObject details;
    };

    Next handle_packet(const PacketAssembler::Framed& packet, SimLink& link, const OneShotEvent& stop);
    void handle_malformed(const PacketAssembler::Malformed& malformed, SimLink& link);
    const Fault* matching_fault(PacketType type, std::optional<std::uint32_t> image_id,
                                std::optional<std::uint32_t> misc_code);
    Answer process(PacketType type, const std::uint8_t* data, std::size_t size, QJsonObject& line,
                   bool& reboot);
    Answer on_conn_start(const std::uint8_t* data);
    Answer on_dl_info(const std::uint8_t* data);
    Answer on_dl_data(const std::uint8_t* data, std::size_t size, QJsonObject& line);
    Answer on_conn_end(QJsonObject& line, bool& reboot);
    Answer on_misc(std::uint32_t code, QJsonObject& line);
    void close_transfer(const std::string& status);
    std::optional<std::chrono::milliseconds> idle_left(Clock::time_point now) const;

    static Answer ack(PacketType type, const std::array<std::uint8_t, 16>& raw);
    static Answer nak(std::uint16_t type, std::uint8_t reason);

    int device_index_;
    int board_;
    const Scenario& scenario_;
    DeviceRecorder& recorder_;
    std::vector<std::uint32_t> fault_counts_;
    std::uint64_t sequence_ = 0;
    bool connected_ = false;
    std::optional<Transfer> transfer_;
    std::size_t ddr_next_request_ = 0;
    int finished_images_ = 0;
    Clock::time_point last_packet_{};
};

}  // namespace kuv::sim
