#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/run_log_file.h"
#include "temp_folder.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testing::AllOf;
using testing::HasSubstr;

constexpr auto kWeek = hours(24 * 7);

class RunLogFileTest : public testing::Test {
  protected:
    RunLogFilePolicy policy(std::uintmax_t rotation_bytes, std::chrono::system_clock::time_point (*clock)() =
                                                               std::chrono::system_clock::now) {
        return RunLogFilePolicy{rotation_bytes, kWeek, clock, reports_.sink()};
    }

    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempFolder temp_;
    const fs::path folder_ = temp_.path() / "runLogs";
    test::Reports reports_;
};

std::chrono::system_clock::time_point fixed_clock() {
    return std::chrono::system_clock::from_time_t(1709618829);
}

std::string record(int number, std::size_t padding) {
    return "record " + std::to_string(number) + " " + std::string(padding, 'x') + "\n";
}

TEST_F(RunLogFileTest, SetsFullFilesAsideWithoutLosingOrSplittingRecords) {
    fs::create_directories(folder_);
    const std::string previous_run = "previous run line\nprevious run line\nprevious run line\n";
    test::write_text(folder_ / "run_log_all.log", previous_run);
    constexpr std::uintmax_t kLimit = 100;
    std::string everything = previous_run;
    {
        // A fixed clock puts every rotation in the same second: the names must still not collide.
        RunLogFile file(folder_, "run_log_all.log", policy(kLimit, fixed_clock));
        for (int number = 0; number < 25; ++number) {
            // The first record brings the file exactly to the limit, which is still allowed. One record is
            // larger than the limit on its own: it gets a file to itself rather than being lost.
            const std::size_t padding = number == 0    ? 36
                                        : number == 12 ? 150
                                                       : static_cast<std::size_t>(number * 7 % 30);
            const std::string text = record(number, padding);
            file.write(text);
            everything += text;
        }
    }
    EXPECT_THAT(reports_.texts(), testing::IsEmpty());

    const std::string stamp = test::local_time_text(fixed_clock(), "%Y-%m-%d_%H-%M-%S");
    const auto set_aside = [&](int counter) {
        return folder_ /
               ("run_log_all." + stamp + (counter == 0 ? "" : "." + std::to_string(counter)) + ".log");
    };
    std::vector<fs::path> in_order;
    for (int counter = 0; fs::exists(set_aside(counter)); ++counter) {
        in_order.push_back(set_aside(counter));
    }
    ASSERT_GT(in_order.size(), 2U) << "the records should have filled several files";
    in_order.push_back(folder_ / "run_log_all.log");
    EXPECT_EQ(files().size(), in_order.size()) << "only the log and its set-aside files";

    std::string concatenated;
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        SCOPED_TRACE(in_order[i].filename().string());
        const std::string text = test::read_text(in_order[i]);
        concatenated += text;
        const auto lines = test::split_lines(text);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(text.size() <= kLimit || lines.size() == 1)
            << "past the limit with " << lines.size() << " records";
        if (i + 1 < in_order.size()) {
            const auto next_first = test::split_lines(test::read_text(in_order[i + 1])).front();
            EXPECT_GT(text.size() + next_first.size() + 1, kLimit)
                << "set aside while the next record still fitted";
        }
    }
    EXPECT_EQ(concatenated, everything);
}

TEST_F(RunLogFileTest, RotationDeletesOnlyThisLogsSetAsideFilesOlderThanAWeek) {
    struct Case {
        const char* name;
        std::chrono::system_clock::duration age;
        bool kept;
    };
    const Case cases[] = {
        {"run_log_all.2024-01-01_00-00-00.log", kWeek + hours(1), false},
        {"run_log_all.2024-01-01_00-00-00.3.log", kWeek + hours(1), false},
        {"run_log_all.2024-01-02_00-00-00.log", kWeek - hours(1), true},
        {"cache.txt", kWeek * 4, true},
        {"run_log_cli_2024-01-01_COM7.log", kWeek * 4, true},
        {"other.2024-01-01_00-00-00.log", kWeek * 4, true},
        {"run_log_all.2024-01-0x_00-00-00.log", kWeek * 4, true},
        {"run_log_all.2024-01-01_00-00-00.log.bak", kWeek * 4, true},
    };
    fs::create_directories(folder_);
    for (const auto& c : cases) {
        test::write_text(folder_ / c.name, "old\n");
        fs::last_write_time(folder_ / c.name, fs::file_time_type::clock::now() - c.age);
    }
    RunLogFile file(folder_, "run_log_all.log", policy(50));
    const auto files_before = files().size();
    file.write(record(1, 30));
    file.write(record(2, 30));

    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder_ / c.name), c.kept) << c.name;
    }
    EXPECT_EQ(files().size(), files_before - 2 + 1) << "the file just set aside stays";
    EXPECT_EQ(test::read_text(file.path()), record(2, 30));
    EXPECT_THAT(reports_.texts(), testing::IsEmpty());
}

TEST_F(RunLogFileTest, WhenTheFullFileCannotBeSetAsideItWritesOnAndRetriesAfterAnotherFullFile) {
    // Setting aside adds a stamp to the name, which makes it longer than a file name may be.
    const std::string long_name = std::string(240, 'r') + ".log";
    RunLogFile file(folder_, long_name, policy(100));
    std::string everything;
    for (int number = 0; number < 10; ++number) {
        file.write(record(number, 20));  // 30 bytes: three fit, the fourth starts a new file
        everything += record(number, 20);
    }
    EXPECT_EQ(test::read_text(folder_ / long_name), everything);
    EXPECT_EQ(files(), std::vector<std::string>{long_name});
    const auto reports = reports_.texts();
    EXPECT_EQ(reports.size(), 3U) << "one report per full file, not one per record";
    for (const auto& text : reports) {
        EXPECT_THAT(text, AllOf(HasSubstr("cannot set"), HasSubstr("File name too long")));
    }
}

TEST_F(RunLogFileTest, RecordsThatCannotBeWrittenAreDroppedAndReportedUntilTheFolderReturns) {
    RunLogFile file(folder_, "run_log_all.log", policy(50));
    file.write(record(0, 20));
    fs::remove_all(folder_);
    file.write(record(1, 20));  // full: the file cannot be set aside nor begun anew
    file.write(record(2, 20));
    fs::create_directories(folder_);
    file.write(record(3, 20));

    EXPECT_EQ(test::read_text(folder_ / "run_log_all.log"), record(3, 20));
    const auto reports = reports_.texts();
    const auto dropped = std::count_if(reports.begin(), reports.end(), [](const std::string& text) {
        return text.find("a record was dropped: cannot open the run log file") != std::string::npos &&
               text.find("No such file or directory") != std::string::npos;
    });
    EXPECT_EQ(dropped, 2) << testing::PrintToString(reports);
    EXPECT_THAT(reports, testing::Contains(HasSubstr("cannot set")));
}

}  // namespace
}  // namespace kuv
