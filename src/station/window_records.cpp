#include "station/window_records.h"

#include <variant>

#include "core/conf.h"
#include "core/loggers.h"
#include "device/port_names.h"

namespace kuv::station {
namespace {

using namespace engine;

Outcome outcome_of(PanelStop why, bool fastboot_stage) {
    switch (why) {
        case PanelStop::user:
            return {OutcomeKind::stopped, "stopped by the user"};
        case PanelStop::time_limit:
            return {OutcomeKind::time_limit, fastboot_stage ? "the fastboot stage ran past its time limit"
                                                            : "the force-load stage ran past its time limit"};
        case PanelStop::closed:
            break;
    }
    return {OutcomeKind::stopped, "the panel was closed (slot unbound or window closed)"};
}

}  // namespace

void TeeReporter::report_at(const engine::Event& event, const CallSite& where) {
    first_.report_at(event, where);
    if (second_ != nullptr) {
        second_->report_at(event, where);
    }
}

RecordSettings RecordSettings::for_slot(int slot) {
    const RunLogSettings run_log;
    const std::filesystem::path folder = std::filesystem::current_path() / run_log.folder;
    return {slot,
            folder / "results",
            (folder / run_log.file_name).u8string(),
            {},
            resource_path(fastboot_name(current_os()))};
}

WindowRecords::WindowRecords(const engine::BurnHost& host, RecordSettings settings, Listener listener)
    : host_(host), settings_(std::move(settings)), listener_(std::move(listener)) {}

const engine::RecordOrigin& WindowRecords::origin() const {
    // The tool's version line is read once per process, within kFastbootListLimit, and never under mutex_.
    std::call_once(origin_once_, [this] {
        origin_ = engine::record_origin(settings_.station, settings_.fastboot_program);
    });
    return origin_;
}

void WindowRecords::begin() {
    origin();
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        open_board();
    }
    if (listener_.started) {
        listener_.started();
    }
}

void WindowRecords::stopped(PanelStop why) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (board_) {
        finish(lock, outcome_of(why, board_->in_fastboot_stage()));
    }
}

bool WindowRecords::board_open() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return board_.has_value();
}

void WindowRecords::report(const engine::Event& event) {
    origin();
    bool opened = false;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!board_) {
            open_board();
            opened = true;
        }
        if (std::holds_alternative<FastbootStarted>(event)) {
            board_->set_fastboot_serial(host_.dev_name());
        }
        board_->add(event);
    }
    if (opened && listener_.started) {
        listener_.started();
    }
}

void WindowRecords::run_ended(const engine::Outcome& outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (board_ && outcome.kind != OutcomeKind::stopped) {
        finish(lock, outcome);
    }
}

void WindowRecords::open_board() {
    board_.emplace(host_.dev_name(), settings_.slot, settings_.log_path);
    board_->set_origin(origin_);
}

void WindowRecords::finish(std::unique_lock<std::mutex>& lock, engine::Outcome outcome) {
    const BoardRecord record = board_->finish(std::move(outcome));
    board_.reset();
    lock.unlock();
    try {
        const std::filesystem::path path = write_record(settings_.folder, record);
        logger().info(record.port + ">>> record " + path.u8string());
    } catch (const std::exception&) {
        logger().exception(record.port + ">>> no record written");
    }
    if (listener_.ended) {
        listener_.ended(record);
    }
}

}  // namespace kuv::station
