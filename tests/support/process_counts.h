#pragma once
// The threads and open descriptors of the test process, to show that what a test started has ended and
// what it opened is closed again.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace kuv::test {

inline std::size_t entries_of(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

inline std::size_t thread_count() {
    return entries_of("/proc/self/task");
}

// The directory iterator's own descriptor is among them, in every count alike.
inline std::size_t descriptor_count() {
    return entries_of("/proc/self/fd");
}

// The descriptors open to the file at `path` (a port's device node).
inline std::size_t descriptors_open_to(const std::string& path) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        if (std::filesystem::read_symlink(entry.path(), error).string() == path) {
            ++count;
        }
    }
    return count;
}

}  // namespace kuv::test
