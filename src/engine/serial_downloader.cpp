#include "engine/serial_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/text_forms.h"
#include "plans/decimal.h"

namespace kuv::engine {
namespace {

std::string format_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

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

// An image file opened for framing or sending. Its frames are read one at a time, at the moment they are
// sent.
class ImageFile {
  public:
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

    // The frame of bytes [offset, offset + count), cut short at the end of the file.
    Frame frame(std::int64_t offset, std::int64_t count) const {
        const std::int64_t first = std::clamp<std::int64_t>(offset, 0, size_);
        const std::int64_t last = std::clamp<std::int64_t>(offset + count, first, size_);
        return Frame{first, static_cast<std::size_t>(last - first)};
    }

    void read(const Frame& frame, std::uint8_t* out) {
        in_.seekg(frame.offset);
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(frame.length));
        if (!in_) {
            throw SerialPhaseError("cannot read " + path_, "cannot read " + path_);
        }
    }

  private:
    std::string path_;
    std::ifstream in_;
    std::int64_t size_ = 0;
};

// Frames a file at an already joined path.
FileAttr frame_file(const std::string& path, std::int64_t offset, std::int64_t read_len, std::size_t max_read,
                    Reporter& reporter) {
    FileAttr attr;
    attr.path = path;
    const ImageFile file(path);
    const auto block = static_cast<std::int64_t>(max_read);
    const std::int64_t length = read_len != 0 ? read_len : file.size() - offset;
    check_announced_length(path, length);
    if (read_len == 0) {
        attr.file_size = length;
        reporter.report(FramesPrepared{FrameSource::whole_file, attr.file_size});
        for (std::int64_t at = offset; at < file.size(); at += block) {
            attr.frame_buffer.push_back(file.frame(at, block));
        }
        return attr;
    }
    attr.file_size = read_len;
    reporter.report(FramesPrepared{FrameSource::file_segment, read_len});
    const std::int64_t full_blocks = read_len / block;
    for (std::int64_t i = 0; i < full_blocks; ++i) {
        attr.frame_buffer.push_back(file.frame(offset + i * block, block));
    }
    if (const std::int64_t remainder = read_len % block; remainder != 0) {
        attr.frame_buffer.push_back(file.frame(offset + full_blocks * block, remainder));
    }
    return attr;
}

// The frame of content bytes [begin, begin + count), cut short at its end.
Frame content_frame(const Bytes& content, std::int64_t begin, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(content.size());
    const std::int64_t first = std::clamp<std::int64_t>(begin, 0, size);
    const std::int64_t last = std::clamp<std::int64_t>(begin + count, first, size);
    return Frame{first, static_cast<std::size_t>(last - first)};
}

}  // namespace

// The console's image exchange for the parameter-image sequences: a failed exchange throws and ends the
// phase, and every packet gets the entry's budget.
class SerialDownloader::Exchange : public ImageExchange {
  public:
    Exchange(SerialDownloader& downloader, int retry) : downloader_(downloader), retry_(retry) {}

    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        downloader_.file_attr_ = FileAttr{};
        downloader_.reporter_.report(ImageFileOpened{path});
        downloader_.file_attr_ = frame_file(path, offset, length, frame_size, downloader_.reporter_);
        return downloader_.download_image(image_id, retry_);
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        downloader_.prepare_in_memory_content(content);
        return downloader_.download_image(image_id, retry_);
    }
    AckBytes misc_query(std::int64_t code) override {
        Packet query = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, code});
        downloader_.send_packet(query, retry_);
        return downloader_.ack_ret_raw_;
    }

  private:
    SerialDownloader& downloader_;
    int retry_;
};

std::string describe_device_config(const DeviceIoConfig& config) {
    return "{'port': '" + config.port + "', 'baud': " + std::to_string(config.baud) +
           ", 'timeout': " + format_number(config.timeout) +
           ", 'write_timeout': " + format_number(config.write_timeout) + "}";
}

SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props, Reporter& reporter)
    : SerialDownloader(
          std::move(cmds), serial_config, std::move(work_dir), props, reporter,
          DeviceIoFactory::get_platform_device_io(parse_port_address(current_os(), serial_config.port))) {}

SerialDownloader::SerialDownloader(std::vector<PlanEntry> cmds, const DeviceIoConfig& serial_config,
                                   std::string work_dir, DlProps props, Reporter& reporter,
                                   std::unique_ptr<DeviceIo> device_io)
    : cmds_(std::move(cmds)),
      device_io_(std::move(device_io)),
      work_dir_(std::move(work_dir)),
      props_(props),
      reporter_(reporter) {
    device_io_->configure(serial_config);
    reporter_.report(DeviceConfigured{serial_config});
}

SerialDownloader::~SerialDownloader() = default;

std::string SerialDownloader::get_curr_state() const {
    const std::lock_guard<std::mutex> guard(state_mutex_);
    return curr_state_;
}

void SerialDownloader::set_curr_state(std::string state) {
    const std::lock_guard<std::mutex> guard(state_mutex_);
    curr_state_ = std::move(state);
}

void SerialDownloader::stop() {
    stop_requested_.set();
    device_io_->close();
}

std::string SerialDownloader::resolve(const std::string& file_name) const {
    return resolve_plan_path(work_dir_, file_name);
}

void SerialDownloader::open_channel() {
    try {
        device_io_->open();
    } catch (const DeviceIoBaseError& error) {
        reporter_.report(ChannelOpenFailed{error.what()});
        throw SerialPhaseError(std::string("cannot open serial port: ") + error.what());
    }
}

void SerialDownloader::start() {
    open_channel();
    for (const PlanEntry& entry : cmds_) {
        if (entry.is_image()) {
            run_image(entry);
        } else {
            run_command(entry);
        }
    }
    device_io_->close();
}

void SerialDownloader::run_image(const PlanEntry& entry) {
    const std::string id_text = entry.id.value_or("");
    set_curr_state(entry.name);
    reporter_.report(ImageStarted{entry.name, id_text});
    const std::int64_t img_id = parse_hex(id_text);
    const int budget = budget_of(entry);
    const std::string path = entry.path.value_or("");
    if (entry.name == "ddr_param" || entry.name == "ufs_param") {
        Exchange exchange(*this, budget);
        const SequenceContext context{work_dir_, path, img_id, props_.load_ufs_para};
        // The console's exchange throws on failure; a missing DDR file only skips the entry.
        if (entry.name == "ddr_param") {
            download_ddr_para(context, exchange, reporter_);
        } else {
            download_ufs_para(context, exchange, reporter_);
        }
        reporter_.report(EntryDone{});
        return;
    }
    try {
        prepare_file(path);
    } catch (const FileNotFoundError&) {
        reporter_.report(ImageFileMissing{path});
        return;
    }
    download_image(img_id, budget);
    reporter_.report(ImageDone{entry.name});
    reporter_.report(EntryDone{});
}

void SerialDownloader::run_command(const PlanEntry& entry) {
    set_curr_state("command");
    reporter_.report(CommandStarted{entry.name});

    std::optional<Packet> packet;
    std::int64_t misc_code = 0;
    if (entry.name == "auth") {
        packet = PacketFactory::generate_packet(PacketType::DL_AUTH);
    } else if (entry.name == "misc") {
        misc_code = parse_hex(entry.value.value_or(""));
        reporter_.report(CommandValue{misc_code});
        if (misc_code == 11 || misc_code == 12) {
            misc_get_die_id();
            return;
        }
        packet = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, misc_code});
    } else if (entry.name == "delay") {
        const std::int64_t seconds = parse_hex(entry.value.value_or(""));
        reporter_.report(DelayStarted{seconds});
        reporter_.report(EntryDone{});
        // stop() cuts the pause short: ending a session never waits for a long delay entry.
        stop_requested_.wait_for(std::chrono::seconds(std::max<std::int64_t>(seconds, 0)));
        return;
    } else {
        reporter_.report(UnknownCommand{entry.name});
        reporter_.report(EntryDone{});
        return;
    }
    if (send_packet(*packet, 1) != 0) {
        throw SerialPhaseError("command " + entry.name + " was not acknowledged");
    }
    reporter_.report(CommandResult{entry.name, misc_code, ack_ret_, ack_ret_raw_});
    reporter_.report(EntryDone{});
}

void SerialDownloader::prepare_file(const std::string& file_name, std::int64_t offset, std::int64_t read_len,
                                    std::size_t max_read) {
    const std::string path = resolve(file_name);
    file_attr_ = FileAttr{};
    reporter_.report(ImageFileOpened{path});
    file_attr_ = frame_file(path, offset, read_len, max_read, reporter_);
}

void SerialDownloader::prepare_in_memory_content(const Bytes& content, std::int64_t offset,
                                                 std::int64_t read_len, std::size_t max_read) {
    file_attr_ = FileAttr{};
    const std::int64_t length = read_len != 0 ? read_len : static_cast<std::int64_t>(content.size()) - offset;
    reporter_.report(FramesPrepared{FrameSource::memory, length});
    file_attr_.file_size = length;
    file_attr_.content = content;
    const auto block = static_cast<std::int64_t>(max_read);
    const std::int64_t full_slices = length / block;
    for (std::int64_t i = 0; i < full_slices; ++i) {
        file_attr_.frame_buffer.push_back(content_frame(content, offset + i * block, block));
    }
    file_attr_.frame_buffer.push_back(content_frame(content, offset + full_slices * block, length % block));
}

int SerialDownloader::send_packet(Packet& packet, int retry) {
    packet.serialize_into(wire_);
    return send_prepared(retry);
}

int SerialDownloader::send_prepared(int retry) {
    ack_ret_.clear();
    try {
        for (;; --retry) {
            // A negative budget is spent too: it must not turn into endless resends.
            if (retry <= 0) {
                reporter_.report(BudgetSpent{});
                Packet abort_packet = PacketFactory::generate_packet(PacketType::CONN_ABORT);
                abort_packet.serialize_into(wire_);
                device_io_->write(wire_);
                return 1;
            }
            device_io_->write(wire_);
            const Bytes response = device_io_->read(Packet::ack_size);
            switch (get_resp_type(response)) {
                case RespType::ACK: {
                    const auto words = get_ret_from_ack(response);
                    ack_ret_.assign(words.begin(), words.end());
                    ack_ret_raw_ = get_raw_ret_from_ack(response);
                    return 0;
                }
                case RespType::NAK: {
                    const std::uint8_t reason_byte = get_info_from_nak(response);
                    const bool final = is_final_nak_reason(reason_byte);
                    reporter_.report(
                        PacketRefused{std::string(nak_reason_text(reason_byte)), retry - 1, final});
                    if (final) {
                        return 1;
                    }
                    break;
                }
                case RespType::UNKNOWN:
                    reporter_.report(AbnormalResponse{});
                    return 2;
            }
        }
    } catch (const DeviceIoTimeoutError& error) {
        reporter_.report(ChannelError{true, error.what()});
        return 3;
    } catch (const DeviceIoBaseError& error) {
        reporter_.report(ChannelError{false, error.what()});
        return 4;
    }
}

void SerialDownloader::send_image_packet(PacketType type, Packet packet, int retry, ExchangeStep step) {
    if (send_packet(packet, retry) != 0) {
        reporter_.report(ExchangeStepFailed{step});
        throw SerialPhaseError("image exchange failed at " + std::string(to_string(type)));
    }
}

AckWords SerialDownloader::download_image(std::int64_t img_id, int retry) {
    reporter_.report(ExchangeStarted{});
    send_image_packet(PacketType::CONN_START, PacketFactory::generate_packet(PacketType::CONN_START), retry,
                      ExchangeStep::conn_start);
    send_image_packet(
        PacketType::DL_INFO,
        PacketFactory::generate_packet(PacketType::DL_INFO, {img_id, file_attr_.file_size, 0, {}, 0}), retry,
        ExchangeStep::dl_info);

    const std::size_t frames = file_attr_.frame_buffer.size();
    std::optional<ImageFile> file;
    if (!file_attr_.path.empty() && frames > 0) {
        file.emplace(file_attr_.path);
    }
    reporter_.report(DataStarted{frames});
    for (std::size_t i = 0; i < frames; ++i) {
        const Frame& frame = file_attr_.frame_buffer[i];
        std::uint8_t* data = begin_data_packet(wire_, frame.length);
        if (file) {
            file->read(frame, data);
        } else {
            std::copy_n(file_attr_.content.begin() + frame.offset, frame.length, data);
        }
        end_data_packet(wire_);
        if (send_prepared(retry) != 0) {
            reporter_.report(DataFinished{false});
            reporter_.report(ExchangeStepFailed{ExchangeStep::data_frame, i});
            throw SerialPhaseError("error sending frame " + std::to_string(i) + " of image " +
                                   hex_form(static_cast<std::uint64_t>(img_id)));
        }
        reporter_.report(Progress{i + 1, frames});
    }
    reporter_.report(DataFinished{true});
    send_image_packet(PacketType::CONN_END, PacketFactory::generate_packet(PacketType::CONN_END), retry,
                      ExchangeStep::conn_end);
    AckWords words{};
    std::copy_n(ack_ret_.begin(), std::min(ack_ret_.size(), words.size()), words.begin());
    return words;
}

void SerialDownloader::misc_get_die_id() {
    std::vector<std::uint32_t> words;
    Packet first = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 11});
    send_packet(first, 1);
    words.insert(words.end(), ack_ret_.begin(), ack_ret_.end());
    Packet second = PacketFactory::generate_packet(PacketType::MISC, {0, 0, 0, {}, 12});
    send_packet(second, 1);
    words.insert(words.end(), ack_ret_.begin(), ack_ret_.begin() + std::min<std::size_t>(2, ack_ret_.size()));
    reporter_.report(DieId{words});
}

}  // namespace kuv::engine
