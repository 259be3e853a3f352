/*
 * Turns the engine's events into console lines and log records. report() takes a mutex and visits
 * the event with a short-lived Speaker, whose overloads hold the wording for each event type; an
 * event that concerns only the window or the result records falls into an empty overload. What
 * must last from one event to the next, the progress line, is kept in the reporter and reached by
 * reference. Console and log are separate outputs, and several events go to only one of them or
 * carry more detail in the log.
 */
#include "cli/console_reporter.h"

#include <type_traits>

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

// Joins the words with single blanks; an empty list gives an empty text.
std::string words_form(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (const std::uint32_t word : words) {
        text += (text.empty() ? "" : " ") + hex_form(word);
    }
    return text;
}

// Folds over the type list; an empty list gives false.
template <typename E, typename... Window>
constexpr bool is_one_of = (std::is_same_v<E, Window> || ...);

// Lists the events the console stays silent on. std::visit needs a call for every alternative, so
// an event that has neither an entry here nor an overload in Speaker does not compile, and a new
// event forces a choice.
template <typename E>
constexpr bool is_window_event =
    is_one_of<E, engine::PacketResent, engine::ReplyDiscarded, engine::ImageAnnounced, engine::FrameSent,
              engine::FramesAbandoned, engine::ProgressReset, engine::ImagePartStarted, engine::ImagePartDone,
              engine::ImageRefused, engine::ImageRetried, engine::ImageFailed, engine::UfsXmlFailed,
              engine::SerialStageDone, engine::FlashStarted, engine::FlashFileMissing, engine::FastbootStep,
              engine::FastbootRan, engine::FastbootStartFailed, engine::FlashDone, engine::FlashFailed,
              engine::FastbootCommandDone, engine::RunCompleted, engine::GuardFileMissing,
              engine::GuardStarted, engine::GuardLimitPassed>;

}  // namespace

// Holds references only and must not outlive the report() call that builds it. It is an aggregate,
// so the order of its three data members has to match the braces there.
struct ConsoleReporter::Speaker {
    const ConsoleOutput& out;
    spdlog::logger& log;
    std::unique_ptr<ProgressLine>& progress;

    void print(std::string_view line) const { out.print(line); }
    // A record in the log as `function`'s (a string literal).
    void log_as(spdlog::level::level_enum level, std::string_view text, const char* function) const {
        // The text is an argument to "{}", not the format itself, so braces in a path or in tool
        // output are printed as they are. source_loc keeps just the pointer to the function name,
        // which is why a literal is required. File and line are those of this statement for every
        // record.
        log.log(spdlog::source_loc{__FILE__, __LINE__, function}, level, "{}", text);
    }
    // A line that is also logged at `level` as `function`'s record.
    void say_as(spdlog::level::level_enum level, std::string_view text, const char* function) const {
        print(text);
        log_as(level, text, function);
    }
    void print_separator() const { print(CliUtils::seperator); }

    // ---- serial phase
    void operator()(const engine::DeviceConfigured& e) {
        say_as(info, "device config: " + engine::describe_device_config(e.config), "SerialDownloader");
    }
    // The console gets the plain message; the cause goes to the log only.
    void operator()(const engine::ChannelOpenFailed& e) {
        print("error: cannot open serial port");
        log_as(err, std::string("cannot open serial port"), "open_channel");
        log_as(err, "cause: " + e.cause, "open_channel");
    }
    void operator()(const engine::EntryDone&) { print_separator(); }
    void operator()(const engine::ImageStarted& e) {
        print("current image: " + e.name);
        print("image id: " + e.id_text);
        log_as(info, "image " + e.name + " id " + e.id_text, "run_image");
    }
    void operator()(const engine::ImageFileOpened& e) {
        say_as(info, "file path: " + e.path, "prepare_file");
    }
    void operator()(const engine::FramesPrepared& e) {
        // Any source other than a whole file or a file segment is labelled as content. The size is
        // printed but not logged.
        const char* label = e.source == engine::FrameSource::whole_file     ? "file size: "
                            : e.source == engine::FrameSource::file_segment ? "segment size: "
                                                                            : "content size: ";
        print(label + std::to_string(e.size));
    }
    void operator()(const engine::ImageFileMissing& e) {
        print("warning: file " + e.entry_path + " not found");
        log_as(warn, "file " + e.entry_path + " not found", "run_image");
    }
    void operator()(const engine::ExchangeStarted&) { print("download start"); }
    // The number of retries left is shown only while another attempt follows; a final refusal ends
    // with the reason.
    void operator()(const engine::PacketRefused& e) {
        print("get nak response. reason: " + e.reason);
        log_as(err, "nak: " + e.reason, "send_packet");
        if (!e.final) {
            print("retry remaining: " + std::to_string(e.retries_left));
            log_as(info, "retry remaining " + std::to_string(e.retries_left), "send_packet");
        }
    }
    void operator()(const engine::BudgetSpent&) {
        say_as(info, std::string("send packet fail, no retry left!"), "send_packet");
    }
    // Events only the window has words for.
    template <typename E, std::enable_if_t<is_window_event<E>, int> = 0>
    void operator()(const E&) {}
    void operator()(const engine::AbnormalResponse&) {
        print("error: received abnormal data");
        log_as(err, std::string("received abnormal data"), "send_packet");
    }
    void operator()(const engine::ChannelError& e) {
        const std::string what = e.timed_out ? "serial operation timeout" : "serial operation fail";
        print("error: " + what);
        log_as(err, what, "send_packet");
        // Logged at debug level, so the cause is seen only if the logger lets that level through,
        // whereas the line above is an error record.
        log_as(debug, "cause: " + e.cause, "send_packet");
    }
    void operator()(const engine::ExchangeStepFailed& e) {
        // A failed data frame is printed with its number but not logged here, and a failed command
        // step gets no words at all.
        switch (e.step) {
            case engine::ExchangeStep::conn_start:
                say_as(info, std::string("send conn start fail"), "send_image_packet");
                break;
            case engine::ExchangeStep::dl_info:
                say_as(info, std::string("send dl info fail"), "send_image_packet");
                break;
            case engine::ExchangeStep::data_frame:
                print("error sending frame " + std::to_string(e.frame));
                break;
            case engine::ExchangeStep::conn_end:
                say_as(info, std::string("send conn end fail"), "send_image_packet");
                break;
            case engine::ExchangeStep::command:
                break;
        }
    }
    void operator()(const engine::DataStarted& e) {
        print("total data frames: " + std::to_string(e.frames));
        // Without this setting `progress` stays null, and the Progress events that follow leave
        // only their log records.
        if (out.progress_line) {
            progress =
                std::make_unique<ProgressLine>(static_cast<long long>(e.frames), "packet", "downloading");
        }
    }
    void operator()(const engine::Progress& e) {
        // `done` counts sent packets from 1 and the log numbers them from 0, so the first event
        // logs "sent pkt 0".
        log_as(debug, "sent pkt " + std::to_string(e.done - 1), "download_image");
        if (progress) {
            progress->advance();
        }
    }
    void operator()(const engine::DataFinished& e) {
        // Removed before anything else is printed, and also when the transfer broke off, so that
        // no progress line outlives its image. A transfer that broke off gets no closing words
        // here.
        progress.reset();
        if (e.all_sent) {
            print("download complete, waiting for verify...");
            log_as(info, std::string("download complete"), "download_image");
        }
    }
    // Facts for the result records; the console has no words for them.
    void operator()(const engine::FramesHashed&) {}
    void operator()(const engine::FlashHashed&) {}
    void operator()(const engine::ConfigurationRead&) {}
    void operator()(const engine::ImageDone& e) { say_as(info, e.name + " download success", "run_image"); }
    void operator()(const engine::CommandStarted& e) {
        print("command name: " + e.name);
        log_as(info, "command name " + e.name, "run_command");
    }
    void operator()(const engine::CommandValue& e) {
        say_as(info, "command val: " + hex_form(static_cast<std::uint64_t>(e.value)), "run_command");
    }
    // Picks the wording by command and code. misc_code counts only for the command "misc"; any
    // other command, and a misc code outside 1 to 4, prints the plain return words.
    void operator()(const engine::CommandResult& e) {
        // Reads a missing word as 0, so a reply shorter than expected does not index past the end.
        const auto word = [&e](std::size_t i) { return i < e.words.size() ? e.words[i] : 0U; };
        const bool misc = e.name == "misc";
        if (misc && e.misc_code == 1) {
            // The first word is the upper half: words 1 and 2 form 0x100000002. The widening comes
            // before the shift, because shifting a 32-bit value by 32 bits is undefined.
            say_as(info, "lpcore err code: " + hex_form((std::uint64_t{word(0)} << 32) | word(1)),
                   "report_command_result");
        } else if (misc && e.misc_code == 2) {
            const std::string point = hex_form(word(0));
            const std::string code = hex_form(word(1));
            // Two lines on the console, but one record in the log.
            print("kozo point: " + point);
            print("kozo err code " + code);
            log_as(info, "kozo point: " + point + ", kozo err code; " + code, "report_command_result");
        } else if (misc && e.misc_code == 3) {
            // This and the random number are shown from the raw reply bytes, not from the 32-bit
            // words.
            say_as(info, "soc id: " + raw_bytes_form(e.raw), "report_command_result");
        } else if (misc && e.misc_code == 4) {
            say_as(info, "random num: " + raw_bytes_form(e.raw), "report_command_result");
        } else {
            print("command ret value: " + words_form(e.words));
            log_as(info, "cmd ret " + words_form(e.words), "report_command_result");
        }
    }
    // Each word brings its own leading blank, so the line has no trailing one, and a reply without
    // words leaves just the label.
    void operator()(const engine::DieId& e) {
        std::string line = "die_id:";
        for (const std::uint32_t word : e.words) {
            line += " " + hex8_form(word);
        }
        say_as(info, line, "misc_get_die_id");
    }
    void operator()(const engine::DelayStarted& e) {
        say_as(info, "delay " + std::to_string(e.seconds) + " s", "run_command");
    }
    void operator()(const engine::UnknownCommand& e) {
        print("warning: unrecognized command " + e.name + ", skip");
        log_as(warn, "unrecognized command " + e.name + ", skip", "run_command");
    }

    // ---- parameter-image sequences
    void operator()(const engine::DdrStarted&) {
        say_as(info, std::string("begin ddr para load"), "download_ddr_para");
    }
    // Logged as a warning, not an error, since the missing file only means that this load is
    // skipped.
    void operator()(const engine::DdrFileMissing& e) {
        print("file " + e.path + " not found, skip");
        log_as(warn, "file " + e.path + " not found, skip", "download_ddr_para");
    }
    void operator()(const engine::DdrHeaderLength& e) {
        print(" header len: " + hex_form(e.length));
        log_as(info, "header len " + hex_form(e.length), "download_ddr_para");
    }
    void operator()(const engine::DdrSegmentRequested&) {}
    void operator()(const engine::DdrFinished&) {
        say_as(info, std::string("ddr para load success"), "download_ddr_para");
    }
    // The last text is also what a reason other than the two tested would get.
    void operator()(const engine::UfsSkipped& e) {
        const char* line = e.reason == engine::UfsSkip::switched_off ? "load-ufs-para flag not set, skip"
                           : e.reason == engine::UfsSkip::no_firmware_list
                               ? "ffu list not exist, skip"
                               : "current model not found in ffu list, skip";
        say_as(info, std::string(line), "download_ufs_para");
    }
    void operator()(const engine::UfsIdentity& e) {
        say_as(info, "ufs info: " + e.vendor + " " + e.model + " " + e.version, "download_ufs_para");
    }

    // ---- fastboot phase
    void operator()(const engine::FastbootStarted&) {
        say_as(info, std::string("fastboot download start"), "start");
    }
    void operator()(const engine::FastbootCommand& e) { say_as(info, e.command_line, "start"); }
    void operator()(const engine::FastbootFailed& e) {
        print("error executing command, ret code " + std::to_string(e.exit_code));
        log_as(err, "error executing cmd, ret " + std::to_string(e.exit_code), "start");
    }
    // One event may carry many lines, and each becomes a line and a record of its own. For
    // "OKAY\r\nDone\n" the first newline is at 5, giving "OKAY" without its carriage return; the
    // next search starts at 6 and gives "Done", and 11 equals the size and ends the loop. Blank
    // lines in between are kept, a final newline adds none, and a last line without a newline is
    // still shown.
    void operator()(const engine::FastbootOutput& e) {
        std::size_t begin = 0;
        while (begin < e.text.size()) {
            std::size_t end = e.text.find('\n', begin);
            end = end == std::string::npos ? e.text.size() : end;
            std::string line = e.text.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            say_as(info, line, "start");
            begin = end + 1;
        }
    }
    void operator()(const engine::FastbootFinished&) {
        say_as(info, std::string("fastboot download complete"), "start");
    }
    void operator()(const engine::FastbootStopping&) { print("waiting for subprocess terminate"); }
    // Kept apart from FastbootFailed because a tool that was ended for running too long is
    // described by its limit and arguments, not by an exit code.
    void operator()(const engine::FastbootTimedOut& e) {
        const std::string line = "fastboot tool ran longer than " + std::to_string(e.limit_seconds) +
                                 " s and was ended: " + e.arguments;
        print("error: " + line);
        log_as(err, line, "start");
    }

    // ---- session
    void operator()(const engine::ConfigurationNote& e) {
        print(e.line);
        log_as(info, e.line, "read_configuration");
    }
    // A fault other than the two tested is reported as a parsing error.
    void operator()(const engine::ConfigurationFailed& e) {
        const char* what = e.fault == engine::ConfigurationFault::missing_attribute
                               ? "found invalid command in xml"
                           : e.fault == engine::ConfigurationFault::file_not_found ? "cannot find config file"
                                                                                   : "error parsing xml";
        print(std::string("error: ") + what);
        log_as(err, std::string(what), "run");
    }
    void operator()(const engine::UnexpectedFailure& e) {
        print("exceptions occurred in execution:");
        print(e.what);
        log_as(err, std::string("exceptions occurred in execution"), "report_unexpected");
        // The detail is meant for the log alone, and an empty one leaves no record.
        if (!e.detail.empty()) {
            log_as(err, e.detail, "report_unexpected");
        }
    }
    void operator()(const engine::TreatedAsFastboot& e) {
        say_as(warn, e.port + " is not a force load device. treat it as a fastboot device.", "run");
    }
    // Goes to the log only, while the time limit and the skip messages below appear in both
    // places.
    void operator()(const engine::DownloadStarted&) { log_as(info, std::string("download start"), "run"); }
    void operator()(const engine::TimeLimitSet& e) {
        say_as(info, "timeout set to " + std::to_string(e.seconds) + "s", "run");
    }
    void operator()(const engine::SerialPhaseSkipped&) {
        say_as(warn, std::string("serial download skipped"), "run");
    }
    void operator()(const engine::SwitchSkipped&) {
        say_as(warn, std::string("auto device switch skipped"), "run");
    }
    // Printed only; this event leaves no record in the log.
    void operator()(const engine::FastbootDeviceFound& e) { print("found fastboot dev " + e.serial); }
    void operator()(const engine::SerialPhaseStarted&) {
        log_as(info, std::string("serial download start"), "serial_download");
    }
    // Two texts for one failure: `printed` is for the console, `context` for the log. The last
    // line announces the port check whose answer comes as a PortPresence event.
    void operator()(const engine::SerialPhaseFailed& e) {
        print("error: serial operation fail!!!");
        print(e.printed);
        log_as(err, "serial phase failed: " + e.context, "serial_download");
        print("check if com still online...");
    }
    void operator()(const engine::PortPresence& e) {
        say_as(info, e.port + (e.online ? " still online" : " offline"), "serial_download");
    }
    void operator()(const engine::RangeFailure& e) {
        print("error: invalid int to byte conversion");
        print(e.what);
        log_as(err, std::string("invalid int to byte conversion"), "serial_download");
        log_as(err, e.what, "serial_download");
    }
    // A missing file found while estimating the time is only a console warning and leaves no log
    // record.
    void operator()(const engine::EstimateFileMissing& e) {
        print("warning: " + e.entry_path + " not found");
    }
    // Logged as critical, like the abort records, so the reason and the abort itself stand at the
    // same level.
    void operator()(const engine::TimeLimitReached&) {
        print("operation fail: timeout");
        log_as(critical, std::string("abort: timeout"), "bark");
    }
    // The phase name may be empty if the session ended before a phase began; the line is printed
    // all the same.
    void operator()(const engine::SessionAborting& e) {
        print("download fail: abort");
        log_as(critical, std::string("download fail: abort"), "abort");
        print("current phase: " + e.phase);
        log_as(critical, "current phase: " + e.phase, "abort");
    }
    void operator()(const engine::PhaseState& e) { say_as(info, "current state: " + e.state, "abort"); }
    void operator()(const engine::PhaseStopFailed&) { print("error: serial operation fail"); }
    // Minutes are not carried into hours: 3671 seconds give "61m 11s". A failed session gets no
    // time.
    void operator()(const engine::SessionFinished& e) {
        if (e.succeeded) {
            const std::string line =
                "download complete, time used: " + std::to_string(e.elapsed_seconds / 60) + "m " +
                std::to_string(e.elapsed_seconds % 60) + "s";
            log_as(info, line, "run");
            print(line);
        } else {
            log_as(err, std::string("download fail"), "run");
            print("download fail");
        }
    }
};

void ConsoleOutput::standard_print(std::string_view line) {
    print_line(line);
}

ConsoleReporter::ConsoleReporter(ConsoleOutput output) : output_(std::move(output)) {}
ConsoleReporter::~ConsoleReporter() = default;

// The mutex keeps the lines of events from different threads apart and guards progress_. It is not
// recursive, so an output that is called from here must not report an event itself.
void ConsoleReporter::report(const engine::Event& event) {
    const std::lock_guard<std::mutex> guard(mutex_);
    // The logger set in the output takes precedence; without one the records go to the common
    // console log.
    std::visit(Speaker{output_, output_.log ? *output_.log : console_log(), progress_}, event);
}

}  // namespace kuv::cli
