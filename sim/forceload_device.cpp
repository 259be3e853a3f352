/*
 * Simulates the device end of a packet protocol: run() passes received bytes to a PacketAssembler,
 * and handle_packet() takes the framed packets, applies a scripted fault if one matches, lets
 * process() choose the handler, then records the exchange and sends the answer. An image goes
 * through CONN_START, DL_INFO, DL_DATA packets and CONN_END. connected_ and transfer_ carry the
 * state between those packets, and close_transfer() is where an open transfer ends. Faults,
 * reboots and a pulled device come from the scenario and leave run() as an Outcome.
 */
#include "sim/forceload_device.h"

#include <QJsonArray>
#include <QString>

#include <algorithm>

#include "sim/nak_reasons.h"

namespace kuv::sim {
namespace {

// The word a CONN_START must carry; on_conn_start() refuses the connection for any other value.
constexpr std::uint32_t kConnStartWord = 0x5A5A5A5A;
constexpr std::uint32_t kMiscDieIdLow = 12;

// How long one wait for bytes may last, so that stop requests are seen promptly.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Little-endian: the bytes 0C 00 00 00 give 12. The casts come before the shifts because a byte
// would otherwise be promoted to a signed int, which << 24 can overflow. Four readable bytes are
// the caller's duty.
std::uint32_t read_u32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The exact data length a request must have. handle_packet() checks it first, and the handlers
// rely on that when they read words without a size check of their own. DL_DATA varies in length
// and is exempt there, so the 0 returned for it is not used.
std::size_t expected_data_len(PacketType type) {
    switch (type) {
        case PacketType::CONN_START:
        case PacketType::MISC:
            return 4;
        case PacketType::DL_INFO:
            return 8;
        case PacketType::CONN_END:
        case PacketType::CONN_ABORT:
        case PacketType::DL_AUTH:
            return 0;
        case PacketType::DL_DATA:
            break;
    }
    return 0;
}

// Has to hold before a wire value is treated as a PacketType and given a name; other numbers are
// logged as they are.
bool is_request_type(std::uint16_t type) {
    return type >= 1 && type <= 7;
}

QString hex(std::uint32_t value) {
    return QStringLiteral("0x") + QString::number(value, 16);
}

QString hex_bytes(const std::uint8_t* data, std::size_t size) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)).toHex());
}

// Stores the words as doubles, the number type of JSON in Qt, which hold any 32-bit value exactly.
QJsonArray words_of(const std::array<std::uint8_t, 16>& raw) {
    QJsonArray words;
    for (std::size_t i = 0; i < 4; ++i) {
        words.append(static_cast<double>(read_u32(raw.data() + 4 * i)));
    }
    return words;
}

const char* action_name(FaultAction action) {
    switch (action) {
        case FaultAction::Nak:
            return "nak";
        case FaultAction::Silent:
            return "silent";
        case FaultAction::Garbage:
            return "garbage";
        case FaultAction::AckExtra:
            return "ack_extra";
        case FaultAction::Slow:
            return "slow";
        case FaultAction::Unplug:
            return "unplug";
        case FaultAction::Short:
            return "short";
        case FaultAction::UnplugAfter:
            return "unplug_after";
    }
    return "unknown";
}

// A scenario may script a reason beyond the table, so the index is checked and such a reason is
// logged as null beside its numeric code.
QJsonValue reason_text(std::uint8_t reason) {
    return reason < nak_info.size() ? QJsonValue(QString::fromLatin1(
                                          nak_info[reason].data(), static_cast<int>(nak_info[reason].size())))
                                    : QJsonValue(QJsonValue::Null);
}

}  // namespace

// fault_counts_ runs parallel to scenario.faults, one counter per fault at the same index, so the
// list must keep its size and order while the device exists.
ForceLoadDevice::ForceLoadDevice(int device_index, const Scenario& scenario, DeviceRecorder& recorder,
                                 int board)
    : device_index_(device_index),
      board_(board),
      scenario_(scenario),
      recorder_(recorder),
      fault_counts_(scenario.faults.size(), 0) {}

// The data is 17 bytes, the status byte and the 16 raw ones. The same 16 bytes are logged as four
// words, and passing {} gives four zero words.
ForceLoadDevice::Answer ForceLoadDevice::ack(PacketType type, const std::array<std::uint8_t, 16>& raw) {
    // The return area begins one byte into the data: a status byte (0) comes first.
    Bytes data(1, 0);
    data.insert(data.end(), raw.begin(), raw.end());
    Packet packet(type, std::move(data));
    Answer answer{packet.get_payload(), {}};
    answer.details.insert(QStringLiteral("answer"), QStringLiteral("ACK"));
    answer.details.insert(QStringLiteral("words"), words_of(raw));
    return answer;
}

// The type is a plain number because unknown and malformed packets are refused with the type they
// came with. The data is two bytes, 0 and then the reason.
ForceLoadDevice::Answer ForceLoadDevice::nak(std::uint16_t type, std::uint8_t reason) {
    Packet packet(static_cast<PacketType>(type), Bytes{0, reason});
    Answer answer{packet.get_payload(), {}};
    answer.details.insert(QStringLiteral("answer"), QStringLiteral("NAK"));
    answer.details.insert(QStringLiteral("reason"), reason_text(reason));
    answer.details.insert(QStringLiteral("reason_code"), reason);
    return answer;
}

// Nothing until at least one image has been completed, so a device still waiting for its first
// image does not reboot from idleness. With the last packet at 1000 ms, an idle time of 500 and
// now at 1300, 200 ms are left; the result is zero or negative once the time is up.
std::optional<std::chrono::milliseconds> ForceLoadDevice::idle_left(Clock::time_point now) const {
    if (scenario_.reboot.kind != RebootTrigger::Kind::Idle || finished_images_ == 0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(last_packet_ + scenario_.reboot.idle - now);
}

ForceLoadDevice::Outcome ForceLoadDevice::run(SimLink& link, const OneShotEvent& stop) {
    PacketAssembler assembler({scenario_.packet_timeout, scenario_.resync_quiet});
    recorder_.event(QStringLiteral("force-load up"));
    try {
        while (!stop.is_set()) {
            auto now = Clock::now();
            auto wait = kWaitSlice;
            if (const auto deadline = assembler.next_deadline()) {
                // While the assembler has a deadline the idle reboot is not considered. Rounding
                // up matters: 0.4 ms rounded down would be a wait of 0, and the loop would spin
                // until the deadline is reached.
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
            } else if (const auto idle = idle_left(now)) {
                if (idle->count() <= 0) {
                    recorder_.event(QStringLiteral("reboot"),
                                    {{QStringLiteral("trigger"), QStringLiteral("idle")}});
                    return Outcome::Reboot;
                }
                wait = std::min(wait, *idle);
            }
            // A deadline may already have passed, which makes the wait negative; it is raised to 0
            // so that receive() just polls.
            auto chunk = link.receive(std::max(wait, std::chrono::milliseconds(0)));
            // Taken again because receive() may have blocked for a whole slice, and the checks
            // below need the time after it.
            now = Clock::now();
            // A default time_point means no packet has come yet, so the device is not pulled
            // before the host has first spoken to it. A chunk that just arrived also prevents it.
            if (!chunk && scenario_.pulled_after.count() > 0 && last_packet_ != Clock::time_point{} &&
                now - last_packet_ >= scenario_.pulled_after) {
                close_transfer("abandoned");
                recorder_.event(QStringLiteral("pulled"));
                return Outcome::Pulled;
            }
            if (chunk) {
                assembler.feed(std::move(*chunk), now);
            }
            // One chunk can hold several packets, so they are drained before the next wait. This
            // also runs when nothing arrived, since the current time alone may settle a packet
            // that is overdue.
            for (auto result = assembler.next(now); result.kind != PacketAssembler::Result::Kind::NeedMore;
                 result = assembler.next(now)) {
                // Malformed packets count as activity too and restart both the idle and the pulled
                // time.
                last_packet_ = now;
                if (result.kind == PacketAssembler::Result::Kind::Malformed) {
                    handle_malformed(result.malformed, link);
                    continue;
                }
                switch (handle_packet(result.packet, link, stop)) {
                    case Next::Continue:
                        break;
                    case Next::Reboot:
                        return Outcome::Reboot;
                    case Next::Unplug:
                        return Outcome::Unplugged;
                    case Next::Stop:
                        return Outcome::Stopped;
                }
            }
        }
    } catch (const kuv::sim::LinkClosed&) {
        close_transfer("abandoned");
        recorder_.event(QStringLiteral("link closed"));
        return Outcome::LinkClosed;
    }
    close_transfer("abandoned");
    return Outcome::Stopped;
}

// Answers with a NAK carrying the assembler's reason and logs how many bytes were dropped. The
// sequence number is shared with handle_packet(), so the transcript stays in one order. Scripted
// faults are not consulted, and such packets do not advance their counters.
void ForceLoadDevice::handle_malformed(const PacketAssembler::Malformed& malformed, SimLink& link) {
    QJsonObject line{{QStringLiteral("seq"), static_cast<double>(++sequence_)},
                     {QStringLiteral("malformed"), reason_text(malformed.reason)},
                     {QStringLiteral("wire_len"), static_cast<double>(malformed.dropped)}};
    if (malformed.type) {
        line.insert(
            QStringLiteral("type"),
            is_request_type(*malformed.type)
                ? QJsonValue(QString::fromLatin1(to_string(static_cast<PacketType>(*malformed.type)).data()))
                : QJsonValue(*malformed.type));
    }
    // When the packet broke off before its type was known, the NAK carries type 0.
    Answer answer = nak(malformed.type.value_or(0), malformed.reason);
    for (auto it = answer.details.begin(); it != answer.details.end(); ++it) {
        line.insert(it.key(), it.value());
    }
    recorder_.transcript(line);
    link.send(answer.bytes);
}

// Returns the first fault in scenario order that applies to this packet, or null. It changes the
// counters, so it must be called exactly once per packet.
const Fault* ForceLoadDevice::matching_fault(PacketType type, std::optional<std::uint32_t> image_id,
                                             std::optional<std::uint32_t> misc_code) {
    const Fault* chosen = nullptr;
    for (std::size_t i = 0; i < scenario_.faults.size(); ++i) {
        const Fault& fault = scenario_.faults[i];
        // A field the fault leaves unset matches anything. A fault that names an image or a MISC
        // code does not match a packet without one, because a set optional differs from an empty
        // one.
        if ((fault.device && *fault.device != device_index_) || (fault.board && *fault.board != board_) ||
            (fault.type && *fault.type != type) || (fault.image_id && fault.image_id != image_id) ||
            (fault.misc_code && fault.misc_code != misc_code)) {
            continue;
        }
        // Every fault counts the packets it matches, also when an earlier fault decides about this one.
        const std::uint32_t count = ++fault_counts_[i];
        // An nth of 0 applies to every match. With nth 2 and times 3 the fault applies at counts
        // 2, 3 and 4. The first comparison also guards the unsigned subtraction, which would wrap
        // at count 1.
        const bool applies = fault.nth == 0 || (count >= fault.nth && count - fault.nth < fault.times);
        if (applies && chosen == nullptr) {
            chosen = &fault;
        }
    }
    return chosen;
}

// The checks run in a fixed order: type, length, fault, then the real handler. Packets refused by
// the first two do not reach matching_fault() and so do not count for a fault's nth.
ForceLoadDevice::Next ForceLoadDevice::handle_packet(const PacketAssembler::Framed& packet, SimLink& link,
                                                     const OneShotEvent& stop) {
    QJsonObject line{{QStringLiteral("seq"), static_cast<double>(++sequence_)},
                     {QStringLiteral("wire_len"), static_cast<double>(packet.wire_size)},
                     {QStringLiteral("data_len"), static_cast<double>(packet.data_len)}};
    // Completes the transcript line and records it before sending, so the exchange is on record
    // even if the link turns out to be closed. An answer without bytes is only recorded.
    const auto send = [&](const Answer& answer) {
        for (auto it = answer.details.begin(); it != answer.details.end(); ++it) {
            line.insert(it.key(), it.value());
        }
        recorder_.transcript(line);
        if (!answer.bytes.empty()) {
            link.send(answer.bytes);
        }
    };

    if (!is_request_type(packet.type)) {
        line.insert(QStringLiteral("type"), packet.type);
        send(nak(packet.type, kErrorType));
        return Next::Continue;
    }
    const auto type = static_cast<PacketType>(packet.type);
    line.insert(QStringLiteral("type"), QString::fromLatin1(to_string(type).data()));
    if (type != PacketType::DL_DATA && packet.data_len != expected_data_len(type)) {
        send(nak(packet.type, kErrorDataLen));
        return Next::Continue;
    }

    // DL_INFO names its image itself; DL_DATA and CONN_END carry no id, so the open transfer
    // supplies it. With no transfer open they have none, and faults tied to an image do not match
    // them.
    std::optional<std::uint32_t> image_id;
    std::optional<std::uint32_t> misc_code;
    if (type == PacketType::DL_INFO) {
        image_id = read_u32(packet.data);
    } else if ((type == PacketType::DL_DATA || type == PacketType::CONN_END) && transfer_) {
        image_id = transfer_->image_id;
    } else if (type == PacketType::MISC) {
        misc_code = read_u32(packet.data);
    }

    const Fault* fault = matching_fault(type, image_id, misc_code);
    Bytes extra;
    std::optional<std::size_t> cut_to;
    bool unplug_after = false;
    if (fault != nullptr) {
        line.insert(QStringLiteral("fault"), QString::fromLatin1(action_name(fault->action)));
        // Nak, Silent, Garbage and Unplug return before process(), so the device's state does not
        // advance: a DL_DATA refused here is not written, and the host can send the same data
        // again. The other actions let the packet be processed and alter only the timing, the
        // answer or what follows it.
        switch (fault->action) {
            case FaultAction::Nak:
                send(nak(packet.type, fault->reason));
                return Next::Continue;
            case FaultAction::Silent:
                line.insert(QStringLiteral("answer"), QStringLiteral("none"));
                send({});
                return Next::Continue;
            case FaultAction::Garbage: {
                Answer garbage{fault->bytes, {{QStringLiteral("answer"), QStringLiteral("garbage")}}};
                send(garbage);
                return Next::Continue;
            }
            case FaultAction::Unplug:
                line.insert(QStringLiteral("answer"), QStringLiteral("none"));
                send({});
                close_transfer("abandoned");
                link.unplug();
                recorder_.event(QStringLiteral("unplugged"),
                                {{QStringLiteral("by"), QStringLiteral("fault")}});
                return Next::Unplug;
            case FaultAction::Slow:
                // Waits on the stop event instead of sleeping, so a stop request cuts even a long
                // delay short.
                if (stop.wait_for(fault->delay)) {
                    return Next::Stop;
                }
                break;
            case FaultAction::AckExtra:
                extra = fault->bytes;
                break;
            case FaultAction::Short:
                cut_to = fault->length;
                break;
            case FaultAction::UnplugAfter:
                unplug_after = true;
                break;
        }
    }

    bool reboot = false;
    // The handler may add fields to the transcript line and may ask for a reboot, which is held
    // back until the answer has gone out.
    Answer answer = process(type, packet.data, packet.data_len, line, reboot);
    if (!extra.empty()) {
        answer.bytes.insert(answer.bytes.end(), extra.begin(), extra.end());
        answer.details.insert(QStringLiteral("extra"), hex_bytes(extra.data(), extra.size()));
    }
    // Shortens only; without the comparison resize() would pad a short answer with zeros. A length
    // of 0 leaves no bytes, so the full handling is recorded but nothing is sent.
    if (cut_to && *cut_to < answer.bytes.size()) {
        answer.bytes.resize(*cut_to);
        answer.details.insert(QStringLiteral("cut_to"), static_cast<double>(*cut_to));
    }
    send(answer);
    // Checked before the reboot, so if a final CONN_END has both, the outcome is the unplug.
    if (unplug_after) {
        close_transfer("abandoned");
        link.unplug();
        recorder_.event(QStringLiteral("unplugged"), {{QStringLiteral("by"), QStringLiteral("fault")},
                                                      {QStringLiteral("after"), QStringLiteral("answer")}});
        return Next::Unplug;
    }
    if (reboot) {
        recorder_.event(QStringLiteral("reboot"),
                        {{QStringLiteral("trigger"), QStringLiteral("image")},
                         {QStringLiteral("image_id"), hex(scenario_.reboot.image_id)}});
        return Next::Reboot;
    }
    return Next::Continue;
}

// Expects a request type whose length has been checked. The line and reboot arguments are outputs:
// handlers add what they learned to the line, and only on_conn_end() sets reboot.
ForceLoadDevice::Answer ForceLoadDevice::process(PacketType type, const std::uint8_t* data, std::size_t size,
                                                 QJsonObject& line, bool& reboot) {
    switch (type) {
        case PacketType::CONN_START:
            return on_conn_start(data);
        case PacketType::DL_INFO:
            line.insert(QStringLiteral("image_id"), hex(read_u32(data)));
            line.insert(QStringLiteral("image_len"), static_cast<double>(read_u32(data + 4)));
            return on_dl_info(data);
        case PacketType::DL_DATA:
            return on_dl_data(data, size, line);
        case PacketType::CONN_END:
            return on_conn_end(line, reboot);
        case PacketType::CONN_ABORT:
            // Accepted in any state: without a transfer or a connection both steps change nothing,
            // and the host gets its ACK all the same.
            close_transfer("abandoned");
            connected_ = false;
            return ack(type, {});
        case PacketType::DL_AUTH:
            // Answers with the scenario's flag in the first word, and needs neither a connection
            // nor a transfer.
            return ack(type, words_to_raw({scenario_.auth_flag, 0, 0, 0}));
        case PacketType::MISC:
            return on_misc(read_u32(data), line);
    }
    return nak(static_cast<std::uint16_t>(type), kErrorType);
}

ForceLoadDevice::Answer ForceLoadDevice::on_conn_start(const std::uint8_t* data) {
    // A wrong word is refused before anything changes, so an existing connection and its transfer
    // carry on.
    if (read_u32(data) != kConnStartWord) {
        return nak(static_cast<std::uint16_t>(PacketType::CONN_START), kErrorConnect);
    }
    // A new connection ends whatever transfer the host gave up on.
    close_transfer("abandoned");
    connected_ = true;
    return ack(PacketType::CONN_START, {});
}

ForceLoadDevice::Answer ForceLoadDevice::on_dl_info(const std::uint8_t* data) {
    constexpr auto type = static_cast<std::uint16_t>(PacketType::DL_INFO);
    if (!connected_) {
        return nak(type, kErrorConnect);
    }
    // Once data has arrived, a new DL_INFO is refused and the running transfer is kept. Before the
    // first byte it is allowed and replaces the announcement, with the earlier image recorded as
    // abandoned.
    if (transfer_ && transfer_->received > 0) {
        return nak(type, kErrorInfo);
    }
    close_transfer("abandoned");
    Transfer transfer;
    transfer.image_id = read_u32(data);
    transfer.announced = read_u32(data + 4);
    // begin_image() also receives transfer.file, which on_dl_data() writes to; the returned record
    // is the handle for later updates of this image. The transfer becomes current only after this
    // call has succeeded.
    transfer.record = recorder_.begin_image(transfer.image_id, transfer.announced, transfer.file);
    transfer_ = std::move(transfer);
    return ack(PacketType::DL_INFO, {});
}

ForceLoadDevice::Answer ForceLoadDevice::on_dl_data(const std::uint8_t* data, std::size_t size,
                                                    QJsonObject& line) {
    constexpr auto type = static_cast<std::uint16_t>(PacketType::DL_DATA);
    if (!transfer_) {
        return nak(type, connected_ ? kErrorInfo : kErrorConnect);
    }
    line.insert(QStringLiteral("image_id"), hex(transfer_->image_id));
    line.insert(QStringLiteral("offset"), static_cast<double>(transfer_->received));
    // With 1000 bytes announced and 900 received, a packet of 200 would reach 1100 and is refused
    // whole. Nothing is written, and the transfer stays open at 900, so a smaller packet can still
    // complete it.
    if (transfer_->received + size > transfer_->announced) {
        return nak(type, kErrorData);
    }
    transfer_->file->write(data, size);
    transfer_->received += size;
    return ack(PacketType::DL_DATA, {});
}

// Ends the transfer and the connection whether or not the image is complete, so the host must
// begin again with CONN_START for the next image or another try. A refusal for a missing
// connection or transfer changes nothing.
ForceLoadDevice::Answer ForceLoadDevice::on_conn_end(QJsonObject& line, bool& reboot) {
    constexpr auto type = static_cast<std::uint16_t>(PacketType::CONN_END);
    if (!connected_) {
        return nak(type, kErrorConnect);
    }
    if (!transfer_) {
        return nak(type, kErrorInfo);
    }
    // These values are taken out first because close_transfer() below resets transfer_, while the
    // id is still needed for the DDR and reboot checks.
    const std::uint32_t image_id = transfer_->image_id;
    const bool complete = transfer_->received == transfer_->announced;
    const auto record = recorder_.images().at(transfer_->record);
    line.insert(QStringLiteral("image"),
                QJsonObject{{QStringLiteral("image_id"), hex(image_id)},
                            {QStringLiteral("file"), QString::fromStdString(record.file)},
                            {QStringLiteral("announced"), static_cast<double>(transfer_->announced)},
                            {QStringLiteral("received"), static_cast<double>(transfer_->received)}});
    close_transfer(complete ? "verified" : "verify failed");
    connected_ = false;
    // An incomplete image leaves here, so it neither counts as finished, which would arm the idle
    // reboot, nor moves on to the next DDR request or triggers the reboot after an image.
    if (!complete) {
        return nak(type, kErrorVerify);
    }
    ++finished_images_;
    std::array<std::uint32_t, 4> words{};
    if (scenario_.ddr && scenario_.ddr->image_id == image_id) {
        const auto& requests = scenario_.ddr->requests;
        // Each complete download of this image is answered with the next request of the list. With
        // two requests the first ACK carries request 0, the second request 1, and the third only
        // zeros, after which the sequence starts over.
        if (ddr_next_request_ < requests.size()) {
            words[0] = requests[ddr_next_request_].first;
            words[1] = requests[ddr_next_request_].second;
            ++ddr_next_request_;
        } else {
            ddr_next_request_ = 0;
        }
    }
    reboot =
        scenario_.reboot.kind == RebootTrigger::Kind::AfterImage && scenario_.reboot.image_id == image_id;
    return ack(PacketType::CONN_END, words_to_raw(words));
}

// Looks the code up in the scenario. A code that is not listed gets an ACK of zeros or a NAK, as
// the scenario chooses, and needs no connection in either case.
ForceLoadDevice::Answer ForceLoadDevice::on_misc(std::uint32_t code, QJsonObject& line) {
    line.insert(QStringLiteral("misc_code"), static_cast<double>(code));
    const auto found = scenario_.misc.find(code);
    if (found == scenario_.misc.end()) {
        if (scenario_.ack_unknown_misc) {
            return ack(PacketType::MISC, {});
        }
        return nak(static_cast<std::uint16_t>(PacketType::MISC), kErrorMisc);
    }
    // A copy, so the adjustment below does not alter the scenario's answer and add up over
    // repeated requests.
    auto raw = found->second;
    if (code == kMiscDieIdLow && scenario_.die_id_per_device) {
        // Adds the device index to the second word, so that devices sharing one scenario report
        // different values. It is added as a whole word so that carries work: bytes FF 00 00 00
        // with index 1 become 00 01 00 00.
        const std::uint32_t word = read_u32(raw.data() + 4) + static_cast<std::uint32_t>(device_index_);
        for (std::size_t byte = 0; byte < 4; ++byte) {
            raw[4 + byte] = static_cast<std::uint8_t>((word >> (8 * byte)) & 0xFFU);
        }
    }
    Answer answer = ack(PacketType::MISC, raw);
    answer.details.insert(QStringLiteral("raw"), hex_bytes(raw.data(), raw.size()));
    return answer;
}

// Does nothing without an open transfer, so callers need not check first. The record gets the
// number of bytes received and the given status before the transfer is dropped.
void ForceLoadDevice::close_transfer(const std::string& status) {
    if (!transfer_) {
        return;
    }
    recorder_.update_image(transfer_->record, transfer_->received, status);
    // A download of the DDR image that failed or was given up restarts its request sequence, so
    // the next complete one is answered with the first request. After a verified one,
    // on_conn_end() moves the sequence on itself.
    if (status != "verified" && scenario_.ddr && scenario_.ddr->image_id == transfer_->image_id) {
        ddr_next_request_ = 0;
    }
    transfer_.reset();
}

}  // namespace kuv::sim
