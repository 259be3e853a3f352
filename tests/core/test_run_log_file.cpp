#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/run_log_file.h"
#include "support/small_file_system.h"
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
    ASSERT_EQ(reports.size(), 1U) << "said once, not once per full file nor per record";
    EXPECT_THAT(reports[0], AllOf(HasSubstr("cannot set"), HasSubstr("File name too long"),
                                  HasSubstr("writing on in it")));
}

// Every file of the log in the order it was written: the files set aside under the fixed clock's stamp by
// their counter, then the log.
std::string written_in_order(const fs::path& folder) {
    const std::string stamp = test::local_time_text(fixed_clock(), "%Y-%m-%d_%H-%M-%S");
    std::string text;
    for (int counter = 0;; ++counter) {
        const fs::path set_aside =
            folder / ("run_log_all." + stamp + (counter == 0 ? "" : "." + std::to_string(counter)) + ".log");
        if (!fs::exists(set_aside)) {
            break;
        }
        text += test::read_text(set_aside);
    }
    return text + test::read_text(folder / "run_log_all.log");
}

TEST_F(RunLogFileTest, RecordsWaitInMemoryWhileTheFolderIsGoneAndAreWrittenWhenItReturns) {
    RunLogFile file(folder_, "run_log_all.log", policy(50, fixed_clock));
    file.write(record(0, 20));
    fs::remove_all(folder_);    // record 0 goes with it
    file.write(record(1, 20));  // full: the file cannot be set aside nor begun anew
    file.write(record(2, 20));
    fs::create_directories(folder_);
    file.write(record(3, 20));

    EXPECT_EQ(written_in_order(folder_), record(1, 20) + record(2, 20) + record(3, 20));
    const auto reports = reports_.texts();
    ASSERT_FALSE(reports.empty());
    EXPECT_THAT(reports, testing::Contains(AllOf(HasSubstr("cannot open the run log file"),
                                                 HasSubstr("No such file or directory"),
                                                 HasSubstr("kept in memory"))));
    EXPECT_THAT(reports.back(),
                AllOf(HasSubstr("is written again"), HasSubstr("every record kept meanwhile")));
}

// Deleted while the log is open, without a rotation to notice: no record goes into the deleted file.
TEST_F(RunLogFileTest, ALogDeletedWhileOpenIsBegunAnewOrItsRecordsWaitForTheFolder) {
    struct Case {
        const char* what;
        bool folder_too;
    };
    for (const Case c : {Case{"the file", false}, Case{"the folder", true}}) {
        SCOPED_TRACE(c.what);
        RunLogFile file(folder_, "run_log_all.log", policy(1'000'000));
        file.write(record(0, 20));
        if (c.folder_too) {
            fs::remove_all(folder_);
        } else {
            fs::remove(folder_ / "run_log_all.log");
        }
        file.write(record(1, 20));
        file.write(record(2, 20));
        fs::create_directories(folder_);
        file.write(record(3, 20));
        EXPECT_EQ(test::read_text(folder_ / "run_log_all.log"),
                  record(1, 20) + record(2, 20) + record(3, 20));
        fs::remove_all(folder_);
    }
    EXPECT_THAT(reports_.texts(), testing::Contains(HasSubstr("No such file or directory")));
}

// On a disk that fills up: the download's records go on being taken, the failure is said once and again
// when there is space, no record is cut where the disk ran out, and none is lost.
TEST_F(RunLogFileTest, AFullDiskIsSaidOnceAndAgainWhenThereIsSpaceWithNoRecordCutOrLost) {
    test::SmallFileSystem disk(temp_.path() / "disk", 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const fs::path folder = disk.path() / "runLogs";
    fs::create_directories(folder);
    test::write_text(disk.path() / "room", std::string(12 * 1024, 'r'));
    RunLogFile file(folder, "run_log_all.log", policy(1'000'000));
    std::string everything;
    int number = 0;
    // 1000-byte records do not end on the disk's page bounds: the one that meets the full disk goes out in
    // part.
    for (; number < 200 && reports_.texts().empty(); ++number) {
        file.write(record(number, 985));
        everything += record(number, 985);
    }
    ASSERT_EQ(reports_.texts().size(), 1U) << "the disk never filled";
    EXPECT_THAT(reports_.texts()[0], HasSubstr("No space left on device"));
    for (int more = 0; more < 3; ++more, ++number) {
        file.write(record(number, 985));
        everything += record(number, 985);
    }
    EXPECT_EQ(reports_.texts().size(), 1U) << "said again while nothing changed";

    fs::remove(disk.path() / "room");
    file.write(record(number, 985));
    everything += record(number, 985);

    EXPECT_EQ(test::read_text(folder / "run_log_all.log"), everything);
    ASSERT_EQ(reports_.texts().size(), 2U);
    EXPECT_THAT(reports_.texts()[1], HasSubstr("is written again"));
}

}  // namespace
}  // namespace kuv
