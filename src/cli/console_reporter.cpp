#include "cli/console_reporter.h"

#include "cli/cli_utils.h"
#include "core/console_log.h"
#include "core/text_forms.h"
#include "engine/serial_downloader.h"

namespace kuv::cli {
namespace {

using spdlog::level::critical;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// A line on standard output that is also logged at `level` as `function`'s record.
#define KUV_SAY_AS(level, text, function)        \
    do {                                         \
        const std::string kuv_said_ = text;      \
        print_line(kuv_said_);                   \
        KUV_CLOG_AS(level, kuv_said_, function); \
    } while (false)

std::string words_form(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (const std::uint32_t word : words) {
        text += (text.empty() ? "" : " ") + hex_form(word);
    }
    return text;
}

void print_separator() {
    print_line(CliUtils::seperator);
}

}  // namespace

struct ConsoleReporter::Speaker {
    std::unique_ptr<ProgressLine>& progress;

    // ---- serial phase
    void operator()(const engine::DeviceConfigured& e) {
        KUV_SAY_AS(info, "device config: " + engine::describe_device_config(e.config), "SerialDownloader");
    }
    void operator()(const engine::ChannelOpenFailed& e) {
        print_line("error: cannot open serial port");
        KUV_CLOG_AS(err, std::string("cannot open serial port"), "open_channel");
        KUV_CLOG_AS(err, "cause: " + e.cause, "open_channel");
    }
    void operator()(const engine::EntryDone&) { print_separator(); }
    void operator()(const engine::ImageStarted& e) {
        print_line("current image: " + e.name);
        print_line("image id: " + e.id_text);
        KUV_CLOG_AS(info, "image " + e.name + " id " + e.id_text, "run_image");
    }
    void operator()(const engine::ImageFileOpened& e) {
        KUV_SAY_AS(info, "file path: " + e.path, "prepare_file");
    }
    void operator()(const engine::FramesPrepared& e) {
        const char* label = e.source == engine::FrameSource::whole_file     ? "file size: "
                            : e.source == engine::FrameSource::file_segment ? "segment size: "
                                                                            : "content size: ";
        print_line(label + std::to_string(e.size));
    }
    void operator()(const engine::ImageFileMissing& e) {
        print_line("warning: file " + e.entry_path + " not found");
        KUV_CLOG_AS(warn, "file " + e.entry_path + " not found", "run_image");
    }
    void operator()(const engine::ExchangeStarted&) { print_line("download start"); }
    void operator()(const engine::PacketRefused& e) {
        print_line("get nak response. reason: " + e.reason);
        KUV_CLOG_AS(err, "nak: " + e.reason, "send_packet");
        if (!e.final) {
            print_line("retry remaining: " + std::to_string(e.retries_left));
            KUV_CLOG_AS(info, "retry remaining " + std::to_string(e.retries_left), "send_packet");
        }
    }
    void operator()(const engine::BudgetSpent&) {
        KUV_SAY_AS(info, std::string("send packet fail, no retry left!"), "send_packet");
    }
    void operator()(const engine::AbnormalResponse&) {
        print_line("error: received abnormal data");
        KUV_CLOG_AS(err, std::string("received abnormal data"), "send_packet");
    }
    void operator()(const engine::ChannelError& e) {
        const std::string what = e.timed_out ? "serial operation timeout" : "serial operation fail";
        print_line("error: " + what);
        KUV_CLOG_AS(err, what, "send_packet");
        KUV_CLOG_AS(debug, "cause: " + e.cause, "send_packet");
    }
    void operator()(const engine::ExchangeStepFailed& e) {
        switch (e.step) {
            case engine::ExchangeStep::conn_start:
                KUV_SAY_AS(info, std::string("send conn start fail"), "send_image_packet");
                break;
            case engine::ExchangeStep::dl_info:
                KUV_SAY_AS(info, std::string("send dl info fail"), "send_image_packet");
                break;
            case engine::ExchangeStep::data_frame:
                print_line("error sending frame " + std::to_string(e.frame));
                break;
            case engine::ExchangeStep::conn_end:
                KUV_SAY_AS(info, std::string("send conn end fail"), "send_image_packet");
                break;
        }
    }
    void operator()(const engine::DataStarted& e) {
        print_line("total data frames: " + std::to_string(e.frames));
        progress = std::make_unique<ProgressLine>(static_cast<long long>(e.frames), "packet", "downloading");
    }
    void operator()(const engine::Progress& e) {
        KUV_CLOG_AS(debug, "sent pkt " + std::to_string(e.done - 1), "download_image");
        if (progress) {
            progress->advance();
        }
    }
    void operator()(const engine::DataFinished& e) {
        progress.reset();
        if (e.all_sent) {
            print_line("download complete, waiting for verify...");
            KUV_CLOG_AS(info, std::string("download complete"), "download_image");
        }
    }
    void operator()(const engine::ImageDone& e) {
        KUV_SAY_AS(info, e.name + " download success", "run_image");
    }
    void operator()(const engine::CommandStarted& e) {
        print_line("command name: " + e.name);
        KUV_CLOG_AS(info, "command name " + e.name, "run_command");
    }
    void operator()(const engine::CommandValue& e) {
        KUV_SAY_AS(info, "command val: " + hex_form(static_cast<std::uint64_t>(e.value)), "run_command");
    }
    void operator()(const engine::CommandResult& e) {
        const auto word = [&e](std::size_t i) { return i < e.words.size() ? e.words[i] : 0U; };
        const bool misc = e.name == "misc";
        if (misc && e.misc_code == 1) {
            KUV_SAY_AS(info, "lpcore err code: " + hex_form((std::uint64_t{word(0)} << 32) | word(1)),
                       "report_command_result");
        } else if (misc && e.misc_code == 2) {
            const std::string point = hex_form(word(0));
            const std::string code = hex_form(word(1));
            print_line("kozo point: " + point);
            print_line("kozo err code " + code);
            KUV_CLOG_AS(info, "kozo point: " + point + ", kozo err code; " + code, "report_command_result");
        } else if (misc && e.misc_code == 3) {
            KUV_SAY_AS(info, "soc id: " + raw_bytes_form(e.raw), "report_command_result");
        } else if (misc && e.misc_code == 4) {
            KUV_SAY_AS(info, "random num: " + raw_bytes_form(e.raw), "report_command_result");
        } else {
            print_line("command ret value: " + words_form(e.words));
            KUV_CLOG_AS(info, "cmd ret " + words_form(e.words), "report_command_result");
        }
    }
    void operator()(const engine::DieId& e) {
        std::string line = "die_id:";
        for (const std::uint32_t word : e.words) {
            line += " " + hex8_form(word);
        }
        KUV_SAY_AS(info, line, "misc_get_die_id");
    }
    void operator()(const engine::DelayStarted& e) {
        KUV_SAY_AS(info, "delay " + std::to_string(e.seconds) + " s", "run_command");
    }
    void operator()(const engine::UnknownCommand& e) {
        print_line("warning: unrecognized command " + e.name + ", skip");
        KUV_CLOG_AS(warn, "unrecognized command " + e.name + ", skip", "run_command");
    }

    // ---- parameter-image sequences
    void operator()(const engine::DdrStarted&) {
        KUV_SAY_AS(info, std::string("begin ddr para load"), "download_ddr_para");
    }
    void operator()(const engine::DdrFileMissing& e) {
        print_line("file " + e.path + " not found, skip");
        KUV_CLOG_AS(warn, "file " + e.path + " not found, skip", "download_ddr_para");
    }
    void operator()(const engine::DdrHeaderLength& e) {
        print_line(" header len: " + hex_form(e.length));
        KUV_CLOG_AS(info, "header len " + hex_form(e.length), "download_ddr_para");
    }
    void operator()(const engine::DdrSegmentRequested&) {}
    void operator()(const engine::DdrFinished&) {
        KUV_SAY_AS(info, std::string("ddr para load success"), "download_ddr_para");
    }
    void operator()(const engine::UfsSkipped& e) {
        const char* line = e.reason == engine::UfsSkip::switched_off ? "load-ufs-para flag not set, skip"
                           : e.reason == engine::UfsSkip::no_firmware_list
                               ? "ffu list not exist, skip"
                               : "current model not found in ffu list, skip";
        KUV_SAY_AS(info, std::string(line), "download_ufs_para");
    }
    void operator()(const engine::UfsIdentity& e) {
        KUV_SAY_AS(info, "ufs info: " + e.vendor + " " + e.model + " " + e.version, "download_ufs_para");
    }

    // ---- fastboot phase
    void operator()(const engine::FastbootStarted&) {
        KUV_SAY_AS(info, std::string("fastboot download start"), "start");
    }
    void operator()(const engine::FastbootCommand& e) { KUV_SAY_AS(info, e.command_line, "start"); }
    void operator()(const engine::FastbootFailed& e) {
        print_line("error executing command, ret code " + std::to_string(e.exit_code));
        KUV_CLOG_AS(err, "error executing cmd, ret " + std::to_string(e.exit_code), "start");
    }
    void operator()(const engine::FastbootFinished&) {
        KUV_SAY_AS(info, std::string("fastboot download complete"), "start");
    }
    void operator()(const engine::FastbootStopping&) { print_line("waiting for subprocess terminate"); }

    // ---- session
    void operator()(const engine::ConfigurationNote& e) {
        print_line(e.line);
        KUV_CLOG_AS(info, e.line, "read_configuration");
    }
    void operator()(const engine::ConfigurationFailed& e) {
        const char* what = e.fault == engine::ConfigurationFault::missing_attribute
                               ? "found invalid command in xml"
                           : e.fault == engine::ConfigurationFault::file_not_found ? "cannot find config file"
                                                                                   : "error parsing xml";
        print_line(std::string("error: ") + what);
        KUV_CLOG_AS(err, std::string(what), "run");
    }
    void operator()(const engine::UnexpectedFailure& e) {
        print_line("exceptions occurred in execution:");
        print_line(e.what);
        KUV_CLOG_AS(err, std::string("exceptions occurred in execution"), "report_unexpected");
        if (!e.detail.empty()) {
            KUV_CLOG_AS(err, e.detail, "report_unexpected");
        }
    }
    void operator()(const engine::TreatedAsFastboot& e) {
        KUV_SAY_AS(warn, e.port + " is not a force load device. treat it as a fastboot device.", "run");
    }
    void operator()(const engine::DownloadStarted&) {
        KUV_CLOG_AS(info, std::string("download start"), "run");
    }
    void operator()(const engine::TimeLimitSet& e) {
        KUV_SAY_AS(info, "timeout set to " + std::to_string(e.seconds) + "s", "run");
    }
    void operator()(const engine::SerialPhaseSkipped&) {
        KUV_SAY_AS(warn, std::string("serial download skipped"), "run");
    }
    void operator()(const engine::SwitchSkipped&) {
        KUV_SAY_AS(warn, std::string("auto device switch skipped"), "run");
    }
    void operator()(const engine::FastbootDeviceFound& e) { print_line("found fastboot dev " + e.serial); }
    void operator()(const engine::SerialPhaseStarted&) {
        KUV_CLOG_AS(info, std::string("serial download start"), "serial_download");
    }
    void operator()(const engine::SerialPhaseFailed& e) {
        print_line("error: serial operation fail!!!");
        print_line(e.printed);
        KUV_CLOG_AS(err, "serial phase failed: " + e.context, "serial_download");
        print_line("check if com still online...");
    }
    void operator()(const engine::PortPresence& e) {
        KUV_SAY_AS(info, e.port + (e.online ? " still online" : " offline"), "serial_download");
    }
    void operator()(const engine::RangeFailure& e) {
        print_line("error: invalid int to byte conversion");
        print_line(e.what);
        KUV_CLOG_AS(err, std::string("invalid int to byte conversion"), "serial_download");
        KUV_CLOG_AS(err, e.what, "serial_download");
    }
    void operator()(const engine::EstimateFileMissing& e) {
        print_line("warning: " + e.entry_path + " not found");
    }
    void operator()(const engine::TimeLimitReached&) {
        print_line("operation fail: timeout");
        KUV_CLOG_AS(critical, std::string("abort: timeout"), "bark");
    }
    void operator()(const engine::SessionAborting& e) {
        print_line("download fail: abort");
        KUV_CLOG_AS(critical, std::string("download fail: abort"), "abort");
        print_line("current phase: " + e.phase);
        KUV_CLOG_AS(critical, "current phase: " + e.phase, "abort");
    }
    void operator()(const engine::PhaseState& e) { KUV_SAY_AS(info, "current state: " + e.state, "abort"); }
    void operator()(const engine::PhaseStopFailed&) { print_line("error: serial operation fail"); }
    void operator()(const engine::SessionFinished& e) {
        if (e.succeeded) {
            const std::string line =
                "download complete, time used: " + std::to_string(e.elapsed_seconds / 60) + "m " +
                std::to_string(e.elapsed_seconds % 60) + "s";
            KUV_CLOG_AS(info, line, "run");
            print_line(line);
        } else {
            KUV_CLOG_AS(err, std::string("download fail"), "run");
            print_line("download fail");
        }
    }
};

ConsoleReporter::ConsoleReporter() = default;
ConsoleReporter::~ConsoleReporter() = default;

void ConsoleReporter::report(const engine::Event& event) {
    const std::lock_guard<std::mutex> guard(mutex_);
    std::visit(Speaker{progress_}, event);
}

}  // namespace kuv::cli
