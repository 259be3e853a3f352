#include "core/run_log_file.h"

#include <spdlog/details/os.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <iostream>
#include <system_error>
#include <utility>

#include "core/errors.h"
#include "core/platform.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStampPattern = "dddd-dd-dd_dd-dd-dd";
constexpr std::string_view kDropped = "run log: a record was dropped: ";

std::string errno_message(int number) {
    return std::error_code(number, std::generic_category()).message();
}

std::string local_stamp(std::chrono::system_clock::time_point time) {
    const std::tm local = spdlog::details::os::localtime(std::chrono::system_clock::to_time_t(time));
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

bool is_stamp(std::string_view text) {
    if (text.size() != kStampPattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kStampPattern[i] == 'd' ? !digit : text[i] != kStampPattern[i]) {
            return false;
        }
    }
    return true;
}

bool is_counter(std::string_view text) {
    if (text.size() < 2 || text[0] != '.') {
        return false;
    }
    for (const char c : text.substr(1)) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// File times run on their own clock; the difference to "now" carries over to the system clock.
std::chrono::system_clock::time_point to_system_time(fs::file_time_type file_time) {
    const auto age = fs::file_time_type::clock::now() - file_time;
    return std::chrono::system_clock::now() -
           std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
}

}  // namespace

RunLogFile::RunLogFile(const fs::path& folder, const std::string& file_name, RunLogFilePolicy policy)
    : folder_(folder),
      path_(folder / fs::u8path(file_name)),
      stem_(fs::u8path(file_name).stem().u8string()),
      extension_(fs::u8path(file_name).extension().u8string()),
      policy_(std::move(policy)) {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) {
        throw IoError("cannot create the run log folder " + folder_.u8string() + ": " + error.message());
    }
    std::string failure;
    if (!open(failure)) {
        throw IoError(failure);
    }
}

void RunLogFile::write(std::string_view record) noexcept {
    try {
        std::string failure;
        if (!backlog_.empty()) {
            keep(record);
            if (write_backlog(failure)) {
                note_recovery();
            }
            return;
        }
        if (!write_one(record, failure)) {
            keep(record);
            note_failure(failure);
        }
    } catch (const std::exception& failure) {
        report(std::string(kDropped) + failure.what());
    }
}

bool RunLogFile::write_backlog(std::string& failure) {
    while (!backlog_.empty()) {
        if (!write_one(backlog_.front(), failure)) {
            return false;
        }
        backlog_size_ -= backlog_.front().size();
        backlog_.pop_front();
    }
    return true;
}

void RunLogFile::keep(std::string_view record) {
    backlog_.emplace_back(record);
    backlog_size_ += record.size();
    while (backlog_size_ > policy_.backlog_bytes && backlog_.size() > 1) {
        backlog_size_ -= backlog_.front().size();
        backlog_.pop_front();
        ++dropped_;
    }
}

void RunLogFile::note_failure(const std::string& failure) {
    if (!failing_) {
        failing_ = true;
        report("run log: " + failure +
               "; records are kept in memory and written when it can be written again");
    }
}

void RunLogFile::note_recovery() {
    failing_ = false;
    std::string text = "run log: " + path_.u8string() + " is written again";
    if (dropped_ > 0) {
        text += "; " + std::to_string(dropped_) +
                " record(s) kept meanwhile were dropped (more than the memory set aside for them waited)";
    } else {
        text += ", with every record kept meanwhile";
    }
    dropped_ = 0;
    report(text);
}

bool RunLogFile::write_one(std::string_view record, std::string& failure) {
    if (file_ && weighed_bytes_ > 0 && weighed_bytes_ + record.size() > policy_.rotation_bytes) {
        rotate();
    }
    if (file_ && platform::file_deleted(file_.get())) {
        // The file, or its folder, was deleted while open: begin it anew, or keep the records until it can
        // be.
        file_.reset();
    }
    if (!file_ && !open(failure)) {
        return false;
    }
    errno = 0;
    const std::size_t written = std::fwrite(record.data(), 1, record.size(), file_.get());
    if (written == record.size()) {
        weighed_bytes_ += record.size();
        return true;
    }
    const int number = errno;
    std::clearerr(file_.get());
    failure = "cannot write to " + open_path_.u8string() + ": " + errno_message(number);
    if (written > 0) {
        // Take back the part that went out: the record is written whole later, and never cut.
        std::error_code error;
        const std::uintmax_t size = fs::file_size(open_path_, error);
        if (!error && size >= written) {
            fs::resize_file(open_path_, size - written, error);
        }
    }
    return false;
}

bool RunLogFile::is_set_aside_name(const std::string& name) const {
    const std::string prefix = stem_ + ".";
    if (name.size() < prefix.size() + kStampPattern.size() + extension_.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension_.size(), extension_.size(), extension_) != 0) {
        return false;
    }
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - extension_.size());
    const std::string_view counter = middle.substr(kStampPattern.size());
    return is_stamp(middle.substr(0, kStampPattern.size())) && (counter.empty() || is_counter(counter));
}

bool RunLogFile::open(std::string& failure) {
    errno = 0;
    // By the path itself: on Windows its wide name, whatever the process's code page.
    std::FILE* file = platform::open_file(path_, "ab");
    if (file == nullptr) {
        failure = "cannot open the run log file " + path_.u8string() + ": " + errno_message(errno);
        return false;
    }
    // Unbuffered: every record goes out in one write, so a failed record leaves nothing behind to resurface.
    std::setvbuf(file, nullptr, _IONBF, 0);
    file_.reset(file);
    open_path_ = path_;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path_, error);
    weighed_bytes_ = error ? 0 : size;
    return true;
}

void RunLogFile::rotate() {
    if (open_path_ != path_) {
        // The last full file is set aside already, but no new one could be begun then: begin it now, or
        // write on where the records go.
        const fs::path previous_path = open_path_;
        auto previous = std::move(file_);
        std::string failure;
        if (!open(failure)) {
            file_ = std::move(previous);
            open_path_ = previous_path;
            weighed_bytes_ = 0;
        }
        return;
    }
    const fs::path set_aside = free_set_aside_path();
    std::error_code error;
    // Renamed while open where the system allows it (the handle then writes to the set-aside file until a
    // new one is open); where the open handle itself stands in the way (Windows), renamed once it is closed.
    fs::rename(path_, set_aside, error);
    if (error) {
        file_.reset();
        error.clear();
        fs::rename(path_, set_aside, error);
    }
    std::string failure;
    if (!error) {
        auto previous = std::move(file_);
        const fs::path previous_path = set_aside;
        if (!open(failure)) {
            // No new file: the records go on into the one just set aside.
            file_ = std::move(previous);
            open_path_ = previous_path;
            report("run log: " + failure + "; writing on in " + previous_path.u8string());
        } else if (set_aside_failing_) {
            report("run log: the full file is set aside again, as " + set_aside.u8string() + ", after " +
                   std::to_string(set_aside_failures_) + " failed attempt(s)");
        }
        set_aside_failing_ = false;
        set_aside_failures_ = 0;
    } else {
        ++set_aside_failures_;
        if (!set_aside_failing_) {
            set_aside_failing_ = true;
            report("run log: cannot set " + path_.u8string() + " aside as " + set_aside.u8string() + ": " +
                   error.message() + "; writing on in it, and trying again after each further " +
                   std::to_string(policy_.rotation_bytes) + " bytes");
        }
        if (!file_) {
            // Closed for the rename: the same file again; if even that fails the records wait in memory.
            open(failure);
        }
    }
    // Weigh again from here, so that the next attempt comes after another full file, not at every record.
    weighed_bytes_ = file_ && !error && open_path_ == path_ ? weighed_bytes_ : 0;
    remove_expired();
}

fs::path RunLogFile::free_set_aside_path() const {
    const std::string stamp = local_stamp(policy_.clock());
    for (unsigned counter = 0;; ++counter) {
        const std::string suffix = counter == 0 ? std::string() : "." + std::to_string(counter);
        fs::path candidate = folder_ / fs::u8path(stem_ + "." + stamp + suffix + extension_);
        std::error_code error;
        if (!fs::exists(fs::symlink_status(candidate, error))) {
            return candidate;
        }
    }
}

void RunLogFile::remove_expired() {
    const auto now = policy_.clock();
    std::error_code error;
    fs::directory_iterator entry(folder_, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const fs::path& candidate = entry->path();
        std::error_code entry_error;
        if (!is_set_aside_name(candidate.filename().u8string()) || !entry->is_regular_file(entry_error)) {
            continue;
        }
        const auto changed = fs::last_write_time(candidate, entry_error);
        if (entry_error || now - to_system_time(changed) <= policy_.retention) {
            continue;
        }
        if (!fs::remove(candidate, entry_error) && entry_error) {
            report("run log: cannot delete the expired log " + candidate.u8string() + ": " +
                   entry_error.message());
        }
    }
    if (error) {
        report("run log: cannot look for expired logs in " + folder_.u8string() + ": " + error.message());
    }
}

void RunLogFile::report(const std::string& text) const noexcept {
    try {
        if (policy_.report_failure) {
            policy_.report_failure(text);
        } else {
            std::cerr << text << std::endl;
        }
    } catch (...) {
        // Nowhere left to tell it.
    }
}

}  // namespace kuv
