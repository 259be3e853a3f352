/*
 * Implements the platform calls with /proc, POSIX and the standard library. No state is kept
 * between calls, so their order doesn't matter. The console and child-process calls do nothing,
 * and a stop callback is discarded uncalled.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/platform.h"

namespace kuv::platform {

std::string os_name() {
    return "Linux";
}

bool is_windows() {
    return false;
}

std::string executable_dir() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.parent_path().string();
}

std::string executable_name() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // stem() cuts only the last extension: "kuv-1.2" gives "kuv-1".
    return error ? std::string() : exe.stem().string();
}

std::vector<std::string> command_line(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_console() {}

void restore_console() {}

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

bool terminal_clears_line(std::FILE* stream) {
    return is_terminal(stream);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // "ab" becomes "abe".
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

bool file_deleted(std::FILE* file) {
    struct stat status {};
    // A rename leaves the link count at 1, so a log renamed while open doesn't count as deleted; a
    // remaining hard link also gives false, as does a failed fstat.
    return fstat(fileno(file), &status) == 0 && status.st_nlink == 0;
}

std::optional<std::string> end_children_with_process() {
    return std::nullopt;
}

void on_console_stop(std::function<void(bool)>) {}

void terminate_process(int status) {
    std::_Exit(status);
}

char path_separator() {
    return '/';
}

std::string platform_process_file_path(std::string path) {
    // A backslash is legal in a Linux file name, yet it is replaced too: "a\b" becomes "a/b".
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

const char* line_break() {
    return "\n";
}

}  // namespace kuv::platform
