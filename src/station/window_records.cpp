#include "station/window_records.h"

#include <QDateTime>

#include <ostream>
#include <system_error>
#include <variant>

#include "core/loggers.h"

namespace kuv::station {
namespace {

using namespace engine;

std::int64_t file_size_or_zero(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(std::filesystem::u8path(path), error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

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

void log_kept_records(const engine::KeptRecords& kept) {
    const RecordWrite& own = kept.record;
    if (own.written()) {
        logger().info(own.port + ">>> record " + own.path.u8string());
    } else {
        logger().error(own.port + ">>> record not written: " + own.failure + " (kept; " +
                       std::to_string(kept.waiting) + " record(s) wait for the folder)");
    }
    for (const RecordWrite& late : kept.late) {
        logger().info(late.port + ">>> record " + late.path.u8string() + " (written late)");
    }
}

std::size_t write_out_waiting_records(std::ostream& errors) {
    const std::shared_ptr<RecordKeeper> keeper = record_keeper_for(RecordSettings::for_slot(0).folder);
    for (const RecordWrite& late : keeper->retry()) {
        logger().info(late.port + ">>> record " + late.path.u8string() + " (written late)");
    }
    const std::vector<WaitingRecord> unwritten = keeper->take_waiting();
    for (const WaitingRecord& waiting : unwritten) {
        const std::string line = record_json_line(waiting.record).toStdString();
        errors << line << '\n';
        logger().error(waiting.record.port + ">>> record not written to " + waiting.path.u8string() +
                       " at the end: " + line);
    }
    errors.flush();
    return unwritten.size();
}

void TeeReporter::report_at(const engine::Event& event, const CallSite& where) {
    first_.report_at(event, where);
    if (second_ != nullptr) {
        second_->report_at(event, where);
    }
}

RecordSettings RecordSettings::for_slot(int slot) {
    const RunLogSettings run_log;
    const std::filesystem::path folder = std::filesystem::current_path() / run_log.folder;
    return {slot, folder / "results", (folder / run_log.file_name).u8string()};
}

// An image runs from its first part (or its flash) to the next image, command or stage; its result is that
// of its last part, and an image still open when the board ends has failed.
struct WindowRecords::Visitor {
    WindowRecords& r;

    // ---- force-load images: the parts of a parameter image, and the attempts of any image, share a name
    void operator()(const ImagePartStarted& e) const {
        if (!r.image_ || r.image_->name != e.name || r.image_->phase != "force-load") {
            r.open_image(e.name, "force-load");
        }
        r.image_->result.clear();
        r.announced_ = 0;
    }
    void operator()(const ImageAnnounced& e) const { r.announced_ = e.length; }
    void operator()(const ImagePartDone&) const {
        if (r.image_) {
            r.image_->size += r.announced_;
            r.image_->result = "ok";
        }
    }
    void operator()(const ImageFileMissing&) const { set_result("missing"); }
    // Refused for good: the image was not taken, even where the window goes on with the next one.
    void operator()(const ImageRefused&) const { set_result("failed"); }
    void operator()(const ImageFailed&) const {
        if (r.image_ && r.image_->result != "missing") {
            r.image_->result = "failed";
        }
        r.close_image();
    }
    void operator()(const CommandStarted&) const { r.close_image(); }
    void operator()(const DieId& e) const { r.board_->die_id = e.words; }
    void operator()(const UfsIdentity& e) const { r.board_->ufs = e; }
    void operator()(const SerialStageDone&) const { r.close_image(); }

    // ---- the fastboot stage, under the board's fastboot serial number
    void operator()(const FastbootStarted&) const {
        r.close_image();
        r.fastboot_stage_ = true;
        r.board_->fastboot_serial = r.host_.dev_name();
    }
    void operator()(const FlashStarted& e) const { r.open_image(e.name, "fastboot"); }
    void operator()(const FastbootStep& e) const {
        if (e.flash && r.image_ && r.image_->size == 0) {
            r.image_->size = file_size_or_zero(e.path);
        }
    }
    void operator()(const FlashDone&) const { close_with("ok"); }
    void operator()(const FlashFailed& e) const {
        if (!e.retry) {
            close_with("failed");
        }
    }
    void operator()(const FlashFileMissing&) const { close_with("missing"); }

    template <typename Other>
    void operator()(const Other&) const {}

    void set_result(const char* result) const {
        if (r.image_) {
            r.image_->result = result;
        }
    }
    void close_with(const char* result) const {
        set_result(result);
        r.close_image();
    }
};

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
    if (listener_.started) {
        listener_.started();
    }
}

void WindowRecords::stopped(PanelStop why) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (board_) {
        finish(lock, outcome_of(why, fastboot_stage_));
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
        std::visit(Visitor{*this}, event);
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
    BoardRecord record;
    record.port = host_.dev_name();
    record.slot = settings_.slot;
    record.usb_location = usb_location_of_port(record.port);
    record.started = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    record.log_path = settings_.log_path;
    board_ = std::move(record);
    board_started_ = Clock::now();
    image_.reset();
    announced_ = 0;
    fastboot_stage_ = false;
}

void WindowRecords::open_image(std::string name, std::string phase) {
    close_image();
    image_ = ImageRecord{std::move(name), std::move(phase), 0, 0, ""};
    image_started_ = Clock::now();
}

void WindowRecords::close_image() {
    if (!image_) {
        return;
    }
    image_->seconds = std::chrono::duration<double>(Clock::now() - image_started_).count();
    if (image_->result.empty()) {
        image_->result = "failed";
    }
    board_->images.push_back(std::move(*image_));
    image_.reset();
}

engine::BoardRecord WindowRecords::take_record(engine::Outcome outcome) {
    close_image();
    BoardRecord record = std::move(*board_);
    board_.reset();
    record.outcome = std::move(outcome);
    record.seconds = std::chrono::duration<double>(Clock::now() - board_started_).count();
    return record;
}

void WindowRecords::finish(std::unique_lock<std::mutex>& lock, engine::Outcome outcome) {
    const BoardRecord record = take_record(std::move(outcome));
    lock.unlock();
    const KeptRecords kept = keeper_->keep(record);
    log_kept_records(kept);
    if (listener_.kept) {
        listener_.kept(kept);
    }
    if (listener_.ended) {
        listener_.ended(record);
    }
}

}  // namespace kuv::station
