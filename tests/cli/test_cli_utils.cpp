#include <gtest/gtest.h>

#include "cli/cli_utils.h"

namespace kuv::cli {
namespace {

TEST(CliUtils, SeparatorIsFiftyEqualsSigns) {
    EXPECT_EQ(CliUtils::seperator, std::string(50, '='));
}

TEST(CliUtils, PathsUseThePlatformSeparatorAndTool) {
    // Unpackaged test binary on Linux: the bare tool name, searched on PATH.
    EXPECT_EQ(CliUtils::fastboot_path(), "fastboot");
    EXPECT_EQ(CliUtils::ffu_list_path(), "ZQ_FFU/ffu_list.txt");
}

TEST(RetCode, ExitStatusesAreStable) {
    // Scripts on the production line test these numbers.
    EXPECT_EQ(to_exit_status(RetCode::OK), 0);
    EXPECT_EQ(to_exit_status(RetCode::GENERAL_ERR), 1);
    EXPECT_EQ(to_exit_status(RetCode::FILE_ERR), 2);
    EXPECT_EQ(to_exit_status(RetCode::SERIAL_ERR), 3);
    EXPECT_EQ(to_exit_status(RetCode::TIMEOUT), 4);
    EXPECT_EQ(to_exit_status(RetCode::CTRLC), 5);
    EXPECT_EQ(to_exit_status(RetCode::FASTBOOT_ERR), 6);
}

}  // namespace
}  // namespace kuv::cli
