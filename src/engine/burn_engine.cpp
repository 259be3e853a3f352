#include "engine/burn_engine.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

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

// How a run ends other than by its last section, a stop request (StopRequested) or a failure: it leaves
// without a word. Not a std::exception, so no failure handler on the way takes it.
struct RunEnded {};  // the engine emitted stop_msg

// A port that is not there: every packet fails as the channel's failure would.
class NoPort : public DeviceIo {
  public:
    void configure(const DeviceIoConfig&) override {}
    void open() override { fail(); }
    Bytes read(std::size_t) override { fail(); }
    void write(const Bytes&) override { fail(); }
    void close() noexcept override {}

  private:
    [[noreturn]] static void fail() { throw DeviceIoBaseError("no open port"); }
};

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
    return text.empty() ? 0 : std::max(read_cycle(text), 0);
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

// What a serial section keeps from entry to entry: the retry count (the section's, replaced by an entry's
// own and spent by retries), the parts of each image sent so far, and the exchange over the panel's port.
struct BurnEngine::Section {
    Section(BurnEngine& engine, Reporter& reporter)
        : words(reporter), exchange(port_of(engine), window_policy(), reporter, engine.interruption_) {}

    static DeviceIo& port_of(BurnEngine& engine) {
        BurnChannel* port = engine.host_.ser();
        if (port == nullptr) {
            static NoPort none;
            return none;
        }
        return port->device();
    }

    Reporter& words;
    int cycle_cnt = 0;
    std::map<std::string, int> image_part_count;
    PacketExchange exchange;
};

// The exchange's and the sequences' events in the window's words: log view lines, progress and colour, run
// log records. Nothing is shown once a stop has been asked for.
class BurnEngine::Words : public Reporter {
  public:
    explicit Words(BurnEngine& engine) : engine_(engine) {}

    void report(const Event& event) override {
        std::visit([this](const auto& e) { say(e); }, event);
    }

    std::string missing_ddr_path;

  private:
    void say(const ReplyDiscarded& e) { engine_.log_info("recv异常数据：" + bytes_hex(e.bytes)); }
    void say(const PacketRefused& e) {
        if (e.attempt == 0) {
            show((e.step == ExchangeStep::data_frame ? "错误类型：" : ">> 错误类型：") + e.reason);
        }
    }
    void say(const PacketResent& e) { show("第" + std::to_string(e.attempt) + "次数据重传！"); }
    void say(const BudgetSpent& e) {
        if (e.step != ExchangeStep::command) {
            color(1);
        }
    }
    void say(const AbnormalResponse& e) {
        if (e.step == ExchangeStep::data_frame) {
            engine_.log_info("recv data " + bytes_hex(e.reply));
        } else if (!e.discarded) {
            show("数据异常！");
        }
    }
    void say(const ChannelError& e) { engine_.log_error(engine_.host_.dev_name() + ">>> " + e.cause); }
    void say(const FramesAbandoned& e) { engine_.log_error(engine_.host_.dev_name() + ">>> " + e.cause); }
    void say(const ImageFileMissing& e) { show("异常：找不到" + e.entry_path + "镜像文件！"); }
    void say(const ImageAnnounced& e) {
        show("镜像包：" + std::to_string(e.length) + "字节");
        show("镜像id：" + hex_form(static_cast<std::uint64_t>(e.image_id)));
    }
    void say(const DataStarted& e) {
        frames_ = e.frames;
        if (frames_ > 0) {
            show(">> 开始发送镜像数据包");
        }
    }
    void say(const FrameSent& e) {
        show("第 " + std::to_string(e.index + 1) + " 帧 size：" + std::to_string(e.length));
    }
    void say(const Progress& e) {
        if (!e.after_resend && e.bytes_total > 0) {
            value(static_cast<int>(static_cast<double>(e.bytes_done) / static_cast<double>(e.bytes_total) *
                                   100.0));
        }
    }
    void say(const DataFinished& e) {
        if (frames_ > 0 && !e.channel_failed) {
            show(">> 镜像数据包发送完成，等待单板内部校验");
        }
    }
    void say(const DdrHeaderLength& e) { engine_.log_info("header len " + hex_form(e.length)); }
    void say(const DdrSegmentRequested& e) {
        engine_.log_info("next offset " + hex_form(e.offset) + ", next len " + hex_form(e.length));
    }
    void say(const DdrFileMissing& e) { missing_ddr_path = e.path; }
    void say(const UfsSkipped& e) {
        switch (e.reason) {
            case UfsSkip::switched_off:
                show("未启用传输ufs开卡镜像，跳过");
                break;
            case UfsSkip::no_firmware_list:
                show("未找到ffu list，跳过ufs固件升级");
                break;
            case UfsSkip::no_matching_firmware:
                show("未找到对应固件，跳过ufs固件升级");
                break;
        }
    }
    void say(const UfsIdentity& e) { show("ufs固件信息 " + e.vendor + " " + e.model + " " + e.version); }
    template <typename Other>
    void say(const Other&) {}

    bool stopped() const { return engine_.interruption_.is_set(); }
    void show(const std::string& text) {
        if (!stopped()) {
            engine_.signals_.log_msg(text);
            engine_.log_info(text);
        }
    }
    void value(int percent) {
        if (!stopped()) {
            engine_.signals_.progress_value(percent);
        }
    }
    void color(int look) {
        if (!stopped()) {
            engine_.signals_.progress_color(look);
        }
    }

    BurnEngine& engine_;
    std::size_t frames_ = 0;
};

// The window's image exchange for the parameter-image sequences: each exchange starts from a per-image
// reset; a failed one or one the device refused with a final reason gives nothing, which ends the sequence.
class BurnEngine::Exchange : public ImageExchange {
  public:
    Exchange(BurnEngine& engine, Section& section, std::string entry_name)
        : engine_(engine), section_(section), entry_name_(std::move(entry_name)) {}

    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        std::optional<ImageFrames> frames;
        // The UFS sequence's one file is the firmware, reported under its own name.
        const std::string name = entry_name_ == "ufs_param" ? "ufs_fw" : entry_name_;
        const std::optional<AckWords> words = exchange(name, image_id, [&]() -> ImageFrames* {
            if (!file_exists(path)) {
                section_.words.report(ImageFileMissing{path});
                return nullptr;
            }
            frames = ImageFrames::of_file(std::filesystem::u8path(path), offset, length, frame_size);
            return &*frames;
        });
        if (words) {
            next_part_ = {(*words)[0], (*words)[1], 0, 0};
            return next_part_;
        }
        return std::nullopt;
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        std::optional<ImageFrames> frames;
        const std::optional<AckWords> words = exchange(entry_name_, image_id, [&] {
            frames = ImageFrames::of_content(content);
            return &*frames;
        });
        // Only a file's acknowledgement asks for a next part.
        return words ? std::optional<AckWords>(next_part_) : std::nullopt;
    }
    AckBytes misc_query(std::int64_t code) override {
        const PacketReply reply = engine_.send_cmd(section_, PacketType::MISC, code);
        // A refused query answers nothing: no stale bytes of an earlier command pass for the device's answer.
        return reply.acked() ? reply.raw : AckBytes{};
    }

    // An exchange ended so that the entry may be tried again (resends spent, a file missing).
    bool failed() const { return failed_; }

  private:
    std::optional<AckWords> exchange(const std::string& name, std::int64_t image_id,
                                     const FramesSource& frames) {
        engine_.progress_value(0);
        section_.exchange.clear_resend_rounds();
        AckWords words{};
        const Attempt attempt = engine_.send_img(section_, name, entry_name_, image_id, frames, &words);
        failed_ = attempt == Attempt::failed;
        if (attempt != Attempt::done) {
            return std::nullopt;
        }
        return words;
    }

    BurnEngine& engine_;
    Section& section_;
    std::string entry_name_;
    AckWords next_part_{};
    bool failed_ = false;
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
    } catch (const StopRequested&) {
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
        end_of_run(true);
        return;
    }
    Words words(*this);
    bool all_done = true;
    for (const ConfigSection& section : *sections) {
        int cycle_cnt = cycle_value(without_blanks(attribute(section.attributes, "cycle")));
        const std::string tool = required_attribute(section.attributes, "tool", section.tag);
        if (contains(lower(tool), "uart")) {
            if (is_force_load_name(host_.dev_name())) {
                Section state(*this, words);
                state.cycle_cnt = cycle_cnt;
                force_load_section(section, state);
            }
        } else {
            switch_over();
            all_done = fastboot_section(section, cycle_cnt) && all_done;
        }
    }
    end_of_run(all_done);
}

void BurnEngine::force_load_section(const ConfigSection& section, Section& state) {
    for (const ConfigEntry& entry : section.entries) {
        if (contains(entry.tag, "image")) {
            force_load_image(entry, state);
        } else if (contains(entry.tag, "command")) {
            force_load_command(entry, state);
        }
    }
    show("串口阶段镜像下载完成");
    scanner_.wake_up();
}

void BurnEngine::force_load_image(const ConfigEntry& entry, Section& state) {
    progress_value(0);
    state.exchange.clear_resend_rounds();
    const std::int64_t image_id = parse_hex(attribute(entry.attributes, "id"));
    const std::string name = attribute(entry.attributes, "name");
    const std::string path_attribute = attribute(entry.attributes, "path");
    if (const std::string cycle = attribute(entry.attributes, "cycle"); !cycle.empty()) {
        state.cycle_cnt = cycle_value(trimmed(cycle));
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

    if (attempt_image(name, image_id, path, state) != Attempt::failed) {
        return;
    }
    // Whole-image attempts: the entry's cycle count, cut short when the attempts since the first failure made
    // exactly one round of resends.
    state.exchange.clear_resend_rounds();
    while (state.cycle_cnt != 0) {
        show("分区烧写异常，等待重试！");
        --state.cycle_cnt;
        progress_color(0);
        if (attempt_image(name, image_id, path, state) != Attempt::failed) {
            return;
        }
        if (state.exchange.resend_rounds() == 1) {
            state.cycle_cnt = 0;
            break;
        }
    }
    show(name + " 镜像升级失败");
    state.exchange.abort();
    stop_run();
}

BurnEngine::Attempt BurnEngine::attempt_image(const std::string& name, std::int64_t image_id,
                                              const std::string& path, Section& state) {
    if (name == "ddr_param") {
        return send_ddr_para(name, image_id, path, state);
    }
    if (name == "ufs_param") {
        return send_ufs_para(name, image_id, path, state);
    }
    std::optional<ImageFrames> frames;
    return send_img(state, name, name, image_id, [&]() -> ImageFrames* {
        const std::string joined = resolve_plan_path(abs_path(), path);
        if (!file_exists(joined)) {
            state.words.report(ImageFileMissing{joined});
            return nullptr;
        }
        frames = ImageFrames::of_file(std::filesystem::u8path(joined), 0, 0);
        return &*frames;
    });
}

void BurnEngine::force_load_command(const ConfigEntry& entry, Section& state) {
    const std::string name = required_attribute(entry.attributes, "name", entry.tag);
    show("发送" + name + "命令");
    if (contains(name, "auth")) {
        send_cmd(state, PacketType::DL_AUTH);
    } else if (contains(name, "misc")) {
        misc_command(parse_hex(attribute(entry.attributes, "value")), state);
    } else if (contains(name, "delay")) {
        pause(
            std::chrono::seconds(std::max<std::int64_t>(parse_hex(attribute(entry.attributes, "value")), 0)));
    }
}

void BurnEngine::misc_command(std::int64_t code, Section& state) {
    if (code != 11 && code != 12) {
        send_cmd(state, PacketType::MISC, code);
        return;
    }
    // The die id: four words of MISC 11, then two of MISC 12. A refused query shows no die id line: words
    // of an earlier command would pass for the device's.
    const PacketExchange::DieIdAnswer answer =
        state.exchange.die_id([this](const PacketReply& reply) { check_command_reply(reply); });
    if (!answer.complete) {
        return;
    }
    std::string line = "die id:";
    for (const std::uint32_t word : answer.words) {
        line += " " + hex8_form(word);
    }
    show(line);
}

// ---- one image exchange --------------------------------------------------------------------------------

BurnEngine::Attempt BurnEngine::send_img(Section& state, const std::string& name,
                                         const std::string& partition, std::int64_t image_id,
                                         const FramesSource& frames, AckWords* words) {
    const int part = state.image_part_count[name];
    show("开始下载" + name + "镜像" + std::to_string(part));
    const ImageResult result = state.exchange.send_image(image_id, frames);
    switch (result.kind) {
        case ImageResult::Kind::done:
            show(name + "镜像" + std::to_string(part) + "下载成功\n");
            ++state.image_part_count[name];
            if (words != nullptr) {
                *words = result.words;
            }
            return Attempt::done;
        case ImageResult::Kind::failed:
            return Attempt::failed;
        case ImageResult::Kind::refused:
            if (!partition.empty()) {
                show(">> " + partition + "镜像升级失败");
            }
            if (result.reason != state.exchange.policy().tolerated_reason) {
                stop_run();
            }
            return Attempt::refused;
        case ImageResult::Kind::channel_failed:
            break;
    }
    stop_run();
}

PacketReply BurnEngine::send_cmd(Section& state, PacketType type, std::int64_t data) {
    const PacketReply reply = state.exchange.send_command(
        type == PacketType::MISC ? PacketFactory::generate_packet(type, {0, 0, 0, {}, data})
                                 : PacketFactory::generate_packet(type));
    check_command_reply(reply);
    if (!reply.acked()) {
        return reply;
    }
    const AckWords& words = reply.words;
    if (type == PacketType::DL_AUTH) {
        show(words[0] == 1 ? "dl_auth_flag = true" : "dl_auth_flag = false");
    } else if (type == PacketType::MISC) {
        if (data == 1) {
            show("lpcore error_code: " + hex_form((std::uint64_t{words[0]} << 32) | words[1]));
        } else if (data == 2) {
            show("kozo point:      " + hex_form(words[0]));
            show("kozo error_code: " + hex_form(words[1]));
        } else if (data == 3) {
            show("socid: " + raw_bytes_form(reply.raw));
        } else if (data == 4) {
            show("rand: " + raw_bytes_form(reply.raw));
        }
    }
    return reply;
}

// A refused command ends the run unless its reason is the tolerated one; a failed channel ends it too.
void BurnEngine::check_command_reply(const PacketReply& reply) {
    if (reply.kind == PacketReply::Kind::channel_failed) {
        stop_run();
    }
    if (reply.kind == PacketReply::Kind::refused && reply.reason != window_policy().tolerated_reason) {
        stop_run();
    }
}

// ---- parameter images ----------------------------------------------------------------------------------

BurnEngine::Attempt BurnEngine::send_ddr_para(const std::string& name, std::int64_t image_id,
                                              const std::string& path, Section& state) {
    Exchange exchange(*this, state, name);
    Words& words = static_cast<Words&>(state.words);
    const SequenceContext context{abs_path(), path, image_id, load_ufs_para_};
    const SequenceResult result = download_ddr_para(context, exchange, words);
    if (result == SequenceResult::file_missing) {
        throw FileNotFoundError("DDR parameter file " + words.missing_ddr_path + " not found");
    }
    return exchange.failed() ? Attempt::failed : Attempt::done;
}

BurnEngine::Attempt BurnEngine::send_ufs_para(const std::string& name, std::int64_t image_id,
                                              const std::string& path, Section& state) {
    Exchange exchange(*this, state, name);
    const SequenceContext context{abs_path(), path, image_id, load_ufs_para_};
    try {
        download_ufs_para(context, exchange, state.words);
    } catch (const XmlSyntaxError&) {
        show("解析xml错误");
    } catch (const IoError&) {
        show("解析xml错误");
    }
    return exchange.failed() ? Attempt::failed : Attempt::done;
}

// ---- fastboot stage ------------------------------------------------------------------------------------

void BurnEngine::switch_over() {
    if (is_force_load_name(host_.dev_name())) {
        check_stop();
        signals_.stop_msg();
    }
    while (is_force_load_name(host_.dev_name())) {
        if (host_.stop_flag()) {
            throw StopRequested{};
        }
        pause(switch_poll_);
    }
    show("fastboot阶段开始");
}

bool BurnEngine::fastboot_section(const ConfigSection& section, int& cycle_cnt) {
    for (const ConfigEntry& entry : section.entries) {
        if (contains(entry.tag, "image")) {
            if (!fastboot_image(entry, cycle_cnt)) {
                return false;
            }
        } else if (contains(entry.tag, "command")) {
            fastboot_send_cmd(trimmed(required_attribute(entry.attributes, "name", entry.tag)));
            pause(command_pause_);
        }
    }
    return true;
}

bool BurnEngine::fastboot_image(const ConfigEntry& entry, int& cycle_cnt) {
    progress_value(0);
    const std::string image_name = attribute(entry.attributes, "name");
    const std::string partition = attribute(entry.attributes, "partition");
    std::string path = attribute(entry.attributes, "path");
    if (const std::string cycle = attribute(entry.attributes, "cycle"); !cycle.empty()) {
        cycle_cnt = cycle_value(without_blanks(cycle));
    }
    if (path.empty()) {
        path = partition + ".img";
    }
    return fastboot_download(image_name, partition, std::move(path), cycle_cnt);
}

bool BurnEngine::fastboot_download(const std::string& image_name, const std::string& partition,
                                   std::string path, int& cycle_cnt) {
    show("开始烧写" + image_name + "镜像.");
    path = resolve_plan_path(abs_path(), path);
    if (!file_exists(path)) {
        show(">>异常：找不到" + path + "镜像文件！");
        return false;
    }
    fastboot_cmd_style(partition, 0, path);
    for (;;) {
        const std::string output = std::move(host_.adb_rec_data());
        host_.adb_rec_data().clear();
        if (contains(output, "Finished")) {
            show(image_name + "镜像烧写成功.\n");
            return true;
        }
        if (cycle_cnt == 0) {
            show(">>" + image_name + "镜像烧写失败！");
            progress_color(1);
            return false;
        }
        fastboot_cmd_style(partition, 0, path);
        show(">>" + image_name + "镜像烧写失败，重新烧写！");
        --cycle_cnt;
    }
}

void BurnEngine::fastboot_send_cmd(const std::string& command) {
    fastboot_cmd_style(command, 1, {});
    const std::string output = std::move(host_.adb_rec_data());
    host_.adb_rec_data().clear();
    if (contains(output, "Finished")) {
        show(command + "命令完成.\n");
    }
}

void BurnEngine::fastboot_cmd_style(const std::string& argument, int kind, const std::string& path) {
    const std::string dev_name = host_.dev_name();
    std::vector<std::string> arguments{"-s", dev_name};
    std::string shown;
    if (kind == 0) {
        arguments.insert(arguments.end(), {"flash", argument, path});
        shown = " flash " + argument + " \"" + path + "\"";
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
        throw StopRequested{};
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

void BurnEngine::end_of_run(bool all_done) {
    if (all_done) {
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
        throw StopRequested{};
    }
}

void BurnEngine::pause(std::chrono::milliseconds duration) const {
    if (interruption_.wait_for(duration)) {
        throw StopRequested{};
    }
}

}  // namespace kuv::engine
