/*
 * Names the run log, locates the fastboot tool and the firmware list, and maps the way an engine
 * session ended to the console's exit codes.
 */
#include "cli/cli_utils.h"

#include <QDateTime>
#include <QString>

#include <algorithm>

#include "core/platform.h"

namespace kuv::cli {

// Slashes are removed because they would split the name into folders: "/dev/ttyUSB0" ends up as
// "devttyUSB0".
std::string run_log_file_name(const std::string& port, std::time_t when) {
    std::string bare_port = port;
    bare_port.erase(std::remove(bare_port.begin(), bare_port.end(), '/'), bare_port.end());
    const QString stamp = QDateTime::fromSecsSinceEpoch(when).toString(QStringLiteral("yyyyMMddhhmmss"));
    return "run_log_cli_" + stamp.toStdString() + "_" + bare_port + ".log";
}

RetCode ret_code_of(engine::OutcomeKind kind) {
    switch (kind) {
        case engine::OutcomeKind::done:
            return RetCode::OK;
        case engine::OutcomeKind::configuration_error:
            return RetCode::GENERAL_ERR;
        case engine::OutcomeKind::channel_failure:
            return RetCode::SERIAL_ERR;
        case engine::OutcomeKind::time_limit:
            return RetCode::TIMEOUT;
        case engine::OutcomeKind::stopped:
            return RetCode::CTRLC;
        case engine::OutcomeKind::fastboot_failure:
            return RetCode::FASTBOOT_ERR;
    }
    // Reached only by a value outside the cases above; it counts as a general error.
    return RetCode::GENERAL_ERR;
}

std::string CliUtils::fastboot_path() {
    return resource_path(platform::is_windows() ? "fastboot.exe" : "fastboot");
}

std::string CliUtils::ffu_list_path() {
    return std::string(ffu_list_dir) + platform::path_separator() + "ffu_list.txt";
}

}  // namespace kuv::cli
