#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/kuv_packet.h"

class QByteArray;

namespace kuv::sim {

// A scenario file that cannot be read or does not describe a valid scenario. The message names the file and,
// where there is one, the offending key (e.g. "faults[2].reason").
class ScenarioError : public Error {
  public:
    using Error::Error;
};

// What a fault does to the packet it matches.
enum class FaultAction {
    Nak,          // answer a NAK with `reason`; the packet is not taken
    Silent,       // answer nothing; the packet is not taken
    Garbage,      // answer `bytes`, which are neither ACK nor NAK; the packet is not taken
    AckExtra,     // take the packet and answer as usual, followed by `bytes`
    Slow,         // take the packet and answer as usual after `delay`
    Unplug,       // the device vanishes from the host before it answers
    Short,        // take the packet and answer only the first `length` bytes of the usual answer
    UnplugAfter,  // take the packet, answer as usual, then vanish from the host
};

// A scripted fault. It matches packets of `type` (any type when unset) that also match the optional image id
// (the transfer a DL_INFO, DL_DATA or CONN_END belongs to) and MISC code; the matching packets are counted
// from 1 and the fault applies to numbers `nth` to `nth + times - 1`, or to all of them when `nth` is 0. The
// first fault in the list that applies decides. A fault with a device index applies to that device only, one
// with a board number to that board of each device only (boards_per_device: the boards that take a device's
// place one after another count from 0).
struct Fault {
    std::optional<int> device;
    std::optional<int> board;
    std::optional<PacketType> type;
    std::optional<std::uint32_t> image_id;
    std::optional<std::uint32_t> misc_code;
    std::uint32_t nth = 0;
    std::uint32_t times = 1;
    FaultAction action = FaultAction::Nak;
    std::uint8_t reason = 0;
    Bytes bytes;
    std::chrono::milliseconds delay{0};
    std::size_t length = 10;
};

// The segments a DDR parameter image is asked for: after the first transfer of `image_id`, each CONN_END ACK
// carries the next request (offset, length) in its words 0 and 1, then 0, 0.
struct DdrPlan {
    std::uint32_t image_id = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
};

// When the force-load device reboots into its bootloader.
struct RebootTrigger {
    enum class Kind { Never, AfterImage, Idle };
    Kind kind = Kind::Idle;
    std::uint32_t image_id = 0;            // AfterImage: after this image's CONN_END ACK
    std::chrono::milliseconds idle{2000};  // Idle: host silent this long after at least one finished image
};

struct FastbootBehaviour {
    // flash:<partition> of these answers FAIL.
    std::vector<std::string> fail_partitions;
    // Commands that answer FAIL: an entry matches the command itself or its prefix up to a colon
    // ("erase" matches "erase:cache").
    std::vector<std::string> fail_commands;
    // getvar answers that replace or add to the built-in ones.
    std::map<std::string, std::string> vars;
    std::uint64_t max_download_size = 0x10000000;
    // The devices fail_partitions and fail_commands apply to; every device when empty.
    std::vector<int> fail_devices;
    // The boards of those devices they apply to (see Fault::board); every board when empty.
    std::vector<int> fail_boards;

    bool fails_on(int device_index, int board = 0) const {
        const auto listed = [](const std::vector<int>& list, int value) {
            return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
        };
        return listed(fail_devices, device_index) && listed(fail_boards, board);
    }
};

struct Scenario {
    // The 16 return bytes each MISC code answers (words are stored little-endian).
    std::map<std::uint32_t, std::array<std::uint8_t, 16>> misc;
    // Codes without an entry answer the NAK "error misc", or an ACK of zeros when this is set.
    bool ack_unknown_misc = false;
    // Device n answers die id word 6 plus n, so that several simulated devices differ.
    bool die_id_per_device = true;
    std::uint32_t auth_flag = 1;
    std::optional<DdrPlan> ddr;
    std::vector<Fault> faults;
    RebootTrigger reboot;
    std::chrono::milliseconds boot_delay{500};
    // How long after the simulator started each device is plugged in (0: at the start).
    std::chrono::milliseconds plug_delay{0};
    // Device n is plugged in n times this much after plug_delay: boards connected one after another.
    std::chrono::milliseconds plug_interval{0};

    // Boards that take each device's place one after another: when a board's life ends (rebooted, unplugged,
    // refused), the next one is plugged replug_delay later as a fresh force-load device.
    int boards_per_device = 1;
    std::chrono::milliseconds replug_delay{200};
    // A board that the host leaves alone this long, in force-load state after its first packet or in
    // fastboot state, is pulled as an operator pulls a board the station has given up on, so that the next
    // board takes its place. 0: never.
    std::chrono::milliseconds pulled_after{0};

    std::chrono::milliseconds plug_time(int device_index) const {
        return plug_delay + device_index * plug_interval;
    }
    std::chrono::milliseconds packet_timeout{500};
    std::chrono::milliseconds resync_quiet{50};
    FastbootBehaviour fastboot;
};

// The scenario used without a file: every MISC code of the protocol answered, reboot when the host idles.
Scenario default_scenario();

// Reads a scenario file; keys not given keep the defaults. Throws ScenarioError.
Scenario load_scenario(const std::string& path);
// The same for JSON text; `source` names it in error messages.
Scenario parse_scenario(const QByteArray& json, const std::string& source);

// The 16 return bytes of a MISC answer given as four words.
std::array<std::uint8_t, 16> words_to_raw(const std::array<std::uint32_t, 4>& words);

}  // namespace kuv::sim
