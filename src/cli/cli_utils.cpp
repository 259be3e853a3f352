#include "cli/cli_utils.h"

#include "core/platform.h"

namespace kuv::cli {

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
    return RetCode::GENERAL_ERR;
}

std::string CliUtils::fastboot_path() {
    return resource_path(platform::is_windows() ? "fastboot.exe" : "fastboot");
}

std::string CliUtils::ffu_list_path() {
    return std::string(ffu_list_dir) + platform::path_separator() + "ffu_list.txt";
}

}  // namespace kuv::cli
