#include <algorithm>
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
    return error ? std::string() : exe.stem().string();
}

char path_separator() {
    return '/';
}

std::string platform_process_file_path(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace kuv::platform
