#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kuv {

// When the run-log file is set aside and how long set-aside files are kept.
struct RunLogFilePolicy {
    std::uintmax_t rotation_bytes = 0;
    std::chrono::seconds retention{0};
    std::function<std::chrono::system_clock::time_point()> clock;
    std::function<void(const std::string&)> report_failure;
    // Records kept in memory while the file cannot be written, at most.
    std::size_t backlog_bytes = 8 * 1024 * 1024;
};

// The run-log file with its rotation and retention. Used by one thread at a time (the log's writer).
//
// A record that would take the file past the limit first sets the file aside as
// "<stem>.<YYYY-MM-DD_HH-MM-SS>[.<n>]<extension>" (local time; n counts files set aside in the same second)
// and begins a new, empty file; then set-aside files of this log older than the retention are deleted. A
// file that cannot be set aside (another process holds it open, say) is written on, and set aside after
// another full file.
//
// Writing never throws and never stops the caller. A record the disk does not take (full, read-only, the
// folder gone) is kept in memory, with those after it, and written before the next record once the file
// takes records again; records are never cut (a part that went out is taken back). Failures are reported
// once, and again when writing works again; only when more than `backlog_bytes` wait are the oldest
// dropped, and the report of the recovery counts them.
class RunLogFile {
  public:
    // Creates the folder (with parents) and opens the file for appending. Throws IoError naming the path
    // with the file system's message.
    RunLogFile(const std::filesystem::path& folder, const std::string& file_name, RunLogFilePolicy policy);

    void write(std::string_view record) noexcept;

    const std::filesystem::path& path() const { return path_; }

    // Whether a file name is one under which this log sets its full files aside.
    bool is_set_aside_name(const std::string& name) const;

  private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    bool open(std::string& failure);
    // Writes one record (rotating first when it would pass the limit); false with `failure` when the disk
    // did not take it, which then is not in the file, not even in part.
    bool write_one(std::string_view record, std::string& failure);
    // Writes the records kept meanwhile, oldest first; false when one still does not go.
    bool write_backlog(std::string& failure);
    void keep(std::string_view record);
    void note_failure(const std::string& failure);
    void note_recovery();
    // Sets the full file aside and begins a new one; on failure the file stays open and is written on.
    void rotate();
    std::filesystem::path free_set_aside_path() const;
    void remove_expired();
    void report(const std::string& text) const noexcept;

    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::string stem_;
    std::string extension_;
    RunLogFilePolicy policy_;
    std::unique_ptr<std::FILE, Closer> file_;
    // The file the open handle writes to: path_, or the set-aside file when no new one could be begun.
    std::filesystem::path open_path_;
    // Bytes weighed against the rotation limit: the file's size, unless setting it aside failed.
    std::uintmax_t weighed_bytes_ = 0;
    // Records the disk did not take yet, oldest first.
    std::deque<std::string> backlog_;
    std::size_t backlog_size_ = 0;
    std::size_t dropped_ = 0;
    bool failing_ = false;            // writing fails; said once
    bool set_aside_failing_ = false;  // setting the full file aside fails; said once
    std::size_t set_aside_failures_ = 0;
};

}  // namespace kuv
