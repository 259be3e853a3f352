#include "engine/burn_engine.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/conf.h"
#include "core/errors.h"
#include "core/loggers.h"
#include "core/text_forms.h"
#include "engine/timing_guard.h"
#include "plans/decimal.h"
#include "plans/download_plan.h"

namespace kuv::engine {
namespace {

using namespace std::chrono_literals;

// How a run ends other than by its last section or a failure: both leave without a word. They are not
// std::exception, so no failure handler on the way takes them.
struct RunStopped {};  // a stop was requested
struct RunEnded {};    // the engine emitted stop_msg

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::size_t kReplySize = Packet::ack_size;

std::string attribute(const AttributeList& attributes, std::string_view name) {
    const std::string* value = find_attribute(attributes, name);
    return value != nullptr ? *value : std::string();
}

std::string required_attribute(const AttributeList& attributes, std::string_view name,
                               const std::string& tag) {
    const std::string* value = find_attribute(attributes, name);
    if (value == nullptr) {
        throw Error("<" + tag + "> has no " + std::string(name));
    }
    return *value;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string without_blanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// A retry count: decimal, empty means 0. A negative count gives no retries.
int cycle_value(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    const auto number = DecimalInteger::parse(text);
    if (!number) {
        throw NumberFormatError("cycle '" + text + "' is not a decimal integer");
    }
    const auto value = number->to_int();
    if (!value) {
        throw RangeError("cycle '" + text + "' is out of range");
    }
    return std::max(*value, 0);
}

std::string bytes_hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(std::filesystem::u8path(path), error);
}

// Bytes [offset, offset + count) of an open file, cut short at its end.
Bytes read_frame(std::ifstream& in, std::int64_t file_size, std::int64_t offset, std::int64_t count) {
    const std::int64_t first = std::clamp<std::int64_t>(offset, 0, file_size);
    const std::int64_t last = std::clamp<std::int64_t>(offset + count, first, file_size);
    Bytes frame(static_cast<std::size_t>(last - first));
    in.seekg(first);
    in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    if (!in) {
        throw IoError("cannot read " + std::to_string(frame.size()) + " bytes at " + std::to_string(first));
    }
    return frame;
}

std::vector<std::string> split_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

// The window's image exchange for the parameter-image sequences: each exchange starts from a per-image
// reset; a failed one (comRunFlag false) or one the device refused with a final reason gives nothing, which
// ends the sequence.
class BurnEngine::Exchange : public ImageExchange {
  public:
    Exchange(BurnEngine& engine, std::string entry_name)
        : engine_(engine), entry_name_(std::move(entry_name)) {}

    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        SendImage request;
        // The UFS sequence's one file is the firmware, reported under its own name.
        request.name = entry_name_ == "ufs_param" ? "ufs_fw" : entry_name_;
        request.offset = offset;
        request.length = length;
        request.get_next_part = true;
        request.max_read = frame_size;
        request.path_joined = true;
        return exchange(request, path, image_id);
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        engine_.in_memory_content_ = content;
        SendImage request;
        request.name = entry_name_;
        request.content_in_memory = true;
        return exchange(request, engine_.file_path_, image_id);
    }
    AckBytes misc_query(std::int64_t code) override {
        engine_.send_cmd(PacketType::MISC, code);
        // A refused query answers nothing: no stale bytes of an earlier command pass for the device's answer.
        return engine_.command_acked_ ? engine_.ack_ret_raw_ : AckBytes{};
    }

  private:
    std::optional<AckWords> exchange(const SendImage& request, const std::string& path,
                                     std::int64_t image_id) {
        const std::string entry_path = engine_.file_path_;
        engine_.com_reset();
        engine_.file_path_ = request.path_joined ? path : entry_path;
        engine_.image_id_ = image_id;
        engine_.send_img(request);
        const bool done = engine_.com_run_flag_ && engine_.exchange_succeeded_;
        // The next exchange of the sequence starts from the entry's own path again.
        engine_.file_path_ = entry_path;
        if (!done) {
            return std::nullopt;
        }
        return AckWords{engine_.next_img_part_offset_, engine_.next_img_part_length_, 0, 0};
    }

    BurnEngine& engine_;
    std::string entry_name_;
};

// The sequences' events in the window's words.
class BurnEngine::SequenceReporter : public Reporter {
  public:
    explicit SequenceReporter(BurnEngine& engine) : engine_(engine) {}

    void report(const Event& event) override {
        if (const auto* header = std::get_if<DdrHeaderLength>(&event)) {
            engine_.log_info("header len " + hex_form(header->length));
        } else if (const auto* segment = std::get_if<DdrSegmentRequested>(&event)) {
            engine_.log_info("next offset " + hex_form(segment->offset) + ", next len " +
                             hex_form(segment->length));
        } else if (const auto* missing = std::get_if<DdrFileMissing>(&event)) {
            missing_path = missing->path;
        } else if (const auto* skipped = std::get_if<UfsSkipped>(&event)) {
            switch (skipped->reason) {
                case UfsSkip::switched_off:
                    engine_.show("未启用传输ufs开卡镜像，跳过");
                    break;
                case UfsSkip::no_firmware_list:
                    engine_.show("未找到ffu list，跳过ufs固件升级");
                    break;
                case UfsSkip::no_matching_firmware:
                    engine_.show("未找到对应固件，跳过ufs固件升级");
                    break;
            }
        } else if (const auto* identity = std::get_if<UfsIdentity>(&event)) {
            engine_.show("ufs固件信息 " + identity->vendor + " " + identity->model + " " + identity->version);
        }
    }

    std::string missing_path;

  private:
    BurnEngine& engine_;
};

BurnEngine::BurnEngine(BurnHost& host, SlotScanner& scanner, BurnSignals& outputs)
    : host_(host), scanner_(scanner), signals_(outputs), clock_(monotonic_seconds), tool_path_([] {
          return resource_path(fastboot_name(current_os()));
      }) {}

void BurnEngine::request_stop() {
    interruption_.set();
    if (BurnChannel* port = host_.ser()) {
        port->interrupt();
    }
    const std::lock_guard<std::mutex> guard(tool_mutex_);
    if (running_tool_ != nullptr) {
        running_tool_->stop();
    }
}

void BurnEngine::run() {
    run_walk();
    // The panel's serial thread closes the port after the run.
    if (BurnChannel* port = host_.ser()) {
        port->release_thread();
    }
}

void BurnEngine::run_walk() {
    try {
        walk();
    } catch (const RunStopped&) {
    } catch (const RunEnded&) {
    } catch (const std::exception& failure) {
        if (interruption_.is_set()) {
            return;  // a failure that the stop itself caused (a port closed under a transfer) is not reported
        }
        const std::string dev_name = host_.dev_name();
        signals_.stop_msg();
        log_error(dev_name + ">>> 异常：" + failure.what() + "!");
        signals_.log_msg(dev_name + "异常：" + failure.what() + "!");
    }
}

// ---- the walk ------------------------------------------------------------------------------------------

void BurnEngine::walk() {
    const std::shared_ptr<const std::vector<ConfigSection>> sections = host_.config_data();
    if (!sections) {
        end_of_run();
        return;
    }
    for (const ConfigSection& section : *sections) {
        cycle_cnt_ = cycle_value(without_blanks(attribute(section.attributes, "cycle")));
        const std::string tool = required_attribute(section.attributes, "tool", section.tag);
        if (contains(lower(tool), "uart")) {
            if (is_force_load_name(host_.dev_name())) {
                force_load_section(section);
            }
        } else {
            switch_over();
            fastboot_section(section);
        }
    }
    end_of_run();
}

void BurnEngine::force_load_section(const ConfigSection& section) {
    image_part_count_.clear();
    for (const ConfigEntry& entry : section.entries) {
        if (contains(entry.tag, "image")) {
            force_load_image(entry);
        } else if (contains(entry.tag, "command")) {
            force_load_command(entry);
        }
    }
    show("串口阶段镜像下载完成");
    scanner_.wake_up();
}

void BurnEngine::force_load_image(const ConfigEntry& entry) {
    com_reset();
    const std::int64_t image_id = parse_hex(attribute(entry.attributes, "id"));
    const std::string name = attribute(entry.attributes, "name");
    const std::string path_attribute = attribute(entry.attributes, "path");
    if (const std::string cycle = attribute(entry.attributes, "cycle"); !cycle.empty()) {
        cycle_cnt_ = cycle_value(trimmed(cycle));
    }
    const std::string con_path = host_.con_path();
    const std::size_t slash = con_path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : con_path.substr(0, slash + 1);
    std::string path;
    if (path_attribute.empty()) {
        path = folder + name + ".img";
    } else if (path_attribute.find_first_of("/\\") == std::string::npos) {
        path = folder + path_attribute;
    } else {
        path = path_attribute;
    }
    partition_name_ = name;

    attempt_image(name, image_id, path);
    if (com_run_flag_) {
        return;
    }
    anew_cnt_ = 0;
    while (cycle_cnt_ != 0) {
        show("分区烧写异常，等待重试！");
        --cycle_cnt_;
        com_run_flag_ = true;
        progress_color(0);
        run_phase_ = "0x0000";
        total_value_ = 0;
        block_value_ = 0;
        attempt_image(name, image_id, path);
        if (com_run_flag_) {
            return;
        }
        if (anew_cnt_ == 1) {
            cycle_cnt_ = 0;
            break;
        }
    }
    show(name + " 镜像升级失败");
    send_cmd(PacketType::CONN_ABORT);
    stop_run();
}

void BurnEngine::attempt_image(const std::string& name, std::int64_t image_id, const std::string& path) {
    // Every attempt starts from the entry's own id and path: a sequence's exchanges change both.
    image_id_ = image_id;
    file_path_ = path;
    if (name == "ddr_param") {
        send_ddr_para(name);
    } else if (name == "ufs_param") {
        send_ufs_para(name);
    } else {
        SendImage request;
        request.name = name;
        send_img(request);
    }
}

void BurnEngine::force_load_command(const ConfigEntry& entry) {
    const std::string name = required_attribute(entry.attributes, "name", entry.tag);
    show("发送" + name + "命令");
    partition_name_.clear();
    if (contains(name, "auth")) {
        send_cmd(PacketType::DL_AUTH);
    } else if (contains(name, "misc")) {
        misc_command(parse_hex(attribute(entry.attributes, "value")));
    } else if (contains(name, "delay")) {
        pause(
            std::chrono::seconds(std::max<std::int64_t>(parse_hex(attribute(entry.attributes, "value")), 0)));
    }
}

void BurnEngine::misc_command(std::int64_t code) {
    if (code != 11 && code != 12) {
        send_cmd(PacketType::MISC, code);
        return;
    }
    // The die id: four words of MISC 11, then two of MISC 12. A refused query shows no die id line: words
    // of an earlier command would pass for the device's.
    send_cmd(PacketType::MISC, 11);
    const bool first_acked = command_acked_;
    std::vector<std::uint32_t> words = ack_ret_;
    send_cmd(PacketType::MISC, 12);
    if (!first_acked || !command_acked_) {
        return;
    }
    words.insert(words.end(), ack_ret_.begin(), ack_ret_.begin() + std::min<std::size_t>(2, ack_ret_.size()));
    std::string line = "die id:";
    for (const std::uint32_t word : words) {
        line += " " + hex8_form(word);
    }
    show(line);
}

// ---- one image exchange --------------------------------------------------------------------------------

void BurnEngine::send_img(const SendImage& request) {
    exchange_succeeded_ = false;
    const int part = image_part_count_[request.name];
    show("开始下载" + request.name + "镜像" + std::to_string(part));
    run_phase_ = "0x0001";
    com_cmd_style(PacketFactory::generate_packet(PacketType::CONN_START));
    while (com_run_flag_ && port_open()) {
        while (!com_rec_data_) {
            pause(kPoll);
        }
        const Bytes reply = std::move(*com_rec_data_);
        com_rec_data_.reset();
        switch (get_resp_type(reply)) {
            case RespType::ACK:
                if (run_phase_ == "0x0001") {
                    run_phase_ = "0x0002";
                    if (request.content_in_memory) {
                        get_in_memory_image(request);
                    } else {
                        get_image(request);
                    }
                } else if (run_phase_ == "0x0002") {
                    run_phase_ = "0x0003";
                    com_decode_data_to_send();
                    if (com_run_flag_) {
                        com_cmd_style(PacketFactory::generate_packet(PacketType::CONN_END));
                        run_phase_ = "0x0004";
                    }
                } else if (run_phase_ == "0x0004") {
                    show(request.name + "镜像" + std::to_string(part) + "下载成功\n");
                    ++image_part_count_[request.name];
                    if (request.get_next_part) {
                        const auto words = get_ret_from_ack(reply);
                        next_img_part_offset_ = words[0];
                        next_img_part_length_ = words[1];
                    }
                    exchange_succeeded_ = true;
                    return;
                }
                break;
            case RespType::NAK: {
                const std::string reason = nak_reason(reply);
                show(">> 错误类型：" + reason);
                if (!is_final_nak_reason(get_info_from_nak(reply))) {
                    anew_download();
                    break;
                }
                if (!partition_name_.empty()) {
                    show(">> " + partition_name_ + "镜像升级失败");
                }
                if (reason != "error misc") {
                    stop_run();
                }
                return;
            }
            case RespType::UNKNOWN:
                show("数据异常！");
                wait_for_stop();
        }
    }
}

void BurnEngine::get_image(const SendImage& request) {
    if (!request.path_joined) {
        file_path_ = resolve_plan_path(abs_path(), file_path_);
    }
    if (!file_exists(file_path_)) {
        com_run_flag_ = false;
        show("异常：找不到" + file_path_ + "镜像文件！");
        return;
    }
    std::ifstream in(std::filesystem::u8path(file_path_), std::ios::binary);
    const auto file_size =
        static_cast<std::int64_t>(std::filesystem::file_size(std::filesystem::u8path(file_path_)));
    if (!in) {
        throw IoError("cannot open " + file_path_);
    }
    const auto block = static_cast<std::int64_t>(request.max_read);
    file_data_.clear();
    const std::int64_t length = request.length != 0 ? request.length : file_size - request.offset;
    check_announced_length(file_path_, length);
    if (request.length == 0) {
        for (std::int64_t at = request.offset; at < file_size; at += block) {
            file_data_.push_back(read_frame(in, file_size, at, block));
        }
    } else {
        const std::int64_t full = length / block;
        for (std::int64_t i = 0; i < full; ++i) {
            file_data_.push_back(read_frame(in, file_size, request.offset + i * block, block));
        }
        if (const std::int64_t rest = length % block; rest != 0) {
            file_data_.push_back(read_frame(in, file_size, request.offset + full * block, rest));
        }
    }
    announce_frames(length);
}

void BurnEngine::get_in_memory_image(const SendImage& request) {
    const auto length = static_cast<std::int64_t>(in_memory_content_.size());
    const auto block = static_cast<std::int64_t>(request.max_read);
    file_data_.clear();
    const std::int64_t full = length / block;
    for (std::int64_t i = 0; i < full; ++i) {
        file_data_.emplace_back(in_memory_content_.begin() + i * block,
                                in_memory_content_.begin() + (i + 1) * block);
    }
    file_data_.emplace_back(in_memory_content_.begin() + full * block, in_memory_content_.end());
    announce_frames(length);
}

void BurnEngine::announce_frames(std::int64_t length) {
    total_value_ = length;
    show("镜像包：" + std::to_string(length) + "字节");
    show("镜像id：" + hex_form(static_cast<std::uint64_t>(image_id_)));
    com_cmd_style(PacketFactory::generate_packet(PacketType::DL_INFO, {image_id_, length, 0, {}, 0}));
}

void BurnEngine::com_decode_data_to_send() {
    if (file_data_.empty()) {
        return;
    }
    show(">> 开始发送镜像数据包");
    try {
        std::size_t count = 0;
        for (const Bytes& frame : file_data_) {
            ++count;
            block_value_ += static_cast<std::int64_t>(frame.size());
            com_cmd_style(PacketFactory::generate_packet(
                PacketType::DL_DATA, {0, 0, static_cast<std::int64_t>(frame.size()), frame, 0}));
            show("第 " + std::to_string(count) + " 帧 size：" + std::to_string(frame.size()));
            const RespType type = com_rec_data_ ? get_resp_type(*com_rec_data_) : RespType::UNKNOWN;
            if (type == RespType::ACK) {
                if (total_value_ > 0) {
                    progress_value(static_cast<int>(static_cast<double>(block_value_) /
                                                    static_cast<double>(total_value_) * 100.0));
                }
            } else if (type == RespType::NAK) {
                const Bytes reply = *com_rec_data_;
                show("错误类型：" + nak_reason(reply));
                if (!is_final_nak_reason(get_info_from_nak(reply))) {
                    anew_download();
                    if (!com_run_flag_) {
                        com_rec_data_.reset();
                        break;
                    }
                }
            } else {
                log_info("recv data " + (com_rec_data_ ? bytes_hex(*com_rec_data_) : std::string()));
            }
            com_rec_data_.reset();
        }
    } catch (const std::exception& failure) {
        log_error(host_.dev_name() + ">>> " + failure.what());
    }
    show(">> 镜像数据包发送完成，等待单板内部校验");
}

// ---- packets -------------------------------------------------------------------------------------------

BurnChannel& BurnEngine::channel() {
    BurnChannel* port = host_.ser();
    if (port == nullptr) {
        throw DeviceIoBaseError("no open port");
    }
    return *port;
}

bool BurnEngine::port_open() {
    BurnChannel* port = host_.ser();
    return port != nullptr && port->is_open();
}

void BurnEngine::com_cmd_style(const Packet& packet) {
    check_stop();
    Packet to_send = packet;
    ack_cmd_ = to_send.get_payload();
    send_ack_cmd();
}

// Sends the packet kept in ack_cmd_ and reads its reply. A channel failure is logged and asks the panel to
// stop; a failure the stop itself caused ends the run quietly.
void BurnEngine::send_ack_cmd() {
    try {
        channel().write(ack_cmd_);
        read_reply();
    } catch (const DeviceIoBaseError& failure) {
        check_stop();
        log_error(host_.dev_name() + ">>> " + failure.what());
        stop_run();
    } catch (const IoError& failure) {
        check_stop();
        log_error(host_.dev_name() + ">>> " + failure.what());
        stop_run();
    }
}

void BurnEngine::read_reply() {
    BurnChannel& port = channel();
    Bytes reply =
        gather_serial_response(kReplySize, {[&port](std::size_t read_len) { return port.read(read_len); },
                                            [&port] { return port.bytes_waiting() > 0; },
                                            [this](std::chrono::milliseconds duration) { pause(duration); }});
    if (reply.size() >= 2 && check_header(reply) == 0 && reply.size() <= kReplySize) {
        com_rec_data_ = std::move(reply);
    } else {
        log_info("recv异常数据：" + bytes_hex(reply));
        com_rec_data_.reset();
    }
}

void BurnEngine::anew_download() {
    ++anew_cnt_;
    for (int n = 1; n <= 3; ++n) {
        com_rec_data_.reset();
        show("第" + std::to_string(n) + "次数据重传！");
        check_stop();
        send_ack_cmd();
        if (com_rec_data_ && get_resp_type(*com_rec_data_) == RespType::ACK) {
            return;
        }
    }
    com_rec_data_.reset();
    com_run_flag_ = false;
    progress_color(1);
}

void BurnEngine::send_cmd(PacketType type, std::int64_t data) {
    command_acked_ = false;
    com_cmd_style(type == PacketType::MISC ? PacketFactory::generate_packet(type, {0, 0, 0, {}, data})
                                           : PacketFactory::generate_packet(type));
    if (!com_run_flag_) {
        // The CONN_ABORT after a failed image: its reply is read, not examined, and not waited for.
        com_rec_data_.reset();
        return;
    }
    while (!com_rec_data_) {
        pause(kPoll);
    }
    if (!port_open()) {
        return;
    }
    const Bytes reply = std::move(*com_rec_data_);
    com_rec_data_.reset();
    switch (get_resp_type(reply)) {
        case RespType::ACK: {
            const auto words = get_ret_from_ack(reply);
            ack_ret_.assign(words.begin(), words.end());
            ack_ret_raw_ = get_raw_ret_from_ack(reply);
            command_acked_ = true;
            if (type == PacketType::DL_AUTH) {
                show(words[0] == 1 ? "dl_auth_flag = true" : "dl_auth_flag = false");
            } else if (type == PacketType::MISC) {
                if (data == 1) {
                    show("lpcore error_code: " + hex_form((std::uint64_t{words[0]} << 32) | words[1]));
                } else if (data == 2) {
                    show("kozo point:      " + hex_form(words[0]));
                    show("kozo error_code: " + hex_form(words[1]));
                } else if (data == 3) {
                    show("socid: " + raw_bytes_form(ack_ret_raw_));
                } else if (data == 4) {
                    show("rand: " + raw_bytes_form(ack_ret_raw_));
                }
            }
            return;
        }
        case RespType::NAK: {
            const std::string reason = nak_reason(reply);
            show(">> 错误类型：" + reason);
            if (reason != "error misc") {
                stop_run();
            }
            return;
        }
        case RespType::UNKNOWN:
            show("数据异常！");
            wait_for_stop();
    }
}

void BurnEngine::com_reset() {
    file_path_.clear();
    com_run_flag_ = true;
    ack_cmd_.clear();
    run_phase_ = "0x0000";
    file_data_.clear();
    total_value_ = 0;
    block_value_ = 0;
    adb_run_flag_ = true;
    anew_cnt_ = 0;
    progress_value(0);
}

std::string BurnEngine::nak_reason(const Bytes& reply) const {
    return std::string(nak_reason_text(get_info_from_nak(reply)));
}

// ---- parameter images ----------------------------------------------------------------------------------

void BurnEngine::send_ddr_para(const std::string& name) {
    Exchange exchange(*this, name);
    SequenceReporter reporter(*this);
    const SequenceContext context{abs_path(), file_path_, image_id_, load_ufs_para_};
    const SequenceResult result = download_ddr_para(context, exchange, reporter);
    next_img_part_offset_ = 0;
    next_img_part_length_ = 0;
    if (result == SequenceResult::file_missing) {
        throw FileNotFoundError("DDR parameter file " + reporter.missing_path + " not found");
    }
}

void BurnEngine::send_ufs_para(const std::string& name) {
    Exchange exchange(*this, name);
    SequenceReporter reporter(*this);
    const SequenceContext context{abs_path(), file_path_, image_id_, load_ufs_para_};
    try {
        download_ufs_para(context, exchange, reporter);
    } catch (const XmlSyntaxError&) {
        show("解析xml错误");
    } catch (const IoError&) {
        show("解析xml错误");
    }
}

// ---- fastboot stage ------------------------------------------------------------------------------------

void BurnEngine::switch_over() {
    if (is_force_load_name(host_.dev_name())) {
        check_stop();
        signals_.stop_msg();
    }
    while (is_force_load_name(host_.dev_name())) {
        if (host_.stop_flag()) {
            throw RunStopped{};
        }
        pause(switch_poll_);
    }
    show("fastboot阶段开始");
}

void BurnEngine::fastboot_section(const ConfigSection& section) {
    for (const ConfigEntry& entry : section.entries) {
        if (contains(entry.tag, "image")) {
            fastboot_image(entry);
            if (!adb_run_flag_) {
                return;
            }
        } else if (contains(entry.tag, "command")) {
            fastboot_send_cmd(trimmed(required_attribute(entry.attributes, "name", entry.tag)));
            pause(command_pause_);
        }
    }
}

void BurnEngine::fastboot_image(const ConfigEntry& entry) {
    com_reset();
    const std::string image_name = attribute(entry.attributes, "name");
    const std::string partition = attribute(entry.attributes, "partition");
    file_path_ = attribute(entry.attributes, "path");
    if (const std::string cycle = attribute(entry.attributes, "cycle"); !cycle.empty()) {
        cycle_cnt_ = cycle_value(without_blanks(cycle));
    }
    if (file_path_.empty()) {
        file_path_ = partition + ".img";
    }
    fastboot_download(image_name, partition);
}

void BurnEngine::fastboot_download(const std::string& image_name, const std::string& partition) {
    show("开始烧写" + image_name + "镜像.");
    file_path_ = resolve_plan_path(abs_path(), file_path_);
    if (!file_exists(file_path_)) {
        adb_run_flag_ = false;
        show(">>异常：找不到" + file_path_ + "镜像文件！");
        return;
    }
    fastboot_cmd_style(partition, 0);
    for (;;) {
        const std::string output = std::move(host_.adb_rec_data());
        host_.adb_rec_data().clear();
        if (contains(output, "Finished")) {
            show(image_name + "镜像烧写成功.\n");
            return;
        }
        if (cycle_cnt_ == 0) {
            adb_run_flag_ = false;
            show(">>" + image_name + "镜像烧写失败！");
            progress_color(1);
            return;
        }
        fastboot_cmd_style(partition, 0);
        show(">>" + image_name + "镜像烧写失败，重新烧写！");
        --cycle_cnt_;
    }
}

void BurnEngine::fastboot_send_cmd(const std::string& command) {
    fastboot_cmd_style(command, 1);
    const std::string output = std::move(host_.adb_rec_data());
    host_.adb_rec_data().clear();
    if (contains(output, "Finished")) {
        show(command + "命令完成.\n");
    }
}

void BurnEngine::fastboot_cmd_style(const std::string& argument, int kind) {
    const std::string dev_name = host_.dev_name();
    std::vector<std::string> arguments{"-s", dev_name};
    std::string shown;
    if (kind == 0) {
        arguments.insert(arguments.end(), {"flash", argument, file_path_});
        shown = " flash " + argument + " \"" + file_path_ + "\"";
    } else {
        const std::vector<std::string> words = split_blanks(argument);
        arguments.insert(arguments.end(), words.begin(), words.end());
        shown = " " + argument;
    }
    show("fastboot命令 " + shown);

    FastbootTool tool(tool_path_());
    {
        const std::lock_guard<std::mutex> guard(tool_mutex_);
        running_tool_ = &tool;
    }
    struct Unregister {
        BurnEngine& engine;
        ~Unregister() {
            const std::lock_guard<std::mutex> guard(engine.tool_mutex_);
            engine.running_tool_ = nullptr;
        }
    } unregister{*this};
    // A stop that came just before the tool was registered.
    check_stop();

    FastbootResult result;
    try {
        result = tool.run_captured(arguments);
    } catch (const FastbootStartError& failure) {
        log_error(dev_name + ">>> " + failure.what());
        stop_run();
    }
    if (result.stopped) {
        // The tool was ended (terminate, then kill) before the run ends: no flash goes on behind a stop.
        throw RunStopped{};
    }
    std::string output = result.output;
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
        if (!output.empty() && output.back() == '\r') {
            output.pop_back();
        }
    }
    std::string argument_text;
    for (const std::string& word : arguments) {
        argument_text += (argument_text.empty() ? "" : " ") + word;
    }
    log_info(argument_text);
    log_info("output: " + output);
    log_info("status: " + std::to_string(result.exit_code));
    host_.adb_rec_data() = output;
}

void BurnEngine::end_of_run() {
    if (com_run_flag_ && adb_run_flag_) {
        if (scanner_.running()) {
            scanner_.end();
        }
        const double elapsed = clock_() - start_time_;
        const auto minutes = static_cast<long long>(elapsed / 60);
        const auto seconds = static_cast<long long>(std::fmod(elapsed, 60.0));
        show(">>> xml命令执行完成，总耗时" + std::to_string(minutes) + "m" + std::to_string(seconds) + "s");
        host_.show_start_text();
    }
    check_stop();
    signals_.stop_msg();
}

// ---- signals, waits, stop ------------------------------------------------------------------------------

void BurnEngine::show(const std::string& text) {
    check_stop();
    signals_.log_msg(text);
    log_info(text);
}

void BurnEngine::log_info(const std::string& text) {
    logger().info(host_.dev_name() + ">>> " + text);
}

void BurnEngine::log_error(const std::string& text) {
    logger().error(text);
}

void BurnEngine::progress_value(int value) {
    check_stop();
    signals_.progress_value(value);
}

void BurnEngine::progress_color(int color) {
    check_stop();
    signals_.progress_color(color);
}

void BurnEngine::stop_run() {
    check_stop();
    signals_.stop_msg();
    throw RunEnded{};
}

void BurnEngine::check_stop() const {
    if (interruption_.is_set()) {
        throw RunStopped{};
    }
}

void BurnEngine::pause(std::chrono::milliseconds duration) const {
    if (interruption_.wait_for(duration)) {
        throw RunStopped{};
    }
}

void BurnEngine::wait_for_stop() const {
    for (;;) {
        pause(kPoll);
    }
}

}  // namespace kuv::engine
