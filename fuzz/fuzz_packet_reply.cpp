// The reply classifier and the ACK/NAK readers, on whatever a device sends back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/errors.h"
#include "core/kuv_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kuv::Bytes reply(data, data + size);
    const kuv::RespType kind = kuv::get_resp_type(reply);
    if (kind != kuv::RespType::UNKNOWN && kuv::check_header(reply) != 0) {
        std::abort();  // a reply without the head is never classified
    }
    // The readers are also called on replies of the wrong kind: they must refuse short data, not overrun it.
    try {
        const auto words = kuv::get_ret_from_ack(reply);
        const auto raw = kuv::get_raw_ret_from_ack(reply);
        if (static_cast<std::uint8_t>(words[0]) != raw[0]) {
            std::abort();
        }
    } catch (const kuv::IndexError&) {
        if (kind == kuv::RespType::ACK) {
            std::abort();  // an ACK always carries its return words
        }
    }
    try {
        const std::uint8_t reason = kuv::get_info_from_nak(reply);
        try {
            (void)kuv::nak_reason_text(reason);
            (void)kuv::is_final_nak_reason(reason);
        } catch (const kuv::IndexError&) {
            if (reason < kuv::nak_info.size()) {
                std::abort();
            }
        }
    } catch (const kuv::IndexError&) {
        if (kind == kuv::RespType::NAK) {
            std::abort();  // a NAK always carries its reason
        }
    }
    return 0;
}
