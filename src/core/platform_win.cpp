#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/console_setup.h"
#include "core/growing_text.h"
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

// Any length Windows allows: the manifest declares the program long-path aware, so it may run from a folder
// deeper than MAX_PATH where the system has long paths enabled.
std::filesystem::path executable_path() {
    return std::filesystem::path(read_growing_text<wchar_t>([](wchar_t* buffer, std::size_t size) {
        return static_cast<std::size_t>(GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(size)));
    }));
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

namespace {

class WindowsConsole : public ConsoleApi {
  public:
    unsigned code_page(CodePage which) override {
        return which == CodePage::input ? GetConsoleCP() : GetConsoleOutputCP();
    }
    bool set_code_page(CodePage which, unsigned code_page) override {
        return (which == CodePage::input ? SetConsoleCP(code_page) : SetConsoleOutputCP(code_page)) != 0;
    }
    std::optional<std::uint32_t> mode(Stream stream) override {
        DWORD mode = 0;
        if (GetConsoleMode(handle(stream), &mode) == 0) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(mode);
    }
    bool set_mode(Stream stream, std::uint32_t mode) override {
        return SetConsoleMode(handle(stream), static_cast<DWORD>(mode)) != 0;
    }

  private:
    static HANDLE handle(Stream stream) {
        switch (stream) {
            case Stream::input:
                return console_input();
            case Stream::output:
                return GetStdHandle(STD_OUTPUT_HANDLE);
            case Stream::error:
                return GetStdHandle(STD_ERROR_HANDLE);
        }
        return INVALID_HANDLE_VALUE;
    }
    // The console's own input, also when the standard input is redirected: QuickEdit belongs to the console
    // window, whatever the program reads from. Opened once, not inheritable, kept for the process's life.
    static HANDLE console_input() {
        static const HANDLE input =
            CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        return input;
    }
};

// Built before the exit handler that sets the console back is registered, so destroyed after it runs.
ConsoleSetup& console_setup() {
    static WindowsConsole console;
    static ConsoleSetup setup(console);
    return setup;
}

std::optional<ConsoleEvent> console_event_of(DWORD control_type) {
    switch (control_type) {
        case CTRL_C_EVENT:
            return ConsoleEvent::interrupt;
        case CTRL_BREAK_EVENT:
            return ConsoleEvent::break_key;
        case CTRL_CLOSE_EVENT:
            return ConsoleEvent::close;
        case CTRL_LOGOFF_EVENT:
            return ConsoleEvent::logoff;
        case CTRL_SHUTDOWN_EVENT:
            return ConsoleEvent::shutdown;
        default:
            return std::nullopt;
    }
}

std::mutex stop_mutex;
std::function<void(bool)> stop_call;  // guarded by stop_mutex

// How long a close event's thread holds the process: longer than the system lets it live after the event
// (about 5 s), which this cannot extend; the program's stop path ends the process itself before that.
constexpr DWORD kCloseHoldMs = 10000;

BOOL WINAPI on_console_event(DWORD control_type) {
    const std::optional<ConsoleEvent> event = console_event_of(control_type);
    if (!event) {
        return FALSE;
    }
    const ConsoleEventAction action = console_event_action(*event);
    if (!action.stop) {
        return FALSE;
    }
    {
        const std::lock_guard<std::mutex> guard(stop_mutex);
        if (!stop_call) {
            return FALSE;
        }
        stop_call(*event == ConsoleEvent::close);
    }
    if (action.hold) {
        Sleep(kCloseHoldMs);
    }
    return TRUE;
}

}  // namespace

void use_utf8_console() {
    console_setup().apply();
    static const bool restored_at_exit = std::atexit([] { console_setup().restore(); }) == 0;
    static_cast<void>(restored_at_exit);
}

void restore_console() {
    console_setup().restore();
}

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

bool terminal_clears_line(std::FILE* stream) {
    if (!is_terminal(stream)) {
        return false;
    }
    if (stream == stdout) {
        return console_setup().clears_line(ConsoleApi::Stream::output);
    }
    if (stream == stderr) {
        return console_setup().clears_line(ConsoleApi::Stream::error);
    }
    return false;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), utf16_from_utf8<wchar_t>(std::string(mode) + "N").c_str());
}

bool file_deleted(std::FILE*) {
    return false;
}

std::optional<std::string> end_children_with_process() {
    // Not inheritable: a child holding the job's handle would keep the job, and itself, alive.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return "CreateJobObject failed (error " + std::to_string(GetLastError()) + ")";
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0 ||
        AssignProcessToJobObject(job, GetCurrentProcess()) == 0) {
        const DWORD error = GetLastError();
        CloseHandle(job);
        return "cannot put the program into a job object (error " + std::to_string(error) +
               "): a fastboot tool may outlive it";
    }
    // The handle stays open for the process's life on purpose: the system closes it when the process ends,
    // however it ends, and the job then ends every child (a fastboot.exe still flashing a board).
    return std::nullopt;
}

void on_console_stop(std::function<void(bool)> stop) {
    {
        const std::lock_guard<std::mutex> guard(stop_mutex);
        stop_call = std::move(stop);
    }
    static const bool registered = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    static_cast<void>(registered);
}

void terminate_process(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    std::_Exit(status);  // not reached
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
