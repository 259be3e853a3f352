#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/conf.h"
#include "engine/outcome.h"
#include "engine/param_sequences.h"
#include "engine/time_limit.h"

namespace kuv::cli {

// Exit statuses of the console program.
enum class RetCode : int {
    OK = 0,
    GENERAL_ERR = 1,
    FILE_ERR = 2,  // declared for scripts; the option parser's own rejection also ends with 2
    SERIAL_ERR = 3,
    TIMEOUT = 4,
    CTRLC = 5,
    FASTBOOT_ERR = 6,
};

constexpr int to_exit_status(RetCode code) {
    return static_cast<int>(code);
}

// The per-run log's file name for a download on `port` that starts at `when`:
// "run_log_cli_<YYYYmmddHHMMSS>_<port without slashes>.log" (local time).
std::string run_log_file_name(const std::string& port, std::time_t when);

// The exit status for how a download session ended.
RetCode ret_code_of(engine::OutcomeKind kind);

// The console's fixed numbers. Nothing here changes at run time: there is no settings file and no option.
struct CliUtils {
    static constexpr std::string_view version = kuv::version;

    // The time limits' numbers, shared with the window's timing guard (engine/time_limit.h).
    static constexpr int serial_base_timeout = static_cast<int>(engine::kForceLoadRate.base_seconds);
    static constexpr int fastboot_base_timeout = static_cast<int>(engine::kFastbootRate.base_seconds);
    static constexpr long long serial_speed = static_cast<long long>(engine::kForceLoadRate.bytes_per_second);
    static constexpr long long fastboot_speed =
        static_cast<long long>(engine::kFastbootRate.bytes_per_second);
    static constexpr double serial_read_timeout = 5;    // seconds
    static constexpr double serial_write_timeout = 30;  // seconds
    static constexpr std::string_view seperator = "==================================================";
    static constexpr std::string_view ffu_list_dir = engine::kFfuListDir;

    // The fastboot tool through the resource folder: "fastboot.exe" on Windows, "fastboot" elsewhere.
    static std::string fastboot_path();
    // ZQ_FFU joined with "ffu_list.txt" by the platform's separator.
    static std::string ffu_list_path();
};

}  // namespace kuv::cli
