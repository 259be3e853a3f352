/*
 * Turns the engine events of a panel into one result record per board. A board is opened by begin
 * or by the first event that finds none open; report feeds it, and run_ended or stopped closes it
 * through finish, which stamps the record, hands it to the folder's keeper and then tells the
 * listener. The mutex covers the open board and its station name, while listeners are called with
 * it released. At the end of the window, write_out_waiting_records deals with what the keeper
 * still holds.
 */
#include "station/window_records.h"

#include <variant>

#include "core/conf.h"
#include "core/loggers.h"
#include "device/fastboot_tool.h"
#include "device/port_names.h"

namespace kuv::station {
namespace {

engine::Outcome outcome_of(PanelStop why, bool fastboot_stage) {
    switch (why) {
        case PanelStop::user:
            return {engine::OutcomeKind::stopped, "stopped by the user"};
        case PanelStop::time_limit:
            return {engine::OutcomeKind::time_limit, fastboot_stage
                                                         ? "the fastboot stage ran past its time limit"
                                                         : "the force-load stage ran past its time limit"};
        case PanelStop::closed:
            break;
    }
    return {engine::OutcomeKind::stopped, "the panel was closed (slot unbound or window closed)"};
}

}  // namespace

void log_kept_records(const engine::KeptRecords& kept) {
    const engine::RecordWrite& own = kept.record;
    if (own.written()) {
        logger().info(own.port + ">>> record " + own.path.u8string());
    } else {
        logger().error(own.port + ">>> record not written: " + own.failure + " (kept; " +
                       std::to_string(kept.waiting) + " record(s) wait for the folder)");
    }
    for (const engine::RecordWrite& late : kept.late) {
        logger().info(late.port + ">>> record " + late.path.u8string() + " (written late)");
    }
}

std::size_t write_out_waiting_records(const std::function<void(std::string_view line)>& print_error) {
    // Slot 0 stands for every slot here: only the folder is used, and for_slot builds it without
    // the slot number, so this is the keeper the panels share.
    const std::shared_ptr<engine::RecordKeeper> keeper =
        engine::record_keeper_for(RecordSettings::for_slot(0).folder);
    for (const engine::RecordWrite& late : keeper->retry()) {
        logger().info(late.port + ">>> record " + late.path.u8string() + " (written late)");
    }
    // Taken only after the retry, so a record the folder accepts at last is not also printed as
    // unwritten. With three waiting and one accepted, two lines are printed and 2 is returned.
    const std::vector<engine::WaitingRecord> unwritten = keeper->take_waiting();
    for (const engine::WaitingRecord& waiting : unwritten) {
        const std::string line = record_json_line(waiting.record).toStdString();
        print_error(line);
        logger().error(waiting.record.port + ">>> record not written to " + waiting.path.u8string() +
                       " at the end: " + line);
    }
    return unwritten.size();
}

void TeeReporter::report_at(const engine::Event& event, const CallSite& where) {
    first_.report_at(event, where);
    if (second_ != nullptr) {
        second_->report_at(event, where);
    }
}

void StationName::set(std::string name) {
    const std::lock_guard<std::mutex> guard(mutex_);
    name_ = std::move(name);
}

std::string StationName::get() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return name_;
}

const std::shared_ptr<StationName>& window_station_name() {
    // Never destroyed: a panel's records may still read it while the process ends.
    static const auto* const name = new std::shared_ptr<StationName>(std::make_shared<StationName>());
    return *name;
}

RecordSettings RecordSettings::for_slot(int slot) {
    const RunLogSettings run_log;
    // Made absolute here, so a later change of the working folder does not move the records of a
    // panel already set up.
    const std::filesystem::path folder = std::filesystem::current_path() / run_log.folder;
    return {slot, folder / "results", (folder / run_log.file_name).u8string(), window_station_name(),
            resource_path(fastboot_name(current_os()))};
}

FastbootVersionReader::FastbootVersionReader(std::string program) : program_(std::move(program)) {
    // Started in the body, once program_ is set, because the new thread reads it in work().
    start();
}

FastbootVersionReader::~FastbootVersionReader() {
    // Joined here and not left to the base class: work() and program_ belong to this class and
    // must outlive the thread's use of them.
    join();
}

void FastbootVersionReader::work() {
    // The line itself is dropped; the call is made so that it has been read by the time finish
    // stamps a record.
    fastboot_version_line(program_);
}

WindowRecords::WindowRecords(const engine::BurnHost& host, RecordSettings settings, Listener listener)
    : host_(host),
      settings_(std::move(settings)),
      listener_(std::move(listener)),
      keeper_(engine::record_keeper_for(settings_.folder)) {}

void WindowRecords::begin() {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        open_board();
    }
    // Called after the lock is released, so a listener may call board_open() without blocking on
    // the mutex its own thread holds.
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
    bool opened = false;
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!board_) {
            open_board();
            opened = true;
        }
        if (std::holds_alternative<engine::FastbootStarted>(event)) {
            // The host is asked for its name again, since open_board took it when the board began
            // and the fastboot stage may see another.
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
    // A stopped run leaves the board open. In a two-stage download the first run ends stopped, the
    // second run's events go to the same builder, and its done outcome writes the single record.
    if (board_ && outcome.kind != engine::OutcomeKind::stopped) {
        finish(lock, outcome);
    }
}

void WindowRecords::open_board() {
    board_.emplace(host_.dev_name(), settings_.slot, settings_.log_path);
    board_station_ = settings_.station ? settings_.station->get() : std::string();
}

// Must be entered with the lock held and a board open; returns with the lock released. Resetting
// the board before unlocking makes a second ender find none, so one board gives one record. The
// station name is copied first because another thread may open the next board, and overwrite it,
// while this record is still being written.
void WindowRecords::finish(std::unique_lock<std::mutex>& lock, engine::Outcome outcome) {
    engine::BoardRecord record = board_->finish(std::move(outcome));
    const std::string station = board_station_;
    board_.reset();
    lock.unlock();
    // The tool's version line is read once per process (FastbootVersionReader, as the window opens).
    engine::record_origin(station, settings_.fastboot_program).stamp(record);
    const engine::KeptRecords kept = keeper_->keep(record);
    log_kept_records(kept);
    if (listener_.kept) {
        listener_.kept(kept);
    }
    if (listener_.ended) {
        listener_.ended(record);
    }
}

}  // namespace kuv::station
