/*
 * Takes one board through its download on a thread of its own: configuration, wait for the port,
 * serial phase, change to fastboot, flashing. body() runs these in order, and run() puts a time
 * limit around them. The session can end from within through fail(), or through abort(), which the
 * time limit and the destructor also call from other threads. The first end recorded under lock_
 * stays the outcome. abort() also sets stop_, which the waits watch, and stops the downloader
 * registered for the current phase. finished_ is set last, for wait().
 */
#include "engine/session.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/text_forms.h"
#include "device/kuv_cross_platform.h"
#include "engine/fastboot_downloader.h"

namespace kuv::engine {
namespace {

constexpr std::chrono::milliseconds kScannerIdentifyPoll{100};
// The longest pause a delay command may ask for. A longer one is a mistyped value, not a plan: it would hold
// the board for years and push the time limit past anything a clock can count.
constexpr std::int64_t kLongestDelay = 24 * 60 * 60;
// A time limit of a century is as good as none; a longer one (an image of terabytes) is cut to it before it
// is turned into clock units, which it would overflow.
constexpr std::int64_t kLongestLimit = std::int64_t{100} * 365 * 24 * 60 * 60;

}  // namespace

DownloadSession::DownloadSession(SessionSettings settings, Reporter& reporter)
    : settings_(std::move(settings)),
      reporter_(reporter),
      work_dir_(config_folder(settings_.xml_path)),
      deadline_([this] {
          // Reported first, so that the reason comes before the SessionAborting event that abort()
          // sends.
          reporter_.report(TimeLimitReached{});
          abort(OutcomeKind::time_limit, "the phase's time limit ran out");
      }) {
    // The baud rate is filled in by read_configuration() and the port by body().
    serial_config_.baud = 0;
    serial_config_.timeout = settings_.read_timeout;
    serial_config_.write_timeout = settings_.write_timeout;
}

// The abort makes a running thread leave its waits, and wait() then joins it, so the thread is
// done with the members before they are destroyed. Without a thread, wait() returns at once.
DownloadSession::~DownloadSession() {
    if (thread_ && !finished_.is_set()) {
        abort(OutcomeKind::stopped, "the session was destroyed while it ran");
    }
    wait();
    deadline_.cancel();
}

void DownloadSession::start() {
    thread_.reset(QThread::create([this] { run(); }));
    thread_->setObjectName(QStringLiteral("session"));
    thread_->start();
}

void DownloadSession::wait() {
    if (!thread_) {
        return;
    }
    // The session's own signal first: it orders the thread's last steps before what the caller does next in
    // a way that thread checkers can see, which QThread's wait alone does not show them.
    while (!finished_.wait_for(std::chrono::milliseconds(100)) && thread_->isRunning()) {
    }
    // finished_ is set while the thread is still on its way out of run(); this waits until it has
    // really ended. The loop above also gives up when the thread is no longer running, so a
    // missing signal cannot hold the caller.
    thread_->wait();
}

Outcome DownloadSession::outcome() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return outcome_;
}

bool DownloadSession::aborted() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return aborted_;
}

// Records the session's own failure unless an earlier end has been recorded.
void DownloadSession::fail(OutcomeKind kind, std::string context) {
    const std::lock_guard<std::mutex> guard(lock_);
    // ended_ protects the outcome and aborted_ the stopping. Since fail() sets only ended_, a
    // later abort() still stops the running phase but keeps the outcome recorded here.
    if (!ended_) {
        ended_ = true;
        outcome_ = Outcome{kind, std::move(context)};
    }
}

// Registration and abort() take the same lock, so one of two things happens: abort() comes later
// and finds the downloader to stop, or it came first and the caller is told not to start. No phase
// can slip in between.
bool DownloadSession::register_downloader(const std::string& phase, std::shared_ptr<Downloader> downloader) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (aborted_) {
        return false;
    }
    curr_phase_ = phase;
    downloaders_[phase] = std::move(downloader);
    return true;
}

Outcome DownloadSession::run() {
    // Until the serial phase sets its own, the limit covers reading the configuration and the wait for the
    // port.
    deadline_.set(settings_.limits.second * settings_.limits.serial_base_seconds);
    body();
    return end();
}

// Everything the session started ends here, before the end is published: the guard can no longer fire and
// the scanner's thread has been joined. Publishing is the session's last touch of its own state: whoever
// sees it may destroy the session.
Outcome DownloadSession::end() {
    deadline_.cancel();
    scan_thread_.reset();
    Outcome result = outcome();
    finished_.set();
    return result;
}

// Failures in this first part only need fail(): no scanner or downloader exists yet that would
// have to be stopped. The handlers for single faults must stay ahead of the one for
// std::exception, which would otherwise take them all.
void DownloadSession::body() {
    try {
        read_configuration();
    } catch (const MissingAttributeError& error) {
        reporter_.report(ConfigurationFailed{ConfigurationFault::missing_attribute});
        fail(OutcomeKind::configuration_error, error.what());
        return;
    } catch (const FileNotFoundError& error) {
        reporter_.report(ConfigurationFailed{ConfigurationFault::file_not_found});
        fail(OutcomeKind::configuration_error, error.what());
        return;
    } catch (const XmlSyntaxError& error) {
        reporter_.report(ConfigurationFailed{ConfigurationFault::xml_syntax});
        fail(OutcomeKind::configuration_error, error.what());
        return;
    } catch (const std::exception& error) {
        report_unexpected(&error);
        return;
    }

    try {
        address_ = parse_port_address(current_os(), settings_.port);
        serial_config_.port = address_.name;
        if (!address_.is_force_load()) {
            // The port is not a force-load address, so its name serves as the fastboot serial
            // number. Both skip flags of the plan are overridden: the serial phase is left out and
            // the fastboot phase runs.
            reporter_.report(TreatedAsFastboot{serial_config_.port});
            fastboot_sn_ = serial_config_.port;
            serial_skip_ = true;
            fastboot_skip_ = false;
        } else {
            wait_for_this_com(true);
            scan_thread_ = settings_.scanner_sources
                               ? std::make_unique<PlatformDevScan>(address_, settings_.console,
                                                                   *settings_.scanner_sources)
                               : std::make_unique<PlatformDevScan>(address_, settings_.console);
            scan_thread_->start();
        }

        reporter_.report(DownloadStarted{});
        // The duration reported at the end starts here, so reading the configuration and waiting
        // for the port do not count.
        const auto started = std::chrono::steady_clock::now();

        if (!serial_skip_) {
            // Replaces the limit that run() set, now that the entries and their file sizes are
            // known.
            set_limit(phase_time_limit(dl_cmds_.serial, settings_.limits.serial_base_seconds,
                                       settings_.limits.serial_speed));
            // False means that the session has been aborted, so the end is already recorded and
            // reported.
            if (!serial_download()) {
                return;
            }
        } else {
            reporter_.report(SerialPhaseSkipped{});
        }

        if (scan_thread_) {
            // The scanner identifies the port right after it starts; when the serial phase was skipped it may
            // not have answered yet, and its answer decides whether the fastboot phase can follow.
            while (!scan_thread_->props().is_usb_serial && !scan_thread_->finished() &&
                   !stop_.wait_for(kScannerIdentifyPoll)) {
            }
            // Read again, because the loop also ends when the scanner finishes or stop_ is set. If
            // the port is still not identified then, the fastboot phase is skipped.
            auto_switch_ = scan_thread_->props().is_usb_serial;
            if (!auto_switch_) {
                fastboot_skip_ = true;
            }
        }
        if (aborted()) {
            return;
        }

        if (!fastboot_skip_ && auto_switch_) {
            switch_to_fastboot_device();
        } else {
            reporter_.report(SwitchSkipped{});
        }

        if (!fastboot_skip_) {
            set_limit(phase_time_limit(dl_cmds_.fastboot, settings_.limits.fastboot_base_seconds,
                                       settings_.limits.fastboot_speed));
            fastboot_download();
        }
        // A fastboot failure is recorded by fail(), not abort(), so it passes this check and
        // SessionFinished still follows with that outcome.
        if (aborted()) {
            return;
        }

        const auto used =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                .count();
        reporter_.report(SessionFinished{outcome().succeeded(), used});
    } catch (const WaitStopped&) {
        // An early end stopped the wait; it has been reported.
        if (!aborted()) {
            report_unexpected(nullptr);
        }
    } catch (const std::exception& error) {
        // After an abort, an exception is taken as a consequence of the stop and is not reported a
        // second time.
        if (!aborted()) {
            report_unexpected(&error);
        }
    }
}

void DownloadSession::set_limit(std::int64_t seconds) {
    reporter_.report(TimeLimitSet{seconds});
    // limits.second is the clock time that counts as one second: were it one millisecond, a limit
    // of 90 would run out after 90 ms. The cut is at 3,153,600,000 seconds.
    deadline_.set(settings_.limits.second * std::min(seconds, kLongestLimit));
}

void DownloadSession::read_configuration() {
    DownloadPlan plan = read_download_plan(
        settings_.xml_path, [this](const std::string& line) { reporter_.report(ConfigurationNote{line}); });
    reporter_.report(ConfigurationRead{settings_.xml_path, plan.sha256});
    dl_cmds_ = std::move(plan.dl_cmds);
    serial_config_.baud = plan.baud;
    serial_skip_ = plan.serial_skip;
    fastboot_skip_ = plan.fastboot_skip;
}

void DownloadSession::report_unexpected(const std::exception* error) {
    std::string detail;
    // An InvalidConfigError brings its own longer text. Any other exception is described by its
    // dynamic type and what(); the type name depends on the compiler. A null error leaves the
    // detail empty, and the outcome then reads "unexpected failure".
    if (const auto* invalid = dynamic_cast<const InvalidConfigError*>(error); invalid != nullptr) {
        detail = invalid->detail();
    } else if (error != nullptr) {
        detail = std::string(typeid(*error).name()) + ": " + error->what();
    }
    reporter_.report(UnexpectedFailure{error != nullptr ? error->what() : "", detail});
    fail(OutcomeKind::configuration_error, detail.empty() ? "unexpected failure" : detail);
}

void DownloadSession::wait_for_this_com(bool online) {
    platform_wait_for_dev(address_, online, settings_.console, [this] { return stop_.is_set(); });
}

bool DownloadSession::check_com_existence() {
    // Used as a pause that an abort can cut short; the port is looked up either way, so the result
    // of the wait does not matter.
    stop_.wait_for(settings_.com_existence_delay);
    return platform_check_com_existence(address_, settings_.console);
}

// Needs scan_thread_, which body() has when the scanner's answer set auto_switch_. The order
// counts: the port has to go offline before the scanner's event is set, and only then is the
// serial number awaited.
void DownloadSession::switch_to_fastboot_device() {
    wait_for_this_com(false);
    scan_thread_->event.set();
    std::string sn = scan_thread_->props().fastboot_sn;
    while (sn.empty()) {
        // The loop has no limit of its own. The deadline set last covers it: when that runs out,
        // abort() sets stop_ and the wait ends in WaitStopped.
        if (stop_.wait_for(settings_.scanner_poll)) {
            throw WaitStopped();
        }
        sn = scan_thread_->props().fastboot_sn;
    }
    reporter_.report(FastbootDeviceFound{sn});
    fastboot_sn_ = sn;
}

std::int64_t DownloadSession::get_estimated_timeout(const std::vector<PlanEntry>& entries,
                                                    std::int64_t bytes_per_second) const {
    return phase_time_limit(entries, 0, bytes_per_second);
}

// Only image sizes and delays are counted; the time other commands take has to fit into
// base_seconds.
std::int64_t DownloadSession::phase_time_limit(const std::vector<PlanEntry>& entries,
                                               std::int64_t base_seconds,
                                               std::int64_t bytes_per_second) const {
    std::int64_t total_bytes = 0;
    std::int64_t delay_seconds = 0;
    for (const PlanEntry& entry : entries) {
        if (entry.is_image()) {
            const std::string path = entry.path.value_or("");
            const std::optional<std::uintmax_t> size = image_file_size(image_file_path(work_dir_, path));
            if (!size) {
                // A missing image adds nothing to the estimate and is no error here; the phase
                // itself deals with it later.
                reporter_.report(EstimateFileMissing{path});
                continue;
            }
            total_bytes += static_cast<std::int64_t>(*size);
        } else if (entry.name == "delay") {
            const std::int64_t seconds = parse_hex(entry.value.value_or(""));
            // The value is hexadecimal: "10" is 16 seconds, "15180" is 86400 and just passes,
            // "15181" throws.
            if (seconds > kLongestDelay) {
                throw InvalidConfigError("delay " + entry.value.value_or("") + " is " +
                                             std::to_string(seconds) +
                                             " s, more than a day: a delay's value is in hexadecimal seconds",
                                         "delay command with value " + entry.value.value_or("") + " (" +
                                             std::to_string(seconds) + " s) in " + settings_.xml_path);
            }
            delay_seconds += seconds;
        }
    }
    const StageRate rate{static_cast<double>(base_seconds), static_cast<double>(bytes_per_second)};
    const double limit = stage_time_limit(rate, total_bytes, LimitRounding::whole_seconds, delay_seconds);
    // Cut while still a double, since converting a double beyond the range of std::int64_t is
    // undefined.
    return static_cast<std::int64_t>(std::min(limit, static_cast<double>(kLongestLimit)));
}

bool DownloadSession::serial_download() {
    // Shared ownership lets abort() keep the downloader alive while it stops it outside the lock.
    auto downloader =
        std::make_shared<SerialDownloader>(dl_cmds_.serial, serial_config_, work_dir_, settings_.dl_props,
                                           reporter_, DeviceIoFactory::get_platform_device_io(address_));
    if (!register_downloader("serial", downloader)) {
        return false;
    }
    reporter_.report(SerialPhaseStarted{});
    try {
        downloader->start();
        // start() can also return normally after an abort, for instance when stop() cut short a
        // delay that was the last step.
        return !aborted();
    } catch (const IoError& error) {
        // abort() closes the channel under the running phase, which can itself cause this
        // exception; the end has been reported by then.
        if (aborted()) {
            return false;
        }
        const auto* phase_error = dynamic_cast<const SerialPhaseError*>(&error);
        const std::string context =
            phase_error != nullptr ? phase_error->context() : std::string(error.what());
        reporter_.report(SerialPhaseFailed{error.what(), context});
        // Has to come before abort(): that sets stop_, which would cut the delay in
        // check_com_existence() to nothing.
        reporter_.report(PortPresence{serial_config_.port, check_com_existence()});
        abort(OutcomeKind::channel_failure, "serial phase failed: " + context);
        return false;
    } catch (const RangeError& error) {
        if (aborted()) {
            return false;
        }
        // The fault lies in a value, not in the channel, so the port is not looked up and the
        // outcome is a configuration error.
        reporter_.report(RangeFailure{error.what()});
        abort(OutcomeKind::configuration_error, error.what());
        return false;
    }
}

void DownloadSession::fastboot_download() {
    auto downloader = std::make_shared<FastbootDownloader>(dl_cmds_.fastboot, fastboot_sn_, work_dir_,
                                                           settings_.fastboot_tool, reporter_,
                                                           settings_.capture_fastboot_output);
    if (!register_downloader("fastboot", downloader)) {
        return;
    }
    try {
        downloader->start();
    } catch (const FastbootPhaseError& error) {
        fail(error.timed_out() ? OutcomeKind::time_limit : OutcomeKind::fastboot_failure, error.what());
        // fail() records the end but stops nothing, so the downloader is stopped here.
        downloader->stop();
    }
}

void DownloadSession::abort(OutcomeKind kind, std::string context) {
    std::shared_ptr<Downloader> downloader;
    std::string phase;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        // A second call does nothing, so the downloader is stopped by one caller only. An outcome
        // that fail() recorded earlier is kept below.
        if (aborted_) {
            return;
        }
        aborted_ = true;
        if (!ended_) {
            ended_ = true;
            outcome_ = Outcome{kind, std::move(context)};
        }
        phase = curr_phase_;
        const auto found = downloaders_.find(phase);
        // Before the first phase is registered nothing is found, and stop_ alone ends the waits.
        if (found != downloaders_.end()) {
            downloader = found->second;
        }
    }
    // From here on the lock is released: the session's thread needs it for aborted() and fail()
    // while its phase is being stopped.
    stop_.set();
    reporter_.report(SessionAborting{phase});
    if (downloader) {
        try {
            downloader->stop();
        } catch (const IoError&) {
            reporter_.report(PhaseStopFailed{});
        }
        reporter_.report(PhaseState{downloader->get_curr_state()});
    }
}

}  // namespace kuv::engine
