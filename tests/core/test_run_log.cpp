/*
 * Tests the run log and the queue of console lines by comparing what comes out with what was
 * posted. One fixture opens the process's logger on a temporary folder; its tests log, flush, and
 * read the file back, either as raw lines or as records rebuilt by a small parser of the record
 * template. The remaining tests use a logger of their own on a device that is always full, the
 * program's set-up and shut-down in a changed working directory, and a console callback that a
 * condition variable holds. The process's logger and the working directory outlive a single test,
 * so the fixtures' tear-downs close the one and restore the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/console_log.h"
#include "core/errors.h"
#include "core/loggers.h"
#include "temp_folder.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::IsEmpty;

// One record read back from the file. The message may span several lines, joined by "\n" with no
// line break at the end.
struct Record {
    std::string time;
    std::string process;
    std::string thread;
    std::string module;
    std::string function;
    int line = 0;
    std::string level;
    std::string message;
};

// Checks the shape only, not the calendar: a 'd' in the pattern stands for any digit and every
// other character must match itself, so "9999-99-99 99:99:99" passes.
bool is_record_time(std::string_view text) {
    constexpr std::string_view kPattern = "dddd-dd-dd dd:dd:dd";
    if (text.size() != kPattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) {
            return false;
        }
    }
    return true;
}

// Cuts the text up to the next occurrence of the separator off the front; false if there is none.
bool take_until(std::string_view& rest, std::string_view separator, std::string& field) {
    const auto end = rest.find(separator);
    if (end == std::string_view::npos) {
        return false;
    }
    // Both the field and the rest are changed only once the separator is found, so a failed call
    // leaves them as they were.
    field = std::string(rest.substr(0, end));
    rest.remove_prefix(end + separator.size());
    return true;
}

// "{time} - | {process} | {thread} | {module}.{function}: {line} | {level} | - {message}"
std::optional<Record> parse_record_line(const std::string& line) {
    // 24 is the 19 characters of the time plus the 5 of " - | ". The length is tested first
    // because compare() throws when its start lies past the end of the line.
    if (line.size() < 24 || !is_record_time(std::string_view(line).substr(0, 19)) ||
        line.compare(19, 5, " - | ") != 0) {
        return std::nullopt;
    }
    Record record;
    record.time = line.substr(0, 19);
    std::string_view rest = std::string_view(line).substr(24);
    std::string where;
    // Each call takes its field off the front, so the calls must stand in the order of the
    // template. What remains after " | - " is the message, which may therefore contain " | "
    // itself.
    if (!take_until(rest, " | ", record.process) || !take_until(rest, " | ", record.thread) ||
        !take_until(rest, " | ", where) || !take_until(rest, " | - ", record.level)) {
        return std::nullopt;
    }
    // The first dot ends the module and the last ": " starts the line number. In
    // "test_run_log.TestBody: 156" the dot is at 12 and the colon at 21, which gives the function
    // 8 characters from 13 and the number from 23.
    const auto dot = where.find('.');
    const auto colon = where.rfind(": ");
    if (dot == std::string::npos || colon == std::string::npos || colon < dot ||
        where.find_first_not_of("0123456789", colon + 2) != std::string::npos) {
        return std::nullopt;
    }
    record.module = where.substr(0, dot);
    record.function = where.substr(dot + 1, colon - dot - 1);
    record.line = std::stoi(where.substr(colon + 2));
    record.message = std::string(rest);
    const std::set<std::string> levels = {"DEBUG", "INFO", "WARNING", "ERROR"};
    // A line with the right shape but another level word is no record, so parse_records takes it
    // as a continuation.
    return levels.count(record.level) != 0 ? std::optional<Record>(record) : std::nullopt;
}

// Splits a run-log file into records: a line that starts with the record prefix begins one, any other line
// continues the message of the record before it.
std::vector<Record> parse_records(const std::string& text) {
    std::vector<Record> records;
    for (const auto& line : test::split_lines(text)) {
        if (auto record = parse_record_line(line)) {
            records.push_back(std::move(*record));
        } else if (!records.empty()) {
            // Puts back the line break that splitting took away, so the message compares equal to
            // the text that was logged.
            records.back().message += "\n" + line;
        } else {
            // Marks the test as failed but goes on, so the records after the stray line are still
            // returned.
            ADD_FAILURE() << "the file does not begin with a record: " << line;
        }
    }
    return records;
}

// The process's run log, opened on a temporary folder for each test.
class RunLogTest : public testing::Test {
  protected:
    void SetUp() override { logger().open(settings()); }
    void TearDown() override { logger().close(); }

    // Builds a fresh value on each call, so a test can change its copy and reopen the log with it.
    RunLogSettings settings() {
        RunLogSettings settings;
        settings.folder = folder_;
        settings.process_name = "kuv-test";
        settings.report_failure = reports_.sink();
        return settings;
    }

    std::string written() {
        // Records are written apart from the calls that log them, so the file is complete only
        // after a flush. A failed flush fails the test, yet the file is still read to show what
        // did arrive.
        EXPECT_TRUE(logger().flush());
        return test::read_text(folder_ / "run_log_all.log");
    }

    // Must stay above folder_, which is initialised from it; members are built in the order of
    // their declaration.
    test::TempFolder temp_;
    const fs::path folder_ = temp_.path() / "runLogs";
    test::Reports reports_;
};

TEST_F(RunLogTest, WritesEachRecordInTheTemplateByteForByte) {
    const auto before = std::chrono::system_clock::now();
    // If the local hour equalled the UTC hour, the time check further down could not tell local
    // time from UTC, so the test stops here.
    ASSERT_NE(test::local_time_text(before, "%H"), [&] {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(before);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        // Pads the hour to two digits like "%H": 7 becomes 107, then "07".
        return std::to_string(100 + utc.tm_hour).substr(1);
    }()) << "run with TZ=CST-8 so that local time and UTC differ";
    set_current_thread_name("tester");

    std::vector<std::string> expected;  // each record after its time
    // The callers pass __LINE__ - 1, so each expect() has to stay directly below the one-line log
    // call it describes. TestBody is the method that GoogleTest generates around the test's code.
    const auto expect = [&](int line, const char* level, const std::string& message) {
        expected.push_back(" - | kuv-test | tester | test_run_log.TestBody: " + std::to_string(line) + " | " +
                           level + " | - " + message);
    };
    KUV_LOG_DEBUG(std::string("debug text"));
    expect(__LINE__ - 1, "DEBUG", "debug text");
    // Braces and percent signs would be altered or rejected if the message were ever used as a
    // format string.
    KUV_LOG_INFO("braces {} {0} and %s stay as they are");
    expect(__LINE__ - 1, "INFO", "braces {} {0} and %s stay as they are");
    KUV_LOG_WARNING(QStringLiteral("COM7 >>> 端口已断开"));
    expect(__LINE__ - 1, "WARNING", "COM7 >>> 端口已断开");
    KUV_LOG_ERROR(QStringLiteral("COM7") + QStringLiteral(" >>> 烧录失败"));
    expect(__LINE__ - 1, "ERROR", "COM7 >>> 烧录失败");
    // Called without the macro, the member functions must still record this file, function and
    // line as the place of the call.
    logger().info(std::string_view("called as a member"));
    expect(__LINE__ - 1, "INFO", "called as a member");
    logger().warning(QStringLiteral("成员"));
    expect(__LINE__ - 1, "WARNING", "成员");
    logger().error("an error");
    expect(__LINE__ - 1, "ERROR", "an error");
    logger().debug("a debug line");
    expect(__LINE__ - 1, "DEBUG", "a debug line");

    const auto lines = test::split_lines(written());
    const auto after = std::chrono::system_clock::now();
    ASSERT_EQ(lines.size(), expected.size());
    const std::string earliest = test::local_time_text(before, "%Y-%m-%d %H:%M:%S");
    const std::string latest = test::local_time_text(after, "%Y-%m-%d %H:%M:%S");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string time = lines[i].substr(0, 19);
        EXPECT_TRUE(is_record_time(time)) << lines[i];
        // Comparing as text works because the fields have fixed widths and run from year to
        // second. Both bounds are cut to whole seconds, hence the inclusive comparison.
        EXPECT_TRUE(earliest <= time && time <= latest) << time << " is not the local time of the call";
        EXPECT_EQ(lines[i].substr(19), expected[i]);
    }
    EXPECT_THAT(reports_.texts(), IsEmpty());
}

TEST_F(RunLogTest, MessagesWithLineBreaksAndFailuresAreOneRecordEach) {
    struct Case {
        const char* name;
        std::function<void()> log;
        const char* level;
        std::string message;
    };
    const Case cases[] = {
        {"a message of several lines", [] { logger().info("first\nsecond\n  third"); }, "INFO",
         "first\nsecond\n  third"},
        {"a standard failure",
         [] {
             try {
                 throw std::runtime_error("port closed");
             } catch (...) {
                 KUV_LOG_EXCEPTION("download stopped");
             }
         },
         "ERROR", "download stopped\nstd::runtime_error: port closed"},
        {"our own failure kind with a line break in its text",
         [] {
             try {
                 throw IoError("cannot open COM7\nport busy");
             } catch (const std::exception&) {
                 logger().exception(QStringLiteral("打开失败"));
             }
         },
         "ERROR", "打开失败\nkuv::IoError: cannot open COM7\nport busy"},
        {"a failure raised from another",
         [] {
             try {
                 try {
                     throw std::out_of_range("index 9");
                 } catch (...) {
                     // The object thrown here has a library type derived from both Error and
                     // std::nested_exception, yet the record must name kuv::Error, with the inner
                     // failure after it as "caused by".
                     std::throw_with_nested(Error("flash failed"));
                 }
             } catch (...) {
                 KUV_LOG_EXCEPTION("step failed");
             }
         },
         "ERROR", "step failed\nkuv::Error: flash failed\ncaused by std::out_of_range: index 9"},
        {"a failure that is no std::exception",
         [] {
             try {
                 // An int carries no text, so the type's name is all that the record can show.
                 throw 42;
             } catch (...) {
                 KUV_LOG_EXCEPTION("odd failure");
             }
         },
         "ERROR", "odd failure\nint"},
        {"no failure being handled", [] { KUV_LOG_EXCEPTION("nothing"); }, "ERROR",
         "nothing\n(no failure is being handled)"},
    };
    for (const auto& c : cases) {
        c.log();
    }
    // A one-line record after the cases shows that the last of them ended where it should and took
    // nothing in.
    KUV_LOG_INFO("the next record");

    const auto records = parse_records(written());
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i].level, cases[i].level);
        EXPECT_EQ(records[i].message, cases[i].message);
    }
    EXPECT_EQ(records.back().message, "the next record");
}

TEST_F(RunLogTest, RecordsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    // A tiny queue makes the callers outrun the writer and wait for room.
    RunLogSettings small_queue = settings();
    small_queue.queue_records = 8;
    // Reopens the log that SetUp already opened; TearDown closes this one.
    logger().open(std::move(small_queue));

    constexpr int kThreads = 8;
    constexpr int kRecordsEach = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([t] {
            const std::string name = "worker-" + std::to_string(t);
            set_current_thread_name(name);
            for (int i = 0; i < kRecordsEach; ++i) {
                // Every tenth record has two lines, so a record torn apart by another thread's
                // would show up in the parsed messages.
                KUV_LOG_INFO(name + " record " + std::to_string(i) + (i % 10 == 0 ? "\nsecond line" : ""));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto records = parse_records(written());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecordsEach));
    std::map<std::string, int> next_number;
    for (const auto& record : records) {
        // The counter starts at 0 for a new thread name. Threads may interleave freely, but within
        // one thread the numbers must run without a gap, repeat or swap.
        const int number = next_number[record.thread]++;
        ASSERT_EQ(record.message, record.thread + " record " + std::to_string(number) +
                                      (number % 10 == 0 ? "\nsecond line" : ""));
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next_number["worker-" + std::to_string(t)], kRecordsEach);
    }
    EXPECT_THAT(reports_.texts(), IsEmpty());
}

TEST(RunLogFailure, AFailedWriteIsReportedOnceWithoutDisturbingTheCaller) {
    test::TempFolder temp;
    fs::create_directories(temp.path() / "runLogs");
    // /dev/full can be opened like a file, but writing to it fails with "No space left on device",
    // so opening succeeds and only the writes fail.
    fs::create_symlink("/dev/full", temp.path() / "runLogs" / "run_log_all.log");
    test::Reports reports;
    RunLogSettings settings;
    settings.folder = temp.path() / "runLogs";
    settings.report_failure = reports.sink();

    Logger log;
    log.open(std::move(settings));
    log.info("first");
    try {
        throw Error("boom");
    } catch (...) {
        log.exception("second");
    }
    log.warning("third");
    // True is expected although no record could be stored: a flush tells that the writer got
    // through its queue, not that the text reached the disk.
    EXPECT_TRUE(log.flush()) << "the writer goes on after failed writes";

    const auto texts = reports.texts();
    ASSERT_EQ(texts.size(), 1U) << "once, not once per record: " << testing::PrintToString(texts);
    EXPECT_THAT(texts[0], HasSubstr("cannot write to"));
    EXPECT_THAT(texts[0], HasSubstr("No space left on device"));
}

// The program's own set-up, in a working directory of the test's.
class RunLogSetUpTest : public testing::Test {
  protected:
    void TearDown() override {
        // The log is closed before the directory is left, and both happen before temp_ is
        // destroyed, which comes after TearDown.
        shutdown_run_log();
        fs::current_path(original_);
    }

    void enter(const fs::path& folder) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }

    // Taken when the fixture is built, before enter() can change the directory.
    const fs::path original_ = fs::current_path();
    test::TempFolder temp_;
};

TEST_F(RunLogSetUpTest, WritesUnderTheWorkingDirectoryFromSetUpToShutDownAndNowhereElse) {
    enter(temp_.path() / "station");
    KUV_LOG_INFO("before set-up");
    EXPECT_FALSE(fs::exists("runLogs")) << "logging alone creates nothing";

    std::ostringstream errors;
    ASSERT_TRUE(setup_run_log(errors));
    KUV_LOG_INFO("after set-up");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    spdlog::info("the library's own default logger");
    // Flushes all open output streams, so text still held in a stdio buffer would be captured too.
    std::fflush(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    shutdown_run_log();
    KUV_LOG_INFO("after shut-down");

    const auto records =
        parse_records(test::read_text(temp_.path() / "station" / "runLogs" / "run_log_all.log"));
    // Of the four messages logged, only the one between set-up and shut-down may be in the file;
    // the library's default logger must not reach it either.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "after set-up");
    EXPECT_EQ(records[0].thread, "MainThread");
    EXPECT_EQ(records[0].process, "test_run_log");
    EXPECT_EQ(errors.str(), "");
}

TEST_F(RunLogSetUpTest, AFolderOrFileThatCannotBeCreatedFailsWithTheFileSystemsMessage) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string printed;
    };
    const Case cases[] = {
        {"a file holds the folder's name", [] { test::write_text("runLogs", "not a folder"); },
         "cannot create the run log folder runLogs: Not a directory\n"},
        {"a folder holds the file's name", [] { fs::create_directories("runLogs/run_log_all.log"); },
         "cannot open the run log file runLogs/run_log_all.log: Is a directory\n"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered folder, so the obstacle of the first cannot affect the
        // second.
        enter(temp_.path() / std::to_string(number++));
        c.prepare();
        std::ostringstream errors;
        EXPECT_FALSE(setup_run_log(errors));
        EXPECT_EQ(errors.str(), c.printed);
        EXPECT_FALSE(logger().flush()) << "the log stays closed";
    }
}

// A console that holds every write (a selection in its window, the Pause key) holds only the writer: posting
// never waits, the lines come out in order once the console lets go, and the lines beyond the limit are left
// out and counted before the next line written.
TEST(QueuedConsoleLines, PostingNeverWaitsForAConsoleThatHoldsItsWrites) {
    using namespace std::chrono_literals;
    // Shared between the test and the writer. These variables are declared before the queue so
    // that they outlive it and the callback that refers to them.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    bool entered = false;
    std::vector<std::string> written;
    QueuedConsoleLines lines(
        [&](std::FILE*, std::string_view line) {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            // Waiting releases the mutex, which lets the test look at entered and clear held while
            // the writer stands here.
            changed.wait(lock, [&] { return !held; });
            written.emplace_back(line);
        },
        3);
    lines.post(stdout, "line 0");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));  // the writer is held in line 0
    }
    const auto before = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
        lines.post(stdout, "line " + std::to_string(i));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(lines.drain(50ms));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held = false;
    }
    changed.notify_all();
    ASSERT_TRUE(lines.drain(5s));
    // The note about the 2 lost lines appears only ahead of a further line, so one more is posted.
    // The callback ignores the stream, so stderr lands in the same list.
    lines.post(stderr, "line 6");
    ASSERT_TRUE(lines.drain(5s));
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(written,
              (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3",
                                        "(2 lines left out: the console did not take them)", "line 6"}));
}

}  // namespace
}  // namespace kuv
