#pragma once

// The force-load exchange of both engines over a device channel: an image framed from its file (each frame
// read as it is sent), the control packets around it, the reading and sorting of replies, resends, commands
// and the die id query. What the console and the window do differently is a RetryPolicy value; everything
// the exchange has to say goes to a Reporter as events.

#include <QCryptographicHash>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/kuv_packet.h"
#include "device/device_io.h"
#include "engine/events.h"
#include "engine/param_sequences.h"
#include "engine/stop_signal.h"

namespace kuv::engine {

// Where one data packet's bytes come from: `length` bytes at `offset` of the image's source.
struct Frame {
    std::int64_t offset = 0;
    std::size_t length = 0;

    std::size_t size() const { return length; }
};

// The layout of a prepared image: the length announced to the device and one frame per data packet.
struct FileAttr {
    std::int64_t file_size = 0;
    std::vector<Frame> frame_buffer;
};

// A frame of an image file could not be read.
class FrameReadError : public IoError {
  public:
    using IoError::IoError;
};

// An image ready to be sent: its layout and the source of its frames, a file kept open or bytes in memory.
// A file's frames are read as they are sent, each straight into the packet that carries it, so an image of
// any size costs one packet of memory.
class ImageFrames {
  public:
    // Frames bytes [offset, offset + length) of the file at `path` (length 0: to its end) in frames of at
    // most frame_size bytes; a segment that runs past the end of the file keeps announcing its length. Throws
    // FileNotFoundError when there is no such file, FrameReadError when it cannot be opened, RangeError when
    // the length does not fit a download's 32-bit field (before anything is read).
    static ImageFrames of_file(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                               std::size_t frame_size = kMaxBlockRead);
    // Frames bytes held in memory; always ends with a remainder frame, even an empty one.
    static ImageFrames of_content(Bytes content, std::int64_t offset = 0, std::int64_t length = 0,
                                  std::size_t frame_size = kMaxBlockRead);

    const FileAttr& layout() const { return layout_; }
    std::int64_t announced_length() const { return layout_.file_size; }
    std::size_t count() const { return layout_.frame_buffer.size(); }
    FrameSource source() const { return source_; }
    // The file the frames are read from; empty for bytes in memory.
    const std::string& path() const { return path_text_; }
    // Writes the bytes of frame `index` to `out`, reading a file's now. Throws FrameReadError.
    void read(std::size_t index, std::uint8_t* out);

  private:
    ImageFrames() = default;

    FileAttr layout_;
    FrameSource source_ = FrameSource::memory;
    std::string path_text_;  // for messages
    std::ifstream file_;
    Bytes content_;
};

// The rules in which the two front ends' exchanges differ. console_policy and window_policy are the only
// values; docs/architecture.md has them side by side.
struct RetryPolicy {
    // How a packet's reply is awaited. one_read: one read within the channel's time-out, which fails the
    // packet. until_reply: reads (100 ms apart) until bytes come; a silent board is left to the time guard.
    enum class Wait { one_read, until_reply };
    // What an image entry's `cycle` counts. packet_sends: sends of each packet, the first included (the
    // console's budget). image_attempts: further attempts of a whole image after a failed one; the window's
    // engine makes them, and stops early when the attempt before made exactly one resend round (anew_cnt).
    enum class Cycle { packet_sends, image_attempts };

    Wait wait = Wait::one_read;
    Cycle cycle = Cycle::packet_sends;
    // Sends of a refused image packet, the first included, when `cycle` does not set them.
    int image_packet_sends = 4;
    // A spent budget sends CONN_ABORT at once (console). Otherwise the image attempt just fails.
    bool abort_when_spent = true;
    // A resend counts only when acknowledged: any other reply is a failed resend (window). Otherwise a
    // resend's reply is sorted like the first one.
    bool resend_wants_only_ack = false;
    // A reply to a control packet that is neither ACK nor NAK, or a reply that is not a packet, leaves the
    // run waiting for its stop (window: the time guard ends it). Otherwise it fails the packet.
    bool wait_out_abnormal_reply = false;
    // A data frame whose reply is abnormal or a final refusal is passed over and the next frame goes
    // (window). Otherwise it ends the exchange.
    bool pass_over_failed_frames = false;
    // A data frame refused with a reason beyond the table ends the data frames, and the exchange goes on with
    // CONN_END (window). Otherwise the IndexError ends the exchange.
    bool unknown_reason_ends_frames = false;
    // A stop makes a channel failure silent: the stop closed the channel (window).
    bool quiet_after_stop = false;
    // A command is sent once; a refusal spends no budget and sends no CONN_ABORT (window). Otherwise a
    // command has the budget of one send.
    bool command_single_send = false;
    // A final refusal with this reason fails the exchange without ending the run (window: "error misc").
    std::string tolerated_reason;
};

// The console's rules, with an entry's budget of sends for every packet.
RetryPolicy console_policy(int budget);
// The window's rules.
RetryPolicy window_policy();

// A stop request ended a wait or a send (not a std::exception: no failure handler on the way takes it).
struct StopRequested {};

// The reply to one packet as the exchange sorted it.
struct PacketReply {
    enum class Kind { ack, refused, spent, abnormal, channel_failed };
    Kind kind = Kind::abnormal;
    AckWords words{};
    AckBytes raw{};
    std::string reason;         // refused: the NAK's reason
    bool after_resend = false;  // ack: it answered a resend

    bool acked() const { return kind == Kind::ack; }
};

// How an image exchange ended.
struct ImageResult {
    enum class Kind { done, failed, refused, channel_failed };
    Kind kind = Kind::failed;
    AckWords words{};                              // done: the CONN_END acknowledgement's words
    std::string reason;                            // refused: the final NAK's reason
    ExchangeStep step = ExchangeStep::conn_start;  // otherwise: where it ended
    std::size_t frame = 0;                         // and the data frame's index

    bool done() const { return kind == Kind::done; }
};

// Gives the image to send once CONN_START is acknowledged (the caller keeps it), or nullptr when there is
// none (the exchange then fails).
using FramesSource = std::function<ImageFrames*()>;

// The exchange of one engine over one open channel. Used by one thread; the stop signal may be set from any.
class PacketExchange {
  public:
    PacketExchange(DeviceIo& io, RetryPolicy policy, Reporter& reporter, const StopSignal& stop);

    const RetryPolicy& policy() const { return policy_; }
    // Sets the sends of each image packet (the console's budget; the window's stay at four).
    void set_image_packet_sends(int sends) { policy_.image_packet_sends = sends; }

    // One image exchange: CONN_START, DL_INFO with the length of what `frames` gives, the data frames and
    // CONN_END. The frames are hashed as they are read for sending (FramesHashed once every frame was).
    // Throws StopRequested, FrameReadError, and IndexError for a refusal whose reason has no text.
    ImageResult send_image(std::int64_t image_id, const FramesSource& frames);
    // A command packet under the commands' rule: `sends` sends at most, or the window's single send. Throws
    // StopRequested.
    PacketReply send_command(const Packet& packet, int sends = 1);
    // MISC `code` as a command.
    PacketReply misc(std::int64_t code, int sends = 1);
    // The raw return bytes of the last acknowledgement of any packet.
    const AckBytes& last_ack_raw() const { return last_ack_raw_; }
    // The die id: four words of MISC 11 and two of MISC 12; a refused query gives none of its words.
    struct DieIdAnswer {
        std::vector<std::uint32_t> words;
        bool complete = false;  // both queries were acknowledged
    };
    // `check` sees each query's reply before the next query goes (it may end the run).
    DieIdAnswer die_id(const std::function<void(const PacketReply&)>& check = {});
    // Rounds of resends made since the last clear (a round: the resends after one refusal).
    int resend_rounds() const { return resend_rounds_; }
    void clear_resend_rounds() { resend_rounds_ = 0; }
    // CONN_ABORT; its reply is read, not examined.
    void abort();
    // Waits until the stop comes, then throws StopRequested.
    [[noreturn]] void wait_for_stop() const;
    // Throws StopRequested when a stop has been asked for.
    void check_stop() const;

  private:
    enum class Reading { ack, nak, abnormal, discarded };
    struct Received {
        Reading kind = Reading::discarded;
        Bytes bytes;
    };

    // frame: a data frame's index (in offset) and length, for FrameSent.
    // Reports an event as made where tell was called.
    void tell(const Event& event, const CallSite& where = {});
    PacketReply send_prepared(ExchangeStep step, int sends, const Frame& frame = {});
    PacketReply control(const Packet& packet, ExchangeStep step);
    PacketReply channel_failed(const std::exception& failure, bool timed_out);
    Received write_and_read();
    Bytes read_reply();
    void pause(std::chrono::milliseconds duration) const;

    // The data of the frame in wire_ still to be hashed, once it is written.
    struct PendingHash {
        QCryptographicHash* hash = nullptr;
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    DeviceIo& io_;
    RetryPolicy policy_;
    PendingHash hash_after_write_;
    Reporter& reporter_;
    const StopSignal& stop_;
    Bytes wire_;  // one buffer for every packet sent
    AckBytes last_ack_raw_{};
    int resend_rounds_ = 0;
};

}  // namespace kuv::engine
