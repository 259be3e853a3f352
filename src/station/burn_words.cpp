/*
 * Puts the events of the burn engine and the timing guard into the window's words, bar values and
 * colours, and into run-log records. report_at hands an event to a Speaker made for that one call,
 * and std::visit picks the overload for its type. The overload chooses where its words go: show()
 * writes to the log view and the run log, record() and error() to the run log, and a direct
 * log_msg call to the view alone. What a Speaker leaves for a later event is the frame count, held
 * in BurnWords.
 */
#include "station/burn_words.h"

#include <cstdint>
#include <string>
#include <variant>

#include "core/loggers.h"
#include "core/text_forms.h"

namespace kuv::station {
namespace {

// Two digits per byte, high half first, with no separators: 0x0a 0xff gives "0aff".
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

}  // namespace

// Rounds down, so 999 of 1000 bytes give 99, and 100 comes only once bytes_done reaches the total.
// A total of 0 gives 0 instead of a division by zero. The result is not capped: bytes_done beyond
// the total gives more than 100.
int progress_percent(std::int64_t bytes_done, std::int64_t bytes_total) {
    if (bytes_total <= 0 || bytes_done <= 0) {
        return 0;
    }
    // In integers: a quotient of doubles falls just below a whole percentage (29 of 100 frames gave 28).
    return static_cast<int>(bytes_done * 100 / bytes_total);
}

// Lives for one event and holds only references, so its const operators can still change the
// BurnWords behind `words`, as the one for DataStarted does.
struct BurnWords::Speaker {
    BurnWords& words;
    const CallSite& where;

    // A log view line, also written to the run log.
    void show(const std::string& text) const {
        words.signals_.log_msg(text);
        record(text);
    }
    // A run-log record only.
    void record(const std::string& text) const {
        logger().info(words.host_.dev_name() + ">>> " + text, where);
    }
    void error(const std::string& text) const {
        logger().error(words.host_.dev_name() + ">>> " + text, where);
    }
    void value(int percent) const { words.signals_.progress_value(percent); }
    void look(BarLook look) const { words.signals_.progress_color(look); }

    // ---- the exchange
    void operator()(const engine::ReplyDiscarded& e) const { record("recv异常数据：" + bytes_hex(e.bytes)); }
    void operator()(const engine::PacketRefused& e) const {
        // Only attempt 0 gives its reason in the view, so later attempts do not repeat it.
        if (e.attempt == 0) {
            show((e.step == engine::ExchangeStep::data_frame ? "错误类型：" : ">> 错误类型：") + e.reason);
        }
    }
    void operator()(const engine::PacketResent& e) const {
        show("第" + std::to_string(e.attempt) + "次数据重传！");
    }
    void operator()(const engine::BudgetSpent& e) const {
        // A command step leaves the bar's colour as it is; the other steps turn it to failed.
        if (e.step != engine::ExchangeStep::command) {
            look(BarLook::failed);
        }
    }
    void operator()(const engine::AbnormalResponse& e) const {
        // An abnormal reply to a data frame goes to the run log as hex and stays out of the view.
        // For other steps the view gets a general line, unless the reply was discarded.
        if (e.step == engine::ExchangeStep::data_frame) {
            record("recv data " + bytes_hex(e.reply));
        } else if (!e.discarded) {
            show("数据异常！");
        }
    }
    void operator()(const engine::ChannelError& e) const { error(e.cause); }
    void operator()(const engine::FramesAbandoned& e) const { error(e.cause); }
    void operator()(const engine::ImageFileMissing& e) const {
        show("异常：找不到" + e.entry_path + "镜像文件！");
    }
    void operator()(const engine::ImageAnnounced& e) const {
        show("镜像包：" + std::to_string(e.length) + "字节");
        show("镜像id：" + hex_form(static_cast<std::uint64_t>(e.image_id)));
    }
    void operator()(const engine::DataStarted& e) const {
        // Stored even when it is 0, since DataFinished reads it: a count left from an earlier
        // image would otherwise announce the end of data that was never sent.
        words.frames_ = e.frames;
        if (e.frames > 0) {
            show(">> 开始发送镜像数据包");
        }
    }
    void operator()(const engine::FrameSent& e) const {
        // The index starts at 0, the shown number at 1.
        show("第 " + std::to_string(e.index + 1) + " 帧 size：" + std::to_string(e.length));
    }
    // A total of 0 is kept out as well, because progress_percent would answer 0 and send the bar
    // back to its start.
    void operator()(const engine::Progress& e) const {
        // A frame acknowledged only after a resend leaves the bar where it is.
        if (!e.after_resend && e.bytes_total > 0) {
            value(progress_percent(e.bytes_done, e.bytes_total));
        }
    }
    void operator()(const engine::DataFinished& e) const {
        if (words.frames_ > 0 && !e.channel_failed) {
            show(">> 镜像数据包发送完成，等待单板内部校验");
        }
    }

    // ---- images and commands of the serial stage
    void operator()(const engine::ProgressReset&) const { value(0); }
    void operator()(const engine::ImagePartStarted& e) const {
        show("开始下载" + e.name + "镜像" + std::to_string(e.part));
    }
    void operator()(const engine::ImagePartDone& e) const {
        show(e.name + "镜像" + std::to_string(e.part) + "下载成功\n");
    }
    void operator()(const engine::ImageRefused& e) const {
        if (!e.partition.empty()) {
            show(">> " + e.partition + "镜像升级失败");
        }
    }
    void operator()(const engine::ImageRetried&) const {
        show("分区烧写异常，等待重试！");
        // Takes back the failed colour that BudgetSpent may have set during the attempt before.
        look(BarLook::normal);
    }
    void operator()(const engine::ImageFailed& e) const { show(e.name + " 镜像升级失败"); }
    void operator()(const engine::CommandStarted& e) const { show("发送" + e.name + "命令"); }
    void operator()(const engine::CommandResult& e) const {
        // A result may hold fewer words than the branches below use; a missing one reads as 0, so
        // "auth" without words shows false.
        const auto word = [&e](std::size_t i) { return i < e.words.size() ? e.words[i] : 0U; };
        // The name is tested before misc_code, and a code outside 1 to 4 shows nothing.
        if (e.name == "auth") {
            show(word(0) == 1 ? "dl_auth_flag = true" : "dl_auth_flag = false");
        } else if (e.misc_code == 1) {
            // Word 0 is the upper half: words 1 and 2 give 0x100000002. It is widened first, since
            // shifting a 32-bit value by 32 is undefined.
            show("lpcore error_code: " + hex_form((std::uint64_t{word(0)} << 32) | word(1)));
        } else if (e.misc_code == 2) {
            show("kozo point:      " + hex_form(word(0)));
            show("kozo error_code: " + hex_form(word(1)));
        } else if (e.misc_code == 3) {
            show("socid: " + raw_bytes_form(e.raw));
        } else if (e.misc_code == 4) {
            show("rand: " + raw_bytes_form(e.raw));
        }
    }
    void operator()(const engine::DieId& e) const {
        std::string line = "die id:";
        for (const std::uint32_t word : e.words) {
            line += " " + hex8_form(word);
        }
        show(line);
    }
    void operator()(const engine::SerialStageDone&) const { show("串口阶段镜像下载完成"); }

    // ---- parameter-image sequences
    void operator()(const engine::DdrHeaderLength& e) const { record("header len " + hex_form(e.length)); }
    void operator()(const engine::DdrSegmentRequested& e) const {
        record("next offset " + hex_form(e.offset) + ", next len " + hex_form(e.length));
    }
    void operator()(const engine::UfsSkipped& e) const {
        // There is no default branch: a reason added to UfsSkip shows nothing until it gets a
        // case.
        switch (e.reason) {
            case engine::UfsSkip::switched_off:
                show("未启用传输ufs开卡镜像，跳过");
                break;
            case engine::UfsSkip::no_firmware_list:
                show("未找到ffu list，跳过ufs固件升级");
                break;
            case engine::UfsSkip::no_matching_firmware:
                show("未找到对应固件，跳过ufs固件升级");
                break;
        }
    }
    void operator()(const engine::UfsIdentity& e) const {
        show("ufs固件信息 " + e.vendor + " " + e.model + " " + e.version);
    }
    void operator()(const engine::UfsXmlFailed&) const { show("解析xml错误"); }

    // ---- fastboot stage
    void operator()(const engine::FastbootStarted&) const { show("fastboot阶段开始"); }
    void operator()(const engine::FlashStarted& e) const { show("开始烧写" + e.name + "镜像."); }
    void operator()(const engine::FlashFileMissing& e) const {
        show(">>异常：找不到" + e.path + "镜像文件！");
    }
    void operator()(const engine::FastbootStep& e) const {
        // A flash step with argument "boot" and path "boot.img" ends in flash boot "boot.img";
        // other steps show just their argument.
        show("fastboot命令 " + (e.flash ? " flash " + e.argument + " \"" + e.path + "\"" : " " + e.argument));
    }
    void operator()(const engine::FastbootRan& e) const {
        record(e.arguments);
        record("output: " + e.output);
        record("status: " + std::to_string(e.status));
    }
    void operator()(const engine::FastbootStartFailed& e) const { error(e.cause); }
    // The view gets the line, the run log an error record with the whole command.
    void operator()(const engine::FastbootTimedOut& e) const {
        const std::string line = ">>fastboot工具运行超过" + std::to_string(e.limit_seconds) + "秒，已结束！";
        // Not show(), which would add an info record of the same line beside the error below.
        words.signals_.log_msg(line);
        error(line + " " + e.arguments);
        look(BarLook::failed);
    }
    void operator()(const engine::FlashDone& e) const { show(e.name + "镜像烧写成功.\n"); }
    void operator()(const engine::FlashFailed& e) const {
        // With a retry to come the bar keeps its colour; only a failure without one turns it to
        // failed.
        if (e.retry) {
            show(">>" + e.name + "镜像烧写失败，重新烧写！");
            return;
        }
        show(">>" + e.name + "镜像烧写失败！");
        look(BarLook::failed);
    }
    void operator()(const engine::FastbootCommandDone& e) const { show(e.command + "命令完成.\n"); }

    // ---- the run
    void operator()(const engine::RunCompleted& e) const {
        // Both casts drop the fraction: 125.7 seconds give 2 and 5, shown as "2m5s".
        const auto minutes = static_cast<long long>(e.elapsed_seconds / 60);
        const auto seconds = static_cast<long long>(std::fmod(e.elapsed_seconds, 60.0));
        show(">>> xml命令执行完成，总耗时" + std::to_string(minutes) + "m" + std::to_string(seconds) + "s");
        // A finished board shows a full bar in the success colour, told at a glance from one never started.
        look(BarLook::finished);
        words.signals_.show_start_text();
    }
    // A failure the run did not expect (the run ends with it): the run log has it as an error, the log view
    // names the device.
    void operator()(const engine::UnexpectedFailure& e) const {
        error("异常：" + e.what + "!");
        words.signals_.log_msg(words.host_.dev_name() + "异常：" + e.what + "!");
    }

    // ---- the timing guard
    void operator()(const engine::GuardFileMissing& e) const {
        words.signals_.log_msg("WARNING: cannot find " + e.path);
    }
    void operator()(const engine::GuardStarted& e) const {
        record("timing start " + std::to_string(e.start_time) + ", force download size " +
               std::to_string(e.force_load_bytes) + ", fastboot download size " +
               std::to_string(e.fastboot_bytes) + ", force download time limit " +
               std::to_string(e.force_load_limit) + ", fastboot download time limit " +
               std::to_string(e.fastboot_limit));
    }
    // The guard's run ends with it; its worker tells the panel, which stops the download.
    void operator()(const engine::GuardLimitPassed& e) const {
        words.signals_.log_msg(e.stage == engine::GuardStage::force_load ? "=======强制升级超时======="
                                                                         : "=======fastboot升级超时=======");
    }

    // Takes the event types that have no overload above, since std::visit needs a call that fits
    // every type in the variant. A newly added event therefore compiles and says nothing until it
    // gets its own overload, which is then preferred to this template.
    template <typename Other>
    void operator()(const Other&) const {}
};

void BurnWords::report(const engine::Event& event) {
    report_at(event, CallSite{});
}

void BurnWords::report_at(const engine::Event& event, const CallSite& where) {
    // The Speaker refers to `where` without copying it; the CallSite made in report() lives until
    // this call returns, which is long enough.
    std::visit(Speaker{*this, where}, event);
}

}  // namespace kuv::station
