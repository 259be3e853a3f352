// Checks of the Windows-only code that need Windows itself: built with MinGW by tools/check-windows.sh and
// run under Wine when it is installed. A plain program (no test framework is built for Windows here): it
// prints one line per check and ends with the number of failed checks as its status.
//
// Usage: windows_checks.exe <a path with Chinese characters, relative to a folder the program creates>
//        [<report file>]
// tools/check-windows.sh passes 固件包\配置.xml and starts the program from a folder with a Chinese name, in
// a terminal so that Wine gives it a console; the lines also go to the report file when one is named.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <io.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/utf_text.h"
#include "device/device_inventory.h"
#include "device/serial_ports.h"
#include "plans/download_plan.h"
#include "plans/file_bytes.h"

namespace {

int failures = 0;
std::ofstream report;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (report.is_open()) {
        report << line << '\n' << std::flush;
    }
}

void check(bool passed, const std::string& what) {
    say((passed ? "ok: " : "FAILED: ") + what);
    if (!passed) {
        ++failures;
    }
}

void note(const std::string& what) {
    say("note: " + what);
}

// The program's own expectations, written in UTF-8 source text.
const char* const kConfigArgument = "固件包\\配置.xml";
const char* const kImageEntry = "镜像\\启动.img";
const char* const kProgramFolder = "检查";

std::wstring windows_wide(const std::string& utf8) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string windows_utf8(const std::wstring& wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                        nullptr);
    return utf8;
}

void conversions_match_windows() {
    const std::string texts[] = {"C:\\kuv\\kuv_all.xml", "D:\\固件\\配置\\kuv_all.xml", "Größe",
                                 "板\U0001F600"};
    bool same = true;
    for (const std::string& text : texts) {
        same = same && kuv::utf16_from_utf8<wchar_t>(text) == windows_wide(text) &&
               kuv::utf8_from_utf16(windows_wide(text)) == windows_utf8(windows_wide(text));
    }
    check(same, "UTF-8/UTF-16 conversions agree with MultiByteToWideChar and WideCharToMultiByte");
}

void command_line_is_utf8(const std::vector<std::string>& arguments, char** argv) {
    check(arguments[1] == kConfigArgument, "the wide command line gives the Chinese path in UTF-8");
    note(std::string("main()'s argv holds it ") +
         (std::string(argv[1]) == kConfigArgument ? "in UTF-8 as well"
                                                  : "in the ANSI code page, not in UTF-8") +
         " (ANSI code page " + std::to_string(GetACP()) + ")");
}

void executable_folder_is_utf8() {
    const std::string folder = kuv::platform::executable_dir();
    const std::filesystem::path as_path = std::filesystem::u8path(folder);
    check(as_path.filename().u8string() == kProgramFolder && std::filesystem::is_directory(as_path),
          "the executable's folder (where resources are looked up) comes back in UTF-8: " + folder);
}

// Sets up the files with the wide API, then finds them the way the console does: the relative path joined
// to the working directory, the configuration read, its image entry resolved and read.
void configuration_and_image_are_found(const std::string& relative_config) {
    const std::filesystem::path work = std::filesystem::temp_directory_path() / L"kuv-检查-工作";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work / L"固件包" / L"镜像");
    std::ofstream(work / L"固件包" / L"配置.xml", std::ios::binary) << "<kuv/>";
    std::ofstream(work / L"固件包" / L"镜像" / L"启动.img", std::ios::binary) << "image bytes";
    std::filesystem::current_path(work);

    try {
        const std::string xml_path =
            std::filesystem::current_path().u8string() + kuv::platform::path_separator() + relative_config;
        check(kuv::read_file_bytes(xml_path, "file") == "<kuv/>", "the configuration is read: " + xml_path);
        const std::string image = kuv::resolve_plan_path(kuv::config_folder(xml_path), kImageEntry);
        check(kuv::read_file_bytes(image, "image") == "image bytes", "its image is found: " + image);
    } catch (const std::exception& error) {
        check(false, std::string("configuration and image lookup: ") + error.what());
    }
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(work);
}

// Runs one WQL text straight through WMI; its result code.
HRESULT run_wql(const std::string& query) {
    IWbemLocator* locator = nullptr;
    HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator));
    if (FAILED(result)) {
        return result;
    }
    IWbemServices* services = nullptr;
    BSTR name_space = SysAllocString(L"ROOT\\CIMV2");
    result = locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(name_space);
    locator->Release();
    if (FAILED(result)) {
        return result;
    }
    BSTR language = SysAllocString(L"WQL");
    BSTR text = SysAllocString(windows_wide(query).c_str());
    IEnumWbemClassObject* results = nullptr;
    result = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY, nullptr, &results);
    SysFreeString(language);
    SysFreeString(text);
    if (SUCCEEDED(result)) {
        IWbemClassObject* entity = nullptr;
        ULONG returned = 0;
        result = results->Next(5000, 1, &entity, &returned);
        if (entity != nullptr) {
            entity->Release();
        }
        results->Release();
    }
    services->Release();
    return result;
}

std::string hresult_text(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
    return text;
}

// Whether this WMI can filter Win32_PnPEntity on the columns the queries use. Windows' can; Wine's (8.0)
// has no Caption, PNPDeviceID or PNPClass to filter on and fails every such query.
bool wmi_filters_on_query_columns() {
    for (const char* column : {"Caption", "PNPDeviceID", "PNPClass"}) {
        const std::string probe =
            std::string("select ") + column + " from Win32_PnPEntity where " + column + " like \"%\"";
        if (FAILED(run_wql(probe))) {
            return false;
        }
    }
    return true;
}

// Opens the inventory on the calling thread, and runs its queries where this WMI can answer them.
bool inventory_works(const char* where, bool run_queries) {
    try {
        const auto inventory = kuv::open_device_inventory();
        if (run_queries) {
            const auto ports = inventory->force_load_ports();
            const auto fastboot = inventory->fastboot_devices();
            note(std::string(where) + ": " + std::to_string(ports.size()) + " force-load ports, " +
                 std::to_string(fastboot.size()) + " fastboot devices");
        }
        return true;
    } catch (const std::exception& error) {
        note(std::string(where) + ": " + error.what());
        return false;
    }
}

void inventory_queries_and_apartments() {
    // A GUI thread: single-threaded apartment first. The inventory uses it and leaves it in place.
    check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK,
          "the main thread enters a single-threaded apartment");
    const bool queries_possible = wmi_filters_on_query_columns();
    if (queries_possible) {
        for (const std::string& query :
             {kuv::wmi::force_load_ports_query(), kuv::wmi::fastboot_devices_query()}) {
            const HRESULT result = run_wql(query);
            check(SUCCEEDED(result), "WMI accepts (" + hresult_text(result) + "): " + query);
        }
    } else {
        note(
            "this WMI cannot filter Win32_PnPEntity on Caption, PNPDeviceID or PNPClass: the query texts "
            "cannot be tried here");
    }
    check(inventory_works("single-threaded apartment", queries_possible),
          "the inventory opens in the thread's single-threaded apartment");
    const HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    check(again == S_FALSE,
          "the single-threaded apartment is still there after the inventory (" + hresult_text(again) + ")");
    CoUninitialize();
    CoUninitialize();

    // A worker thread: the inventory joins the multithreaded apartment and leaves it again.
    std::thread worker([queries_possible] {
        check(inventory_works("worker thread", queries_possible), "the inventory opens on a worker thread");
        const HRESULT after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        check(after == S_OK, "the worker thread left the multithreaded apartment with the inventory (" +
                                 hresult_text(after) + ")");
        if (SUCCEEDED(after)) {
            CoUninitialize();
        }
    });
    worker.join();
}

}  // namespace

// The logs are opened by their wide names: a file in a Chinese folder is created where the wide API finds it,
// with or without the manifest's UTF-8 code page.
void file_opened_by_wide_name() {
    const std::filesystem::path folder = std::filesystem::current_path() / std::filesystem::u8path("日志");
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / std::filesystem::u8path("运行.log");
    std::FILE* opened = kuv::platform::open_file(file, "ab");
    check(opened != nullptr, "a log in a Chinese folder opens by its wide name");
    if (opened != nullptr) {
        // A fastboot tool started meanwhile must not hold the log (its rotation renames it).
        DWORD flags = 0;
        const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(opened)));
        check(GetHandleInformation(handle, &flags) != 0 && (flags & HANDLE_FLAG_INHERIT) == 0,
              "the log's handle is not inherited by child processes");
        std::fputs("record\n", opened);
        std::fclose(opened);
    }
    check(GetFileAttributesW((folder.wstring() + L"\\" + windows_wide("运行.log")).c_str()) !=
              INVALID_FILE_ATTRIBUTES,
          "the wide API finds the log under its Chinese name");
}

// The mode of the console's own input (not the standard input, which may be redirected), if there is one.
std::optional<DWORD> console_input_mode() {
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    DWORD mode = 0;
    const bool read = GetConsoleMode(input, &mode) != 0;
    CloseHandle(input);
    return read ? std::optional<DWORD>(mode) : std::nullopt;
}

// Noted, not checked: Wine's job objects are incomplete, and a process may sit in a job that allows no other.
void children_end_with_the_process() {
    const auto failure = kuv::platform::end_children_with_process();
    note(failure ? "no job object for the children: " + *failure
                 : "the program is in a job object that ends its children with it");
}

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = kuv::platform::command_line(argc, argv);
    if (arguments.size() != 2 && arguments.size() != 3) {
        std::printf("usage: windows_checks <relative configuration path> [<report file>]\n");
        return 2;
    }
    if (arguments.size() == 3) {
        report.open(std::filesystem::u8path(arguments[2]), std::ios::binary | std::ios::trunc);
    }
    const UINT user_code_page = GetConsoleOutputCP();
    const std::optional<DWORD> user_input_mode = console_input_mode();
    kuv::platform::use_utf8_console();
    if (GetConsoleWindow() != nullptr || GetConsoleOutputCP() != 0) {
        check(GetConsoleOutputCP() == CP_UTF8, "the console's output code page is UTF-8");
        if (user_input_mode && (*user_input_mode & ENABLE_QUICK_EDIT_MODE) != 0) {
            const std::optional<DWORD> mode = console_input_mode();
            check(mode && (*mode & ENABLE_QUICK_EDIT_MODE) == 0, "the console's QuickEdit mode is off");
        } else {
            note("the console has no QuickEdit mode to turn off");
        }
        kuv::platform::restore_console();
        check(GetConsoleOutputCP() == user_code_page,
              "the console's output code page is set back to " + std::to_string(user_code_page));
        check(console_input_mode() == user_input_mode, "the console's input mode is set back");
        kuv::platform::use_utf8_console();
    } else {
        note("no console is attached: its output code page cannot be checked");
    }
    note("the manifest's UTF-8 code page is " +
         std::string(GetACP() == CP_UTF8 ? "in force" : "not in force") + " (ANSI code page " +
         std::to_string(GetACP()) + ")");

    conversions_match_windows();
    command_line_is_utf8(arguments, argv);
    executable_folder_is_utf8();
    configuration_and_image_are_found(arguments[1]);
    file_opened_by_wide_name();
    children_end_with_the_process();
    inventory_queries_and_apartments();
    note(std::to_string(kuv::serial_port_friendly_names().size()) + " serial ports with a friendly name");

    say(std::to_string(failures) + " failed");
    return failures;
}
