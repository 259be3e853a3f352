#include "cli/cli_utils.h"

#include "core/platform.h"

namespace kuv::cli {

std::string CliUtils::fastboot_path() {
    return resource_path(platform::is_windows() ? "fastboot.exe" : "fastboot");
}

std::string CliUtils::default_log_path() {
    return std::string("runLogs") + platform::path_separator() + "run_log_cli_{date}_{port}.log";
}

std::string CliUtils::ffu_list_path() {
    return std::string(ffu_list_dir) + platform::path_separator() + "ffu_list.txt";
}

}  // namespace kuv::cli
