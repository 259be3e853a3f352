/*
 * Carries out a plan of images and commands over a serial device, entry by entry in the order
 * given. An image is first cut into frames held in file_attr_, then download_image() sends them;
 * every packet goes through send_packet(), which leaves the device's answer in ack_ret_ and
 * ack_ret_raw_. The next image replaces the frames and the next acknowledged packet replaces the
 * answer, so callers use both before going on. Failures that end the plan leave start() as
 * exceptions. stop() is meant for another thread: it sets a flag, cuts a pause short and closes
 * the device.
 */
#include "cli/serial_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "cli/cli_utils.h"
#include "cli/progress_line.h"
#include "core/conf.h"
#include "core/console_log.h"
#include "core/text_forms.h"
#include "plans/decimal.h"
#include "plans/ffu_list.h"
#include "plans/ufs_para_img.h"

namespace kuv::cli {
namespace {

constexpr std::int64_t kBootMarkLength = 16;
constexpr std::int64_t kHeaderLengthOffset = 28;  // boot mark + position of the length word in the header

void print_separator() {
    print_line(CliUtils::seperator);
}

// %g drops trailing zeros: 30.0 gives "30" and 0.5 gives "0.5".
std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Reads the number of times a packet of this image may be sent. Text that is no decimal integer
// and a number too large for int raise different errors, both naming the image.
int budget_of(const PlanEntry& entry) {
    const std::string cycle = entry.cycle.value_or("");
    const auto parsed = DecimalInteger::parse(cycle);
    if (!parsed) {
        throw NumberFormatError("cycle '" + cycle + "' of image " + entry.name + " is not a decimal integer");
    }
    const auto value = parsed->to_int();
    if (!value) {
        throw RangeError("cycle '" + cycle + "' of image " + entry.name + " is out of range");
    }
    return *value;
}

std::string words_form(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (const std::uint32_t word : words) {
        text += (text.empty() ? "" : " ") + hex_form(word);
    }
    return text;
}

// Device answers are ASCII; a byte above 0x7F is a decoding failure, the zero fill goes.
std::string ascii_text(const std::uint8_t* bytes, std::size_t count) {
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] > 0x7F) {
            throw NumberFormatError("UFS answer byte " + hex_form(bytes[i]) + " at " + std::to_string(i) +
                                    " is not ASCII");
        }
        text.append(QChar(static_cast<ushort>(bytes[i])));
    }
    return trim_unreadable_char(text).toStdString();
}

// An image file opened for framing. Frames are read straight from the file, so an image is held in memory
// once, as its frames.
class ImageFile {
  public:
    // A missing file has an exception type of its own because run_image() turns that case into a
    // warning; a file that exists but cannot be opened or measured ends the plan.
    explicit ImageFile(const std::string& path) : path_(path) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            throw FileNotFoundError("file " + path + " not found");
        }
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        in_.open(path, std::ios::binary);
        if (error || !in_) {
            throw SerialPhaseError("cannot open " + path, "cannot open " + path);
        }
        size_ = static_cast<std::int64_t>(size);
    }

    std::int64_t size() const { return size_; }

    // Bytes [offset, offset + count) of the file, cut short at its end.
    Bytes read(std::int64_t offset, std::int64_t count) {
        // In a file of 100 bytes, a read of 4096 at offset 96 gives first = 96 and last = 100, so
        // 4 bytes. An offset beyond the end gives an empty result. Clamping `first` first also
        // keeps the lower bound of the second clamp within the upper one.
        const std::int64_t first = std::clamp<std::int64_t>(offset, 0, size_);
        const std::int64_t last = std::clamp<std::int64_t>(offset + count, first, size_);
        Bytes bytes(static_cast<std::size_t>(last - first));
        in_.seekg(first);
        in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Exactly the bytes that should be there are requested, so a normal read up to the end
        // does not set the fail bit; a file that has shrunk since it was opened does, and throws.
        if (!in_) {
            throw SerialPhaseError("cannot read " + path_, "cannot read " + path_);
        }
        return bytes;
    }

  private:
    std::string path_;
    std::ifstream in_;
    std::int64_t size_ = 0;
};

// Bytes [begin, begin + count) of content, cut short at its end.
Bytes slice(const Bytes& content, std::int64_t begin, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(content.size());
    // The same clamping as in ImageFile::read(); a count of zero gives an empty frame.
    const std::int64_t first = std::clamp<std::int64_t>(begin, 0, size);
    const std::int64_t last = std::clamp<std::int64_t>(begin + count, first, size);
    return Bytes(content.begin() + first, content.begin() + last);
}

}  // namespace

std::string describe_device_config(const DeviceIoConfig& config) {
    return "{'port': '" + config.port + "', 'baud': " + std::to_string(config.baud) +
           ", 'timeout': " + format_number(config.timeout) +
           ", 'write_timeout': " + format_number(config.write_timeout) + "}";
}

// Chooses the device from the port and leaves the rest to the other constructor, which takes
// ownership of any device it is given.
SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props)
    : SerialDownloader(std::move(cmds), serial_config, std::move(work_dir), props,
                       DeviceIoFactory::get_platform_device_io(serial_config.port)) {}

SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props, std::unique_ptr<DeviceIo> device_io)
    : cmds_(std::move(cmds)),
      device_io_(std::move(device_io)),
      work_dir_(std::move(work_dir)),
      props_(props) {
    // The device is only configured here; start() opens it.
    device_io_->configure(serial_config);
    KUV_SAY("device config: " + describe_device_config(serial_config));
}

std::string SerialDownloader::get_curr_state() const {
    // Returns a copy made under the lock, so another thread can ask while the plan moves on to its
    // next entry.
    const std::lock_guard<std::mutex> guard(state_mutex_);
    return curr_state_;
}

void SerialDownloader::set_curr_state(std::string state) {
    const std::lock_guard<std::mutex> guard(state_mutex_);
    curr_state_ = std::move(state);
}

void SerialDownloader::stop() {
    {
        // The flag is set under the mutex that pause_seconds() waits with. Without it, the flag
        // could change between the waiting thread's test and its sleep, and the wake-up would be
        // lost.
        const std::lock_guard<std::mutex> guard(stop_mutex_);
        stop_requested_ = true;
    }
    // The lock is already released, so the woken thread can take it at once and the close does not
    // hold it.
    stop_signal_.notify_all();
    device_io_->close();
}

std::string SerialDownloader::resolve(const std::string& file_name) const {
    return resolve_plan_path(work_dir_, file_name);
}

void SerialDownloader::open_channel() {
    // The device error becomes a SerialPhaseError, the type that the other failed steps of a
    // download throw as well.
    try {
        device_io_->open();
    } catch (const DeviceIoBaseError& error) {
        print_line("error: cannot open serial port");
        KUV_CLOG_ERROR("cannot open serial port");
        KUV_CLOG_ERROR(std::string("cause: ") + error.what());
        throw SerialPhaseError(std::string("cannot open serial port: ") + error.what());
    }
}

void SerialDownloader::start() {
    open_channel();
    // Each entry answers whether a separator line is due after it. An exception from one entry
    // ends the plan, and the entries after it are not sent.
    for (const PlanEntry& entry : cmds_) {
        const bool separator = entry.is_image() ? run_image(entry) : run_command(entry);
        if (separator) {
            print_separator();
        }
    }
    device_io_->close();
}

// Sends one image. The entries named ddr_param and ufs_param have procedures of their own; any
// other name is sent as a plain file. The result is false only when the file is missing and the
// entry is passed over.
bool SerialDownloader::run_image(const PlanEntry& entry) {
    const std::string id_text = entry.id.value_or("");
    set_curr_state(entry.name);
    print_line("current image: " + entry.name);
    print_line("image id: " + id_text);
    const std::int64_t img_id = parse_hex(id_text);
    KUV_CLOG_INFO("image " + entry.name + " id " + id_text);
    // Read before the choice of procedure, so a malformed cycle stops the plan even for an image
    // that would then be skipped.
    const int budget = budget_of(entry);
    const std::string path = entry.path.value_or("");
    if (entry.name == "ddr_param") {
        download_ddr_para(path, img_id, budget);
        return true;
    }
    if (entry.name == "ufs_param") {
        download_ufs_para(path, img_id, budget);
        return true;
    }
    try {
        // All frames are read before the first packet goes out, so for a missing file the device
        // has not been told anything about the image. Other errors from here are not caught and
        // end the plan.
        prepare_file(path);
    } catch (const FileNotFoundError&) {
        print_line("warning: file " + path + " not found");
        KUV_CLOG_WARNING("file " + path + " not found");
        return false;
    }
    download_image(img_id, budget);
    KUV_SAY(entry.name + " download success");
    return true;
}

// Sends one command, or carries it out on this side in the case of a delay. The result says
// whether start() prints a separator afterwards.
bool SerialDownloader::run_command(const PlanEntry& entry) {
    set_curr_state("command");
    print_line("command name: " + entry.name);
    KUV_CLOG_INFO("command name " + entry.name);

    std::optional<Packet> packet;
    std::int64_t misc_code = 0;
    if (entry.name == "auth") {
        packet = PacketFactory::generate_packet(PacketType::DL_AUTH);
    } else if (entry.name == "misc") {
        misc_code = parse_hex(entry.value.value_or(""));
        KUV_SAY("command val: " + hex_form(static_cast<std::uint64_t>(misc_code)));
        // The die id is spread over the answers to both codes, so either code makes
        // misc_get_die_id() request the two of them.
        if (misc_code == 11 || misc_code == 12) {
            misc_get_die_id();
            return false;
        }
        // The five values are image id, total size, frame length, frame bytes and misc code; each
        // packet sets those it needs and leaves the others at zero or empty.
        packet = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, misc_code});
    } else if (entry.name == "delay") {
        const std::int64_t seconds = parse_hex(entry.value.value_or(""));
        KUV_SAY("delay " + std::to_string(seconds) + " s");
        // Printed before the pause, so that it does not appear late; returning false then keeps
        // start() from printing a second one.
        print_separator();
        pause_seconds(seconds);
        return false;
    } else {
        // An unknown command is passed over with a warning and the plan goes on.
        print_line("warning: unrecognized command " + entry.name + ", skip");
        KUV_CLOG_WARNING("unrecognized command " + entry.name + ", skip");
        return true;
    }
    // With a budget of one there is no resend: a NAK that would allow another attempt leads
    // straight to the abort packet.
    if (send_packet(*packet, 1) != 0) {
        throw SerialPhaseError("command " + entry.name + " was not acknowledged");
    }
    report_command_result(misc_code, entry.name == "misc");
    return true;
}

void SerialDownloader::report_command_result(std::int64_t misc_code, bool is_misc) {
    // A word the device did not send reads as zero, so a short answer cannot index past the end.
    const auto word = [this](std::size_t i) { return i < ack_ret_.size() ? ack_ret_[i] : 0U; };
    if (is_misc && misc_code == 1) {
        // The first word is the upper half: words 1 and 2 give 0x100000002. It is widened before
        // the shift, since shifting a 32-bit value by 32 is undefined.
        KUV_SAY("lpcore err code: " + hex_form((std::uint64_t{word(0)} << 32) | word(1)));
    } else if (is_misc && misc_code == 2) {
        const std::string point = hex_form(word(0));
        const std::string code = hex_form(word(1));
        print_line("kozo point: " + point);
        print_line("kozo err code " + code);
        KUV_CLOG_INFO("kozo point: " + point + ", kozo err code; " + code);
    } else if (is_misc && misc_code == 3) {
        // Printed from the raw answer bytes, in the order they arrived, and not from the words
        // made of them.
        KUV_SAY("soc id: " + raw_bytes_form(ack_ret_raw_));
    } else if (is_misc && misc_code == 4) {
        KUV_SAY("random num: " + raw_bytes_form(ack_ret_raw_));
    } else {
        print_line("command ret value: " + words_form(ack_ret_));
        KUV_CLOG_INFO("cmd ret " + words_form(ack_ret_));
    }
}

// A pause that stop() cuts short: the session's abort must never wait for a long delay entry.
void SerialDownloader::pause_seconds(std::int64_t seconds) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // The condition is tested before sleeping, so after stop() the pause returns at once. A
    // negative number of seconds counts as zero.
    stop_signal_.wait_for(lock, std::chrono::seconds(std::max<std::int64_t>(seconds, 0)),
                          [this] { return stop_requested_.load(); });
}

void SerialDownloader::prepare_file(const std::string& file_name, std::int64_t offset, std::int64_t read_len,
                                    std::size_t max_read) {
    // Fills file_attr_ with the part of the file that starts at `offset`, in frames of at most
    // max_read bytes. A read_len of zero means everything up to the end of the file.
    const std::string path = resolve(file_name);
    // Cleared before reading, so the frames of the previous image are released and two images are
    // not held at once.
    file_attr_ = FileAttr{};
    KUV_SAY("file path: " + path);
    ImageFile file(path);
    const auto block = static_cast<std::int64_t>(max_read);
    // The download announces its length in a 32-bit field; a larger image is refused before any of it is
    // read.
    const std::int64_t length = read_len != 0 ? read_len : file.size() - offset;
    // A length of 4294967295 still passes; one byte more is refused.
    if (length > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        throw RangeError("image " + path + " is " + std::to_string(length) +
                         " bytes, more than the 4294967295 bytes a download can announce");
    }
    if (read_len == 0) {
        file_attr_.file_size = length;
        print_line("file size: " + std::to_string(file_attr_.file_size));
        // A file of 10000 bytes with blocks of 4096 gives frames of 4096, 4096 and 1808 bytes, the
        // last cut short by read(). An empty file gives no frames.
        for (std::int64_t at = offset; at < file.size(); at += block) {
            file_attr_.frame_buffer.push_back(file.read(at, block));
        }
        return;
    }
    file_attr_.file_size = read_len;
    print_line("segment size: " + std::to_string(read_len));
    // A segment of 10000 bytes with blocks of 4096 has 2 full blocks and a remainder of 1808. The
    // last frame is limited to the remainder, because the file usually goes on after the segment.
    const std::int64_t full_blocks = read_len / block;
    for (std::int64_t i = 0; i < full_blocks; ++i) {
        file_attr_.frame_buffer.push_back(file.read(offset + i * block, block));
    }
    if (const std::int64_t remainder = read_len % block; remainder != 0) {
        file_attr_.frame_buffer.push_back(file.read(offset + full_blocks * block, remainder));
    }
}

void SerialDownloader::prepare_in_memory_content(const Bytes& content, std::int64_t offset,
                                                 std::int64_t read_len, std::size_t max_read) {
    // Does for a buffer what prepare_file() does for a file, with the same meaning of offset and a
    // zero read_len; the frames are copies, so the content may go away afterwards.
    file_attr_ = FileAttr{};
    const std::int64_t length = read_len != 0 ? read_len : static_cast<std::int64_t>(content.size()) - offset;
    print_line("content size: " + std::to_string(length));
    file_attr_.file_size = length;
    const auto block = static_cast<std::int64_t>(max_read);
    const std::int64_t full_slices = length / block;
    for (std::int64_t i = 0; i < full_slices; ++i) {
        file_attr_.frame_buffer.push_back(slice(content, offset + i * block, block));
    }
    // This last slice is added even when nothing remains: 8192 bytes in blocks of 4096 give two
    // full frames and an empty third one, where prepare_file() would give two.
    file_attr_.frame_buffer.push_back(slice(content, offset + full_slices * block, length % block));
}

// Sends a packet and waits for the answer. Returns 0 for an ACK, 1 when the device refuses for
// good or the budget is spent, 2 for an unrecognised answer, 3 for a timeout and 4 for another
// device error. Only a NAK with a reason that is not final leads to a resend.
int SerialDownloader::send_packet(Packet& packet, int retry) {
    // Cleared first, so after a failed send ack_ret_ is empty and does not show the words of an
    // earlier packet.
    ack_ret_.clear();
    try {
        for (;; --retry) {
            // A negative budget is spent too: it must not turn into endless resends.
            if (retry <= 0) {
                // The budget counts sends: with 3, the packet goes out at most three times and
                // then the abort packet follows. No answer to the abort is read. If writing it
                // fails, the result is 3 or 4 and not 1.
                KUV_SAY("send packet fail, no retry left!");
                Packet abort_packet = PacketFactory::generate_packet(PacketType::CONN_ABORT);
                abort_packet.serialize_into(wire_);
                device_io_->write(wire_);
                return 1;
            }
            packet.serialize_into(wire_);
            device_io_->write(wire_);
            const Bytes response = device_io_->read(Packet::ack_size);
            switch (get_resp_type(response)) {
                case RespType::ACK: {
                    const auto words = get_ret_from_ack(response);
                    // Both forms of the answer are kept: the words for status values and requests,
                    // the raw bytes for identifiers and text.
                    ack_ret_.assign(words.begin(), words.end());
                    ack_ret_raw_ = get_raw_ret_from_ack(response);
                    return 0;
                }
                case RespType::NAK: {
                    const std::uint8_t reason_byte = get_info_from_nak(response);
                    const std::string reason(nak_reason_text(reason_byte));
                    print_line("get nak response. reason: " + reason);
                    KUV_CLOG_ERROR("nak: " + reason);
                    // A final reason ends the attempt at once, whatever is left of the budget, and
                    // no abort packet is sent.
                    if (is_final_nak_reason(reason_byte)) {
                        return 1;
                    }
                    print_line("retry remaining: " + std::to_string(retry - 1));
                    KUV_CLOG_INFO("retry remaining " + std::to_string(retry - 1));
                    break;
                }
                case RespType::UNKNOWN:
                    print_line("error: received abnormal data");
                    KUV_CLOG_ERROR("received abnormal data");
                    return 2;
            }
        }
    } catch (const DeviceIoTimeoutError& error) {
        print_line("error: serial operation timeout");
        KUV_CLOG_ERROR("serial operation timeout");
        KUV_CLOG_DEBUG(std::string("cause: ") + error.what());
        return 3;
    } catch (const DeviceIoBaseError& error) {
        print_line("error: serial operation fail");
        KUV_CLOG_ERROR("serial operation fail");
        KUV_CLOG_DEBUG(std::string("cause: ") + error.what());
        return 4;
    }
}

// Makes any failure of send_packet() an exception, for the steps without which the download cannot
// go on. The four failure codes are not told apart here; send_packet() has already printed the
// cause.
void SerialDownloader::send_image_packet(PacketType type, Packet packet, int retry, const char* failure) {
    if (send_packet(packet, retry) != 0) {
        KUV_SAY(failure);
        throw SerialPhaseError(std::string(failure) + " (" + std::string(to_string(type)) + ")");
    }
}

// Sends the frames prepared in file_attr_: connection start, size announcement, the data frames in
// order, connection end. A prepare call must come first. The retry budget applies to each packet
// anew and is not shared by the whole image.
void SerialDownloader::download_image(std::int64_t img_id, int retry, std::vector<std::uint32_t>* ret_list) {
    print_line("download start");
    send_image_packet(PacketType::CONN_START, PacketFactory::generate_packet(PacketType::CONN_START), retry,
                      "send conn start fail");
    send_image_packet(
        PacketType::DL_INFO,
        PacketFactory::generate_packet(PacketType::DL_INFO, {img_id, file_attr_.file_size, 0, {}, 0}), retry,
        "send dl info fail");

    const auto frames = static_cast<long long>(file_attr_.frame_buffer.size());
    print_line("total data frames: " + std::to_string(frames));
    {
        // The block ends the life of the progress line before the next message, so its final line
        // is complete by then.
        ProgressLine progress(frames, "packet", "downloading");
        for (std::size_t i = 0; i < file_attr_.frame_buffer.size(); ++i) {
            const Bytes& frame = file_attr_.frame_buffer[i];
            Packet packet = PacketFactory::generate_packet(
                PacketType::DL_DATA, {0, 0, static_cast<std::int64_t>(frame.size()), frame, 0});
            if (send_packet(packet, retry) != 0) {
                // Closed before the message, so that the error starts on a line of its own and not
                // behind the progress text.
                progress.close();
                print_line("error sending frame " + std::to_string(i));
                throw SerialPhaseError("error sending frame " + std::to_string(i) + " of image " +
                                       hex_form(static_cast<std::uint64_t>(img_id)));
            }
            KUV_CLOG_DEBUG("sent pkt " + std::to_string(i));
            progress.advance();
        }
    }
    print_line("download complete, waiting for verify...");
    KUV_CLOG_INFO("download complete");
    send_image_packet(PacketType::CONN_END, PacketFactory::generate_packet(PacketType::CONN_END), retry,
                      "send conn end fail");
    if (ret_list != nullptr) {
        // These are the words of the answer to the connection end, since each send replaces
        // ack_ret_. They are appended, so a caller that uses the list again must clear it.
        ret_list->insert(ret_list->end(), ack_ret_.begin(), ack_ret_.end());
    }
}

void SerialDownloader::misc_get_die_id() {
    std::vector<std::uint32_t> words;
    Packet first = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 11});
    // The result is not checked: a failed request leaves ack_ret_ empty and adds no words, and the
    // line shows what did arrive.
    send_packet(first, 1);
    words.insert(words.end(), ack_ret_.begin(), ack_ret_.end());
    Packet second = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 12});
    send_packet(second, 1);
    // Only the first two words of the second answer belong to the id; the minimum covers a shorter
    // answer.
    words.insert(words.end(), ack_ret_.begin(), ack_ret_.begin() + std::min<std::size_t>(2, ack_ret_.size()));
    std::string line = "die_id:";
    for (const std::uint32_t word : words) {
        line += " " + hex8_form(word);
    }
    KUV_SAY(line);
}

// Loads the file in pieces chosen by the device: first the boot mark and header, then whichever
// segment each answer asks for, until it asks for none. A missing file is skipped without an
// error.
void SerialDownloader::download_ddr_para(const std::string& file_name, std::int64_t img_id, int retry) {
    KUV_SAY("begin ddr para load");
    const std::string path = resolve(file_name);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        print_line("file " + path + " not found, skip");
        KUV_CLOG_WARNING("file " + path + " not found, skip");
        return;
    }
    // A file shorter than 32 bytes gives the header length from the bytes that are there.
    const Bytes length_bytes = ImageFile(path).read(kHeaderLengthOffset, 4);
    std::uint32_t header_length = 0;
    for (std::size_t i = 0; i < length_bytes.size(); ++i) {
        // Least significant byte first: the bytes 00 02 00 00 give 0x200, a header of 512 bytes.
        header_length |= std::uint32_t{length_bytes[i]} << (8 * i);
    }
    print_line(" header len: " + hex_form(header_length));
    KUV_CLOG_INFO("header len " + hex_form(header_length));

    // With a header of 512 bytes the first piece is bytes 0 to 527, and the offsets the device
    // asks for count from byte 528.
    const std::int64_t data_start = kBootMarkLength + header_length;
    std::vector<std::uint32_t> request;
    prepare_file(file_name, 0, data_start);
    download_image(img_id, retry, &request);
    // Two zero words, or fewer than two words, end the loop. A request of offset 256 and length
    // 1024, with the data starting at 528, sends 1024 bytes from position 784.
    while (request.size() >= 2 && (request[0] != 0 || request[1] != 0)) {
        const std::int64_t offset = request[0];
        const std::int64_t length = request[1];
        // The next answer is appended to this list; if the old words stayed in front, the same
        // segment would be sent again and again.
        request.clear();
        prepare_file(file_name, data_start + offset, length);
        download_image(img_id, retry, &request);
    }
    KUV_SAY("ddr para load success");
}

// Sends the parameters built from the XML, then looks up the installed part in the firmware list.
// If there is a match, it sends that firmware and then the parameters a second time.
void SerialDownloader::download_ufs_para(const std::string& file_name, std::int64_t img_id, int retry) {
    if (!props_.load_ufs_para) {
        KUV_SAY("load-ufs-para flag not set, skip");
        return;
    }
    UfsParaXmlParser parser;
    parser.parse_xml(resolve(file_name));
    prepare_in_memory_content(parser.gen_payload());
    download_image(img_id, retry);

    const std::string ffu_list = resolve(CliUtils::ffu_list_path());
    std::error_code error;
    // The parameters are already loaded at this point, so a missing list ends the step normally
    // and only the firmware part is left out.
    if (!std::filesystem::exists(ffu_list, error)) {
        KUV_SAY("ffu list not exist, skip");
        return;
    }
    FfuListParser firmware_list;
    firmware_list.parse_file(ffu_list);

    Packet vendor_query = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 8});
    send_packet(vendor_query, retry);
    // One answer holds both texts: bytes 0 to 7 are the vendor, bytes 8 to 11 the version. They
    // are copied out here because the next query replaces ack_ret_raw_.
    const std::string vendor = ascii_text(ack_ret_raw_.data(), 8);
    const std::string version = ascii_text(ack_ret_raw_.data() + 8, 4);
    Packet model_query = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 9});
    send_packet(model_query, retry);
    const std::string model = ascii_text(ack_ret_raw_.data(), 16);
    KUV_SAY("ufs info: " + vendor + " " + model + " " + version);

    const std::string firmware = firmware_list.find_ffu_file(vendor, model, version);
    // No entry for this vendor, model and version: the firmware stays as it is, and the parameters
    // are not sent again.
    if (firmware.empty()) {
        KUV_SAY("current model not found in ffu list, skip");
        return;
    }
    // The path is relative and goes through resolve() like those of the plan. The firmware has its
    // own frame size and is sent under its own image id, not the one of the entry.
    prepare_file(std::string(CliUtils::ffu_list_dir) + "/" + firmware, 0, 0, kUfsFirmwareFrame);
    download_image(kUfsFirmwareImageId, retry);

    // Prepared again because the firmware's frames have replaced the parameters in file_attr_.
    prepare_in_memory_content(parser.gen_payload());
    download_image(img_id, retry);
}

}  // namespace kuv::cli
