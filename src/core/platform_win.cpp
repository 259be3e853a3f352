#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "core/platform.h"

namespace kuv::platform {

std::string os_name() {
    return "Windows";
}

bool is_windows() {
    return true;
}

namespace {

std::filesystem::path executable_path() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    if (length == 0 || length >= std::size(buffer)) {
        return {};
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

std::string executable_dir() {
    return executable_path().parent_path().u8string();
}

std::string executable_name() {
    return executable_path().stem().u8string();
}

char path_separator() {
    return '\\';
}

std::string platform_process_file_path(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace kuv::platform
