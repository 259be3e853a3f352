/*
 * Cuts an image into frames and carries it to a device as packets, judging the reply to each by a
 * RetryPolicy. An image goes as CONN_START, DL_INFO, its data frames and CONN_END, each step
 * needing the one before. Every packet is first laid out in wire_, which send_prepared() writes
 * again unchanged for a resend; write_and_read() sorts the reply into a Reading. Refusals and
 * channel errors come back as a PacketReply, while a stop leaves as a StopRequested exception.
 */
#include "engine/image_exchange.h"

#include <QCryptographicHash>

#include <algorithm>

namespace kuv::engine {
namespace {

// The frame of bytes [begin, begin + count) of a source of `size` bytes, cut short at its end.
Frame clamped_frame(std::int64_t size, std::int64_t begin, std::int64_t count) {
    // Both ends are held within the source: with 100 bytes, a frame of 20 from 90 becomes {90,
    // 10}, and one from 120 becomes {100, 0}. The second clamp starts at `first`, so the length
    // cannot turn negative before it is cast to an unsigned type.
    const std::int64_t first = std::clamp<std::int64_t>(begin, 0, size);
    const std::int64_t last = std::clamp<std::int64_t>(begin + count, first, size);
    return Frame{first, static_cast<std::size_t>(last - first)};
}

}  // namespace

// ---- frames --------------------------------------------------------------------------------------------

ImageFrames ImageFrames::of_file(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                                 std::size_t frame_size) {
    ImageFrames image;
    image.source_ = length == 0 ? FrameSource::whole_file : FrameSource::file_segment;
    image.path_text_ = path.u8string();
    std::error_code error;
    // With an error_code, exists() returns false instead of throwing, so a path that cannot be
    // queried is reported as not found too.
    if (!std::filesystem::exists(path, error)) {
        throw FileNotFoundError("file " + image.path_text_ + " not found");
    }
    const std::uintmax_t size_on_disk = std::filesystem::file_size(path, error);
    image.file_.open(path, std::ios::binary);
    // One test for both steps above: a failed size query leaves its code in `error`, a failed open
    // shows in the stream's state.
    if (error || !image.file_) {
        throw FrameReadError("cannot open " + image.path_text_);
    }
    const auto file_size = static_cast<std::int64_t>(size_on_disk);
    const auto block = static_cast<std::int64_t>(frame_size);
    // A length of 0 stands for everything from `offset` to the end of the file.
    const std::int64_t announced = length != 0 ? length : file_size - offset;
    check_announced_length(image.path_text_, announced);
    image.layout_.file_size = announced;
    std::vector<Frame>& frames = image.layout_.frame_buffer;
    if (length == 0) {
        // With 10000 bytes, offset 0 and blocks of 4096 the frames are 4096, 4096 and 1808 bytes
        // long; the last is shortened by clamped_frame(). An offset at the end of the file gives
        // no frames.
        for (std::int64_t at = offset; at < file_size; at += block) {
            frames.push_back(clamped_frame(file_size, at, block));
        }
        return image;
    }
    // A segment's frames are counted from `length`, not from the file's end: a length of 10000
    // with blocks of 4096 gives two full blocks and a remainder of 1808. A length that divides
    // evenly gets no remainder frame.
    const std::int64_t full_blocks = length / block;
    for (std::int64_t i = 0; i < full_blocks; ++i) {
        frames.push_back(clamped_frame(file_size, offset + i * block, block));
    }
    if (const std::int64_t remainder = length % block; remainder != 0) {
        frames.push_back(clamped_frame(file_size, offset + full_blocks * block, remainder));
    }
    return image;
}

ImageFrames ImageFrames::of_content(Bytes content, std::int64_t offset, std::int64_t length,
                                    std::size_t frame_size) {
    ImageFrames image;
    image.source_ = FrameSource::memory;
    // The size is taken before `content` is moved into the image further down.
    const auto size = static_cast<std::int64_t>(content.size());
    const std::int64_t announced = length != 0 ? length : size - offset;
    image.layout_.file_size = announced;
    const auto block = static_cast<std::int64_t>(frame_size);
    const std::int64_t full_slices = announced / block;
    for (std::int64_t i = 0; i < full_slices; ++i) {
        image.layout_.frame_buffer.push_back(clamped_frame(size, offset + i * block, block));
    }
    // The closing frame is added even when nothing remains: 8 bytes in blocks of 4 give frames of
    // 4, 4 and 0 bytes, so count() is one more than the full slices. Content held in memory
    // differs from a file in this.
    image.layout_.frame_buffer.push_back(
        clamped_frame(size, offset + full_slices * block, announced % block));
    image.content_ = std::move(content);
    return image;
}

// `out` must have room for the frame's length. An index past the last frame throws
// std::out_of_range from at().
void ImageFrames::read(std::size_t index, std::uint8_t* out) {
    const Frame& frame = layout_.frame_buffer.at(index);
    if (source_ == FrameSource::memory) {
        std::copy_n(content_.begin() + frame.offset, frame.length, out);
        return;
    }
    file_.seekg(frame.offset);
    file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(frame.length));
    // A read that finds fewer bytes than the frame needs sets the stream's fail state, so a file
    // that shrank after its layout was made ends here instead of sending stale bytes.
    if (!file_) {
        throw FrameReadError("cannot read " + path_text_);
    }
}

// ---- policies ------------------------------------------------------------------------------------------

RetryPolicy console_policy(int budget) {
    RetryPolicy policy;
    policy.wait = RetryPolicy::Wait::one_read;
    policy.cycle = RetryPolicy::Cycle::packet_sends;
    // The budget counts sends, the first included: 3 means one send and two resends. With 0 or
    // less the packet is not sent at all and the budget is reported as spent.
    policy.image_packet_sends = budget;
    policy.abort_when_spent = true;
    return policy;
}

// Waits for a reply without a limit of its own, gives each image packet four sends and, once a
// packet has been resent, accepts nothing but an ACK for it. A refused or abnormal data frame is
// passed over, whereas a spent budget still ends the image.
RetryPolicy window_policy() {
    RetryPolicy policy;
    policy.wait = RetryPolicy::Wait::until_reply;
    policy.cycle = RetryPolicy::Cycle::image_attempts;
    policy.image_packet_sends = 1 + 3;  // the first send and three resends
    policy.abort_when_spent = false;
    policy.resend_wants_only_ack = true;
    policy.wait_out_abnormal_reply = true;
    policy.pass_over_failed_frames = true;
    policy.quiet_after_stop = true;
    policy.command_single_send = true;
    policy.tolerated_reason = "error misc";
    policy.unknown_reason_ends_frames = true;
    return policy;
}

// ---- the exchange --------------------------------------------------------------------------------------

PacketExchange::PacketExchange(DeviceIo& io, RetryPolicy policy, Reporter& reporter, const StopSignal& stop)
    : io_(io), policy_(std::move(policy)), reporter_(reporter), stop_(stop) {}

void PacketExchange::tell(const Event& event, const CallSite& where) {
    reporter_.report_at(event, where);
}

void PacketExchange::check_stop() const {
    if (stop_.is_set()) {
        throw StopRequested{};
    }
}

void PacketExchange::pause(std::chrono::milliseconds duration) const {
    if (stop_.wait_for(duration)) {
        throw StopRequested{};
    }
}

// Left only through the StopRequested that pause() throws; the hour is just the length of one
// wait.
void PacketExchange::wait_for_stop() const {
    for (;;) {
        pause(std::chrono::hours(1));
    }
}

Bytes PacketExchange::read_reply() {
    // One read decides here: an empty answer is later discarded as too short, and an exception
    // goes up to the sender, which turns it into a channel failure.
    if (policy_.wait == RetryPolicy::Wait::one_read) {
        return io_.read(Packet::ack_size);
    }
    // A read that times out finds nothing; the reply is whatever the first read that finds bytes gives.
    for (;;) {
        try {
            Bytes bytes = io_.read(Packet::ack_size);
            if (!bytes.empty()) {
                return bytes;
            }
        } catch (const DeviceIoTimeoutError&) {
        }
        // The pause is also where a stop gets noticed, so a silent device cannot hold the loop
        // after one.
        pause(kSerialReadPause);
    }
}

PacketExchange::Received PacketExchange::write_and_read() {
    io_.write(wire_);
    // Done after the write and then cleared, so a frame that is resent enters the hash once. If
    // the write throws, the entry stays pending, which send_image() uses to tell whether the frame
    // was hashed.
    if (hash_after_write_.hash != nullptr) {
        hash_after_write_.hash->addData(
            reinterpret_cast<const char*>(wire_.data() + hash_after_write_.offset),
            static_cast<int>(hash_after_write_.length));
        hash_after_write_ = {};
    }
    Received received;
    received.bytes = read_reply();
    const Bytes& bytes = received.bytes;
    // The size test stands first, so check_header() is not given fewer than two bytes. Empty,
    // malformed and overlong replies all end up as discarded and are reported here, with their
    // bytes.
    if (bytes.size() < 2 || check_header(bytes) != 0 || bytes.size() > Packet::ack_size) {
        tell(ReplyDiscarded{bytes});
        received.kind = Reading::discarded;
        return received;
    }
    switch (get_resp_type(bytes)) {
        case RespType::ACK:
            received.kind = Reading::ack;
            break;
        case RespType::NAK:
            received.kind = Reading::nak;
            break;
        case RespType::UNKNOWN:
            received.kind = Reading::abnormal;
            break;
    }
    return received;
}

// Sends the packet in wire_ up to `sends` times, the first included, by the policy's rules.
PacketReply PacketExchange::send_prepared(ExchangeStep step, int sends, const Frame& frame) {
    PacketReply reply;
    try {
        // With 4 sends, attempts 0 to 3 write the packet and attempt 4 finds the budget spent.
        // `continue` therefore means "resend if any sends are left".
        for (int attempt = 0;; ++attempt) {
            // A negative budget is spent too: it must not turn into endless resends.
            if (attempt >= sends) {
                tell(BudgetSpent{step});
                if (policy_.abort_when_spent) {
                    // This overwrites the packet in wire_, which is not needed again as the
                    // exchange of it ends here. The abort is written without reading a reply.
                    Packet abort_packet = PacketFactory::generate_packet(PacketType::CONN_ABORT);
                    abort_packet.serialize_into(wire_);
                    io_.write(wire_);
                }
                reply.kind = PacketReply::Kind::spent;
                return reply;
            }
            // Counts a packet once, at its first resend, however many more follow.
            if (attempt == 1) {
                ++resend_rounds_;
            }
            if (attempt > 0) {
                tell(PacketResent{attempt});
            }
            // Looked at before each send, so that no packet goes out once a stop is set.
            if (policy_.quiet_after_stop) {
                check_stop();
            }
            const Received received = write_and_read();
            // For a data frame, `frame.offset` carries the frame's index, not a byte position. The
            // event is told once per frame, after its first reply was read and whatever that reply
            // was.
            if (attempt == 0 && step == ExchangeStep::data_frame) {
                tell(FrameSent{static_cast<std::size_t>(frame.offset), frame.length});
            }
            if (received.kind == Reading::ack) {
                reply.kind = PacketReply::Kind::ack;
                reply.words = get_ret_from_ack(received.bytes);
                reply.raw = get_raw_ret_from_ack(received.bytes);
                last_ack_raw_ = reply.raw;
                reply.after_resend = attempt > 0;
                return reply;
            }
            // Under this rule a resend's NAK, even one with a final reason, or an unreadable reply
            // just uses up a send and is not reported as a refusal.
            if (attempt > 0 && policy_.resend_wants_only_ack) {
                continue;
            }
            if (received.kind == Reading::nak) {
                const std::uint8_t reason_byte = get_info_from_nak(received.bytes);
                const bool final = is_final_nak_reason(reason_byte);
                reply.reason = std::string(nak_reason_text(reason_byte));
                // The second value is the number of sends left: a refusal of the first of 4 sends
                // reports 3. It is told for final reasons as well, although those end the packet
                // at once.
                tell(PacketRefused{reply.reason, sends - attempt - 1, final, step, attempt});
                if (final) {
                    reply.kind = PacketReply::Kind::refused;
                    return reply;
                }
                continue;
            }
            const bool discarded = received.kind == Reading::discarded;
            // A discarded reply's bytes were already reported by write_and_read(), so they are
            // left out here.
            tell(AbnormalResponse{step, discarded ? Bytes{} : received.bytes, discarded});
            reply.kind = PacketReply::Kind::abnormal;
            return reply;
        }
    } catch (const DeviceIoTimeoutError& failure) {
        return channel_failed(failure, true);
    } catch (const DeviceIoBaseError& failure) {
        return channel_failed(failure, false);
    } catch (const IoError& failure) {
        return channel_failed(failure, false);
    }
}

PacketReply PacketExchange::channel_failed(const std::exception& failure, bool timed_out) {
    // A channel error after a stop counts as part of the stop under this policy: it leaves as
    // StopRequested and no ChannelError is told.
    if (policy_.quiet_after_stop && stop_.is_set()) {
        throw StopRequested{};
    }
    tell(ChannelError{timed_out, failure.what()});
    PacketReply reply;
    reply.kind = PacketReply::Kind::channel_failed;
    return reply;
}

// Sends one of the packets around the data, with the same budget as a data frame. A caller goes on
// only when the reply is acked; any other reply that is returned has been told as a failed step.
PacketReply PacketExchange::control(const Packet& packet, ExchangeStep step) {
    Packet to_send = packet;
    to_send.serialize_into(wire_);
    PacketReply reply = send_prepared(step, policy_.image_packet_sends);
    if (reply.kind == PacketReply::Kind::abnormal && policy_.wait_out_abnormal_reply) {
        // Does not return: the run stays here until its stop, so the failed step below is not told
        // for this case.
        wait_for_stop();
    }
    if (!reply.acked()) {
        tell(ExchangeStepFailed{step});
    }
    return reply;
}

// Takes one image through the whole exchange and returns at the first step that fails, naming that
// step and, for data, the frame. Refused and channel-failed replies keep their kind in the result;
// a spent budget and an abnormal reply both become `failed`.
ImageResult PacketExchange::send_image(std::int64_t image_id, const FramesSource& frames_source) {
    const auto ended = [](const PacketReply& reply, ExchangeStep step, std::size_t frame = 0) {
        ImageResult result;
        result.step = step;
        result.frame = frame;
        switch (reply.kind) {
            case PacketReply::Kind::refused:
                result.kind = ImageResult::Kind::refused;
                result.reason = reply.reason;
                break;
            case PacketReply::Kind::channel_failed:
                result.kind = ImageResult::Kind::channel_failed;
                break;
            default:
                result.kind = ImageResult::Kind::failed;
        }
        return result;
    };

    tell(ExchangeStarted{});
    const PacketReply started =
        control(PacketFactory::generate_packet(PacketType::CONN_START), ExchangeStep::conn_start);
    if (!started.acked()) {
        return ended(started, ExchangeStep::conn_start);
    }
    // Asked for only once the device has accepted CONN_START. A null answer ends the exchange here
    // with a default result and sends nothing more.
    ImageFrames* const frames = frames_source();
    if (frames == nullptr) {
        return ImageResult{};
    }
    const std::int64_t length = frames->announced_length();
    tell(ImageAnnounced{length, image_id});
    const PacketReply announced =
        control(PacketFactory::generate_packet(PacketType::DL_INFO, {image_id, length, 0, {}, 0}),
                ExchangeStep::dl_info);
    if (!announced.acked()) {
        return ended(announced, ExchangeStep::dl_info);
    }

    const std::size_t count = frames->count();
    tell(DataStarted{count});
    std::int64_t bytes_done = 0;
    bool all_sent = true;
    bool all_read = true;
    QCryptographicHash sent_bytes(QCryptographicHash::Sha256);
    // However the frames end, nothing is left to hash into sent_bytes.
    struct ForgetPending {
        // hash_after_write_ belongs to the exchange but points at the local sent_bytes. Being
        // declared later, this guard is destroyed first, also on an exception, so no later write
        // uses a dangling pointer.
        PendingHash& pending;
        ~ForgetPending() { pending = {}; }
    } forget_pending{hash_after_write_};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t frame_length = frames->layout().frame_buffer[i].length;
        // The frame is read straight into wire_ between the two calls, which saves a second
        // buffer; its payload is then remembered as an offset into wire_.
        std::uint8_t* const data = begin_data_packet(wire_, frame_length);
        frames->read(i, data);
        end_data_packet(wire_);
        // Hashed once the frame is on its way, while the device takes it.
        hash_after_write_ = {&sent_bytes, static_cast<std::size_t>(data - wire_.data()), frame_length};
        // Counted before the reply is known, so Progress includes the bytes of frames that were
        // passed over earlier.
        bytes_done += static_cast<std::int64_t>(frame_length);
        PacketReply reply;
        try {
            reply = send_prepared(ExchangeStep::data_frame, policy_.image_packet_sends,
                                  Frame{static_cast<std::int64_t>(i), frame_length});
        } catch (const IndexError& failure) {
            // A refusal whose reason has no text.
            if (!policy_.unknown_reason_ends_frames) {
                throw;
            }
            tell(FramesAbandoned{failure.what()});
            all_sent = false;
            // The digest holds only if this was the last frame and its bytes were hashed. Of 5
            // frames, ending at index 4 after the write still gives a full digest; ending at index
            // 2 leaves two frames unread.
            all_read = i + 1 == count && hash_after_write_.hash == nullptr;
            break;
        }
        if (reply.acked()) {
            tell(Progress{i + 1, count, bytes_done, length, reply.after_resend});
            continue;
        }
        // A spent budget or a failed channel is not among these, so either ends the image even
        // when frames may be passed over.
        const bool passed_over =
            reply.kind == PacketReply::Kind::abnormal || reply.kind == PacketReply::Kind::refused;
        if (policy_.pass_over_failed_frames && passed_over) {
            continue;
        }
        tell(DataFinished{false, reply.kind == PacketReply::Kind::channel_failed});
        tell(ExchangeStepFailed{ExchangeStep::data_frame, i});
        return ended(reply, ExchangeStep::data_frame, i);
    }
    // Passed-over frames were written and hashed as well, so this digest covers what was sent, not
    // what the device accepted.
    if (all_read) {
        tell(FramesHashed{frames->path(), sent_bytes.result().toHex().toStdString(), bytes_done});
    }
    // Reached also after abandoned frames: the exchange is still closed with CONN_END, and its
    // acknowledgement alone makes the result `done`.
    tell(DataFinished{all_sent});
    const PacketReply finished =
        control(PacketFactory::generate_packet(PacketType::CONN_END), ExchangeStep::conn_end);
    if (!finished.acked()) {
        return ended(finished, ExchangeStep::conn_end);
    }
    ImageResult result;
    result.kind = ImageResult::Kind::done;
    result.words = finished.words;
    return result;
}

PacketReply PacketExchange::send_command(const Packet& packet, int sends) {
    Packet to_send = packet;
    to_send.serialize_into(wire_);
    // With command_single_send set, `sends` has no effect. Otherwise a command follows the same
    // resend rules as an image packet.
    if (!policy_.command_single_send) {
        return send_prepared(ExchangeStep::command, sends);
    }
    // One send; a refusal ends here, whatever its reason.
    PacketReply reply;
    try {
        check_stop();
        const Received received = write_and_read();
        switch (received.kind) {
            case Reading::ack:
                reply.kind = PacketReply::Kind::ack;
                reply.words = get_ret_from_ack(received.bytes);
                reply.raw = get_raw_ret_from_ack(received.bytes);
                last_ack_raw_ = reply.raw;
                return reply;
            case Reading::nak: {
                const std::uint8_t reason_byte = get_info_from_nak(received.bytes);
                reply.kind = PacketReply::Kind::refused;
                reply.reason = std::string(nak_reason_text(reason_byte));
                tell(PacketRefused{reply.reason, 0, is_final_nak_reason(reason_byte), ExchangeStep::command,
                                   0});
                return reply;
            }
            case Reading::abnormal:
                tell(AbnormalResponse{ExchangeStep::command, received.bytes, false});
                break;
            // Nothing to add, as write_and_read() has already told it; like an abnormal reply, it
            // goes on to the wait below, which ends only by StopRequested, so no return follows.
            case Reading::discarded:
                break;
        }
    } catch (const DeviceIoTimeoutError& failure) {
        return channel_failed(failure, true);
    } catch (const DeviceIoBaseError& failure) {
        return channel_failed(failure, false);
    } catch (const IoError& failure) {
        return channel_failed(failure, false);
    }
    // No reply that is a packet: the run waits for its stop.
    wait_for_stop();
}

PacketReply PacketExchange::misc(std::int64_t code, int sends) {
    return send_command(PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, code}), sends);
}

// Joins the answers of two queries: all words of the first and the first two of the second.
// `check`, when given, sees each reply before its words are used, acknowledged or not. The second
// query is sent even if the first was not acknowledged, so `words` may be partial; `complete`
// tells the difference.
PacketExchange::DieIdAnswer PacketExchange::die_id(const std::function<void(const PacketReply&)>& check) {
    DieIdAnswer answer;
    const PacketReply first = misc(11);
    if (check) {
        check(first);
    }
    if (first.acked()) {
        answer.words.assign(first.words.begin(), first.words.end());
    }
    const PacketReply second = misc(12);
    if (check) {
        check(second);
    }
    if (second.acked()) {
        answer.words.insert(answer.words.end(), second.words.begin(), second.words.begin() + 2);
    }
    answer.complete = first.acked() && second.acked();
    return answer;
}

// Sends the abort once and reads one reply, whose kind is ignored. A stop already set throws
// before anything is written; a channel error is reported and otherwise ends the call quietly,
// unless the policy turns it into StopRequested.
void PacketExchange::abort() {
    Packet abort_packet = PacketFactory::generate_packet(PacketType::CONN_ABORT);
    abort_packet.serialize_into(wire_);
    try {
        check_stop();
        write_and_read();
    } catch (const DeviceIoTimeoutError& failure) {
        channel_failed(failure, true);
    } catch (const DeviceIoBaseError& failure) {
        channel_failed(failure, false);
    } catch (const IoError& failure) {
        channel_failed(failure, false);
    }
}

}  // namespace kuv::engine
