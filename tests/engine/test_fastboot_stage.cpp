// The fastboot stage's pieces that both engines share: how a command's text becomes the tool's arguments
// under each front end's rule, and the stage time limits' rounding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fastboot_stage.h"
#include "engine/time_limit.h"

namespace kuv::engine {
namespace {

using Strings = std::vector<std::string>;

TEST(FastbootStage, CommandWordsFollowEachFrontEndsRule) {
    struct Case {
        const char* text;
        Strings every_blank;     // the console: an empty word between two blanks goes to the tool
        Strings runs_of_blanks;  // the window: runs of blanks are one cut
    };
    const Case cases[] = {
        {"getvar product", {"getvar", "product"}, {"getvar", "product"}},
        {" erase  userdata ", {"erase", "", "userdata"}, {"erase", "userdata"}},
        {"\treboot bootloader\r\n", {"reboot", "bootloader"}, {"reboot", "bootloader"}},
        {"oem\tunlock", {"oem\tunlock"}, {"oem\tunlock"}},  // only blanks cut inside the text
        {"", {""}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_command_words(c.text, CommandWords::every_blank), c.every_blank)
            << '"' << c.text << '"';
        EXPECT_EQ(split_command_words(c.text, CommandWords::runs_of_blanks), c.runs_of_blanks)
            << '"' << c.text << '"';
    }
    EXPECT_EQ(command_arguments("SN1", "  flashing  unlock", CommandWords::runs_of_blanks),
              (Strings{"-s", "SN1", "flashing", "unlock"}));
    // Joined for the log, an empty first word still keeps its blank.
    EXPECT_EQ(joined_words({"", "a", "", "b"}), " a  b");
}

TEST(FastbootStage, OutputLosesOneFinalLineEndOnly) {
    EXPECT_EQ(without_final_line_end("Finished. Total time: 0.1s\r\n"), "Finished. Total time: 0.1s");
    EXPECT_EQ(without_final_line_end("a\n\n"), "a\n");
    EXPECT_EQ(without_final_line_end("\r"), "\r");
    EXPECT_EQ(without_final_line_end(""), "");
}

TEST(StageTimeLimit, WholeSecondsRoundTheImagePartDown) {
    const std::int64_t bytes = 3 * 10240 + 5000;
    EXPECT_EQ(stage_time_limit(kForceLoadRate, bytes, LimitRounding::whole_seconds, 7), 120 + 3 + 7);
    EXPECT_DOUBLE_EQ(stage_time_limit(kForceLoadRate, bytes, LimitRounding::exact), 120 + bytes / 10240.0);
    EXPECT_EQ(stage_time_limit(kForceLoadRate, 10239, LimitRounding::whole_seconds), 120);
    EXPECT_EQ(stage_time_limit(kFastbootRate, 0, LimitRounding::exact), 60);
}

}  // namespace
}  // namespace kuv::engine
