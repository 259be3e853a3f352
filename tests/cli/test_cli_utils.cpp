#include <gtest/gtest.h>

#include "cli/cli_utils.h"
#include "cli/line_station.h"
#include "engine/board_record.h"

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

TEST(RetCode, AResultRecordGivesEveryOutcomeTheConsolesExitStatus) {
    // A line's scripts read both the exit status and the records' status with one table.
    for (const auto kind : {engine::OutcomeKind::done, engine::OutcomeKind::configuration_error,
                            engine::OutcomeKind::channel_failure, engine::OutcomeKind::time_limit,
                            engine::OutcomeKind::stopped, engine::OutcomeKind::fastboot_failure}) {
        EXPECT_EQ(engine::record_status(kind), to_exit_status(ret_code_of(kind)));
    }
}

TEST(LineTally, SaysDoneAndFailedByStatus) {
    engine::BoardTally tally;
    EXPECT_EQ(tally_text(tally), "0 done, 0 failed");
    tally.ended(engine::Outcome{});
    tally.ended(engine::Outcome{engine::OutcomeKind::fastboot_failure, "dtbo"});
    tally.ended(engine::Outcome{engine::OutcomeKind::channel_failure, "frame 3"});
    tally.ended(engine::Outcome{engine::OutcomeKind::fastboot_failure, "boot"});
    EXPECT_EQ(tally_text(tally), "1 done, 3 failed (status 3: 1, status 6: 2)");
}

}  // namespace
}  // namespace kuv::cli
