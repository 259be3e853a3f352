#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>

#include "core/platform.h"
#include "core/utf_text.h"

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

// The path's text in UTF-8, never in the ANSI code page (path::string() would throw on a character that
// the code page lacks, and hand the program a text that it reads as UTF-8 everywhere else).
std::string utf8_of(const std::filesystem::path& path) {
    return utf8_from_utf16(path.native());
}

struct LocalFreeDeleter {
    void operator()(wchar_t** arguments) const { LocalFree(arguments); }
};

}  // namespace

std::string executable_dir() {
    return utf8_of(executable_path().parent_path());
}

std::string executable_name() {
    return utf8_of(executable_path().stem());
}

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    const std::unique_ptr<wchar_t*, LocalFreeDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!wide || count != argc) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8_from_utf16(std::wstring_view(wide.get()[i])));
    }
    return arguments;
}

void use_utf8_console() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

char path_separator() {
    return '\\';
}

std::string platform_process_file_path(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

const char* line_break() {
    return "\r\n";
}

}  // namespace kuv::platform
