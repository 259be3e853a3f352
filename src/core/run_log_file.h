#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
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
};

// The run-log file with its rotation and retention. Used by one thread at a time (the log's writer).
//
// A record that would take the file past the limit first sets the file aside as
// "<stem>.<YYYY-MM-DD_HH-MM-SS>[.<n>]<extension>" (local time; n counts files set aside in the same second)
// and begins a new, empty file; then set-aside files of this log older than the retention are deleted.
// Writing never throws: a failure is reported and the record dropped, and the next record tries again.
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
    void write_open(std::string_view record);
    // Closes the file and sets it aside; false if it stays where it is.
    bool rotate();
    std::filesystem::path free_set_aside_path() const;
    void remove_expired();
    void report(const std::string& text) const noexcept;

    std::filesystem::path folder_;
    std::filesystem::path path_;
    std::string stem_;
    std::string extension_;
    RunLogFilePolicy policy_;
    std::unique_ptr<std::FILE, Closer> file_;
    // Bytes weighed against the rotation limit: the file's size, unless setting it aside failed.
    std::uintmax_t weighed_bytes_ = 0;
};

}  // namespace kuv
