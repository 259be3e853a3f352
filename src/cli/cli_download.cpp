/*
 * Runs one console download on a session thread of its own. run() reads the plan into the members,
 * then goes through the serial phase, the device switch and the fastboot phase in that order, with
 * flags set by earlier steps deciding which later ones happen. The exit status lives in ret_,
 * written under lock_ by set_ret() and abort(), and quit_event_ tells the outside when it can be
 * read. abort() may come from the session thread or from another one: the flag it sets freezes the
 * status and is what the session's waits poll. Before a phase starts, its estimated time becomes
 * the watchdog's limit.
 */
#include "cli/cli_download.h"

#include <filesystem>
#include <thread>

#include "cli/fastboot_downloader.h"
#include "core/console_log.h"
#include "core/text_forms.h"
#include "device/kuv_cross_platform.h"

namespace kuv::cli {
namespace {

constexpr std::chrono::milliseconds kComExistenceDelay{500};
constexpr std::chrono::milliseconds kScannerIdentifyPoll{100};
// QThread::wait() takes its limit in milliseconds; a session that outlasts it is released by the
// destructor instead of destroyed.
constexpr unsigned long kThreadEndWait = 2000;  // ms
// The longest pause a delay command may ask for. A longer one is a mistyped value, not a plan: it would hold
// the board for years and push the time limit past anything a clock can count.
constexpr std::int64_t kLongestDelay = 24 * 60 * 60;

}  // namespace

// Both the mutex and the condition variable are locals that no other thread can reach, so no
// notify ever arrives. The loop is needed because a condition variable may also wake spuriously.
[[noreturn]] void park_forever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        never.wait(lock);
    }
}

// work_dir_ is computed from the member xml_path_, as the parameter has been moved from by then.
// This relies on xml_path_ being declared before work_dir_ in the class.
CliDownload::CliDownload(std::string port, std::string xml_path, std::shared_ptr<Watchdog> wdt)
    : xml_path_(std::move(xml_path)), work_dir_(config_folder(xml_path_)), wdt_(std::move(wdt)) {
    serial_config_.port = platform_process_port_name(port);
    // Stays 0 until read_configuration() fills in the plan's baud rate.
    serial_config_.baud = 0;
    serial_config_.timeout = CliUtils::serial_read_timeout;
    serial_config_.write_timeout = CliUtils::serial_write_timeout;
}

CliDownload::~CliDownload() {
    // thread_ is empty if start() was never called. After a successful wait the thread has ended
    // and the member's own destructor can delete the QThread.
    if (thread_ && !thread_->wait(kThreadEndWait)) {
        // Destroying a running QThread aborts the process; a session thread that is still running (parked
        // after its own abort) is left to end with the process.
        static_cast<void>(thread_.release());
    }
}

void CliDownload::start() {
    // QThread::create() only wraps the callable and leaves the object to the caller, hence the
    // owning pointer; run() begins with the start() call below.
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName(QStringLiteral("session"));
    thread_->start();
}

int CliDownload::ret() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return ret_;
}

// Has no effect once an abort has happened. If abort() stored 4 for a timeout, a fastboot failure
// that follows from stopping the tool cannot turn it into 6.
void CliDownload::set_ret(RetCode code) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!aborted_) {
        ret_ = to_exit_status(code);
    }
}

bool CliDownload::aborted() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return aborted_;
}

// Call this before the downloader starts, or an abort could not stop it. Name and object change
// under one lock, so abort() finds the downloader that belongs to the phase it reports.
void CliDownload::register_downloader(const std::string& phase, std::shared_ptr<Downloader> downloader) {
    const std::lock_guard<std::mutex> guard(lock_);
    curr_phase_ = phase;
    downloaders_[phase] = std::move(downloader);
}

// The first try block turns configuration failures into GENERAL_ERR before any port is touched;
// the second covers the work on the device. The handlers set quit_event_ themselves, because a
// thread waiting for the session would otherwise not learn that it is over.
void CliDownload::run() {
    try {
        read_configuration();
    } catch (const MissingAttributeError&) {
        print_line("error: found invalid command in xml");
        KUV_CLOG_ERROR("found invalid command in xml");
        set_ret(RetCode::GENERAL_ERR);
        quit_event_.set();
        return;
    } catch (const FileNotFoundError&) {
        print_line("error: cannot find config file");
        KUV_CLOG_ERROR("cannot find config file");
        set_ret(RetCode::GENERAL_ERR);
        quit_event_.set();
        return;
    } catch (const XmlSyntaxError&) {
        print_line("error: error parsing xml");
        KUV_CLOG_ERROR("error parsing xml");
        set_ret(RetCode::GENERAL_ERR);
        quit_event_.set();
        return;
    } catch (const std::exception& error) {
        report_unexpected(&error);
        return;
    }

    try {
        if (!platform_check_force_load_dev(serial_config_.port)) {
            KUV_SAY_WARNING(serial_config_.port +
                            " is not a force load device. treat it as a fastboot device.");
            // The port argument itself becomes the fastboot serial number. Both skip flags from
            // the plan are overruled, so the fastboot phase runs even if the plan left it out. No
            // scanner exists on this path, so auto_switch_ stays false and the device switch is
            // passed over.
            fastboot_sn_ = serial_config_.port;
            serial_skip_ = true;
            fastboot_skip_ = false;
        } else {
            // The port has to be present before the scanner is started on it.
            wait_for_this_com(true);
            scan_thread_ = std::make_unique<PlatformDevScan>(serial_config_.port, console_);
            scan_thread_->start();
        }

        KUV_CLOG_INFO("download start");
        // Taken after the wait for the port, so the time until a board is plugged in does not
        // count. A steady clock is not disturbed by changes to the system time.
        const auto started = std::chrono::steady_clock::now();

        if (!serial_skip_) {
            // The estimate throws on an overlong delay, so a serial list that contains one fails
            // here, before the phase has sent anything.
            const std::int64_t limit = get_estimated_timeout(dl_cmds_.serial, CliUtils::serial_speed) +
                                       CliUtils::serial_base_timeout;
            KUV_SAY("timeout set to " + std::to_string(limit) + "s");
            wdt_->set_timeout(limit);
            // A failure handled inside does not come back here: abort() parks this thread, and the
            // steps below run only after a serial phase that went through.
            serial_download();
        } else {
            KUV_SAY_WARNING("serial download skipped");
        }

        if (scan_thread_) {
            // The scanner identifies the port right after it starts; when the serial phase was skipped it may
            // not have answered yet, and its answer decides whether the fastboot phase can follow.
            while (!scan_thread_->props().is_usb_serial && !scan_thread_->finished() && !aborted()) {
                std::this_thread::sleep_for(kScannerIdentifyPoll);
            }
            // A scanner that ended without identifying the port counts as "not USB serial". The
            // fastboot phase is then skipped whatever the plan says, since fastboot_sn_ would have
            // no source.
            auto_switch_ = scan_thread_->props().is_usb_serial;
            if (!auto_switch_) {
                fastboot_skip_ = true;
            }
        }

        if (!fastboot_skip_ && auto_switch_) {
            switch_to_fastboot_device();
        } else {
            KUV_SAY_WARNING("auto device switch skipped");
        }

        if (!fastboot_skip_) {
            const std::int64_t limit = get_estimated_timeout(dl_cmds_.fastboot, CliUtils::fastboot_speed) +
                                       CliUtils::fastboot_base_timeout;
            KUV_SAY("timeout set to " + std::to_string(limit) + "s");
            wdt_->set_timeout(limit);
            fastboot_download();
        }

        // A fastboot failure does not abort but returns with ret_ set, which is why the status is
        // tested here.
        if (ret() == 0) {
            const auto used =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                    .count();
            // 125 seconds give "2m 5s".
            const std::string line = "download complete, time used: " + std::to_string(used / 60) + "m " +
                                     std::to_string(used % 60) + "s";
            KUV_CLOG_INFO(line);
            print_line(line);
        } else {
            KUV_CLOG_ERROR("download fail");
            print_line("download fail");
        }
        // Set last, so that a thread woken by it finds the status settled and the result line
        // printed.
        quit_event_.set();
    } catch (const WaitStopped&) {
        // An abort from another thread ended the wait; it has reported and set the quit event.
        if (!aborted()) {
            // Without an abort nobody else has reported the stopped wait, and quit_event_ would
            // stay unset. There is no exception text to pass on, hence the null.
            report_unexpected(nullptr);
        }
    } catch (const std::exception& error) {
        report_unexpected(&error);
    }
}

// The members are assigned only after the reader has returned, so an exception from it, which
// run() sorts out, leaves them as they were.
void CliDownload::read_configuration() {
    DownloadPlan plan = read_download_plan(xml_path_, [](const std::string& line) {
        print_line(line);
        KUV_CLOG_INFO(line);
    });
    dl_cmds_ = std::move(plan.dl_cmds);
    serial_config_.baud = plan.baud;
    serial_skip_ = plan.serial_skip;
    fastboot_skip_ = plan.fastboot_skip;
}

// A null `error` prints an empty line in place of the message. An InvalidConfigError keeps its
// short text for the console and its detail for the log; for others the log gets the dynamic
// type's name, whose spelling depends on the compiler.
void CliDownload::report_unexpected(const std::exception* error) {
    print_line("exceptions occurred in execution:");
    print_line(error != nullptr ? error->what() : "");
    KUV_CLOG_ERROR("exceptions occurred in execution");
    if (const auto* invalid = dynamic_cast<const InvalidConfigError*>(error); invalid != nullptr) {
        KUV_CLOG_ERROR(invalid->detail());
    } else if (error != nullptr) {
        KUV_CLOG_ERROR(std::string(typeid(*error).name()) + ": " + error->what());
    }
    set_ret(RetCode::GENERAL_ERR);
    quit_event_.set();
}

// The predicate lets an abort from another thread end the wait. It takes lock_, so the caller must
// not hold that mutex.
void CliDownload::wait_for_this_com(bool online) {
    platform_wait_for_dev(serial_config_.port, online, console_, [this] { return aborted(); });
}

// Sleeps first, so that a port that vanishes along with the failure has time to disappear from the
// system.
bool CliDownload::check_com_existence() {
    std::this_thread::sleep_for(kComExistenceDelay);
    return platform_check_com_existence(serial_config_.port, console_);
}

// Needs scan_thread_, which run() guarantees by setting auto_switch_ only when a scanner exists.
// The scanner is signalled after the serial port has gone, and its answer is then polled. The loop
// has no deadline of its own: it ends with a serial number or with an abort.
void CliDownload::switch_to_fastboot_device() {
    wait_for_this_com(false);
    scan_thread_->event.set();
    std::string sn = scan_thread_->props().fastboot_sn;
    while (sn.empty()) {
        if (aborted()) {
            throw WaitStopped();
        }
        std::this_thread::sleep_for(scanner_poll);
        sn = scan_thread_->props().fastboot_sn;
    }
    print_line("found fastboot dev " + sn);
    fastboot_sn_ = sn;
}

// Images of 10,000,000 bytes in total and one delay of "1e" (30 s) at 3,000,000 bytes per second
// give 3 + 30 = 33 seconds. The division drops the fraction; run() adds the phase's base time on
// top.
std::int64_t CliDownload::get_estimated_timeout(const std::vector<PlanEntry>& entries,
                                                std::int64_t bytes_per_second) const {
    std::int64_t total_bytes = 0;
    std::int64_t delay_seconds = 0;
    for (const PlanEntry& entry : entries) {
        if (entry.is_image()) {
            const std::string path = entry.path.value_or("");
            std::error_code error;
            // The error_code form does not throw for a missing file: the image is warned about and
            // adds nothing to the estimate.
            const auto size = std::filesystem::file_size(resolve_plan_path(work_dir_, path), error);
            if (error) {
                print_line("warning: " + path + " not found");
                continue;
            }
            total_bytes += static_cast<std::int64_t>(size);
        } else if (entry.name == "delay") {
            // The value is hexadecimal, so "10" means 16 seconds. "15180" is exactly 86400 and
            // passes, "15181" is refused. The limit holds for a single delay, not for their sum.
            const std::int64_t seconds = parse_hex(entry.value.value_or(""));
            if (seconds > kLongestDelay) {
                throw InvalidConfigError("delay " + entry.value.value_or("") + " is " +
                                             std::to_string(seconds) +
                                             " s, more than a day: a delay's value is in hexadecimal seconds",
                                         "delay command with value " + entry.value.value_or("") + " (" +
                                             std::to_string(seconds) + " s) in " + xml_path_);
            }
            delay_seconds += seconds;
        }
    }
    return total_bytes / bytes_per_second + delay_seconds;
}

void CliDownload::serial_download() {
    auto downloader =
        std::make_shared<SerialDownloader>(dl_cmds_.serial, serial_config_, work_dir_, dl_props);
    register_downloader("serial", downloader);
    KUV_CLOG_INFO("serial download start");
    try {
        downloader->start();
    } catch (const IoError& error) {
        print_line("error: serial operation fail!!!");
        print_line(error.what());
        const auto* phase_error = dynamic_cast<const SerialPhaseError*>(&error);
        KUV_CLOG_ERROR(std::string("serial phase failed: ") +
                       (phase_error != nullptr ? phase_error->context() : std::string(error.what())));
        print_line("check if com still online...");
        // The check has to come before abort(), which does not return on this thread.
        const bool online = check_com_existence();
        const std::string state = serial_config_.port + (online ? " still online" : " offline");
        KUV_SAY(state);
        abort(RetCode::SERIAL_ERR);
    } catch (const RangeError& error) {
        print_line("error: invalid int to byte conversion");
        print_line(error.what());
        KUV_CLOG_ERROR("invalid int to byte conversion");
        KUV_CLOG_ERROR(error.what());
        abort(RetCode::GENERAL_ERR);
    }
}

// Unlike the serial phase, a failure here only records the status and stops the tool, then returns
// to run(), which prints the closing line.
void CliDownload::fastboot_download() {
    auto downloader = std::make_shared<FastbootDownloader>(dl_cmds_.fastboot, fastboot_sn_, work_dir_);
    register_downloader("fastboot", downloader);
    try {
        downloader->start();
    } catch (const FastbootPhaseError&) {
        set_ret(RetCode::FASTBOOT_ERR);
        downloader->stop();
    }
}

// A later abort keeps the first status but still stops the current downloader and reports. With no
// phase registered yet, the phase name is empty and there is nothing to stop.
void CliDownload::abort(RetCode err, bool from_main_thread) {
    std::shared_ptr<Downloader> downloader;
    std::string phase;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (!aborted_) {
            aborted_ = true;
            ret_ = to_exit_status(err);
        }
        phase = curr_phase_;
        const auto found = downloaders_.find(phase);
        if (found != downloaders_.end()) {
            // The shared copy keeps the downloader alive after the lock is released. stop() runs
            // without the lock, so ret() and aborted() do not block on it meanwhile.
            downloader = found->second;
        }
    }
    print_line("download fail: abort");
    KUV_CLOG_CRITICAL("download fail: abort");
    print_line("current phase: " + phase);
    KUV_CLOG_CRITICAL("current phase: " + phase);
    if (downloader) {
        try {
            downloader->stop();
        } catch (const IoError&) {
            print_line("error: serial operation fail");
        }
        KUV_SAY("current state: " + downloader->get_curr_state());
    }
    // Must precede the parking below, from which this thread does not return.
    quit_event_.set();
    if (!from_main_thread) {
        park_forever();
    }
}

}  // namespace kuv::cli
