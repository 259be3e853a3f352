/*
 * Helpers that let log tests write files, read them back whole, cut them into lines, format local
 * times and gather failure reports. The text helpers hold no state, while the report collector is
 * shared between threads and guards its list with a mutex.
 */
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace kuv::test {

// Binary mode keeps line ends as they are stored. A file that can't be opened gives an empty
// string, not an error.
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A closing newline adds no empty last line: "a\n\nb\n" gives "a", "" and "b", and empty text
// gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// strftime of a moment in local time.
inline std::string local_time_text(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream text;
    text << std::put_time(&local, format);
    return text.str();
}

// Collects the failure reports a log makes on its writer thread.
class Reports {
  public:
    // The returned function holds a pointer to this object, so the collector must outlive the log
    // that keeps it.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& text) {
            const std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

}  // namespace kuv::test
