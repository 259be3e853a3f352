/*
 * Writes each ended board's record into the result folder and keeps in memory those the folder
 * refuses. keep() and retry() both pass the queue through write_waiting(), which offers every
 * record to write() and holds back what fails again. The queue is touched only under mutex_, which
 * the private members expect to be held already. record_keeper_for() gives writers into one folder
 * the same keeper, and so the same queue and lock.
 */
#include "engine/record_keeper.h"

#include <map>
#include <system_error>
#include <utility>

#include "core/errors.h"

namespace kuv::engine {

namespace fs = std::filesystem;

RecordKeeper::RecordKeeper(fs::path folder) : folder_(std::move(folder)) {}

KeptRecords RecordKeeper::keep(const BoardRecord& record) {
    const std::lock_guard<std::mutex> guard(mutex_);
    KeptRecords kept;
    // The queue goes first and the new record joins it only after its own attempt, so no record is
    // tried twice in one call.
    kept.late = write_waiting();
    WaitingRecord own{record_file_path(folder_, record), record};
    kept.record = RecordWrite{record.port, own.path, write(own)};
    if (!kept.record.written()) {
        waiting_.push_back(std::move(own));
    }
    kept.waiting = waiting_.size();
    return kept;
}

std::vector<RecordWrite> RecordKeeper::retry() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return write_waiting();
}

std::size_t RecordKeeper::waiting() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return waiting_.size();
}

std::vector<WaitingRecord> RecordKeeper::take_waiting() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(waiting_, {});
}

std::vector<RecordWrite> RecordKeeper::write_waiting() {
    std::vector<RecordWrite> written;
    std::vector<WaitingRecord> still;
    for (WaitingRecord& waiting : waiting_) {
        // Each is tried: a full disk may take a small record where a larger one did not fit.
        if (write(waiting).empty()) {
            written.push_back(RecordWrite{waiting.record.port, waiting.path, {}});
        } else {
            still.push_back(std::move(waiting));
        }
    }
    // Only the refused records were moved out, in their old order; the written ones go with the
    // old vector.
    waiting_ = std::move(still);
    return written;
}

std::string RecordKeeper::write(const WaitingRecord& waiting) {
    std::error_code error;
    if (!folder_seen_) {
        fs::create_directories(folder_, error);
        if (error) {
            return "cannot create the result folder " + folder_.u8string() + ": " + error.message();
        }
    }
    if (!fs::is_directory(folder_, error)) {
        return "the result folder " + folder_.u8string() + " is not there";
    }
    folder_seen_ = true;
    try {
        write_record_file(waiting.path, waiting.record);
        return {};
    } catch (const IoError& failure) {
        return failure.what();
    }
}

std::shared_ptr<RecordKeeper> record_keeper_for(const fs::path& folder) {
    // Never destroyed: a panel's thread may end a board while the process ends.
    static std::mutex& mutex = *new std::mutex;
    static auto& keepers = *new std::map<fs::path, std::shared_ptr<RecordKeeper>>;
    std::error_code error;
    const fs::path absolute = fs::absolute(folder, error).lexically_normal();
    // The normalised path is the key: from /w, "out/../res" and "res" both give /w/res. Links are
    // not resolved.
    const fs::path key = error ? folder : absolute;
    const std::lock_guard<std::mutex> guard(mutex);
    std::shared_ptr<RecordKeeper>& keeper = keepers[key];
    if (!keeper) {
        keeper = std::make_shared<RecordKeeper>(key);
    }
    return keeper;
}

}  // namespace kuv::engine
