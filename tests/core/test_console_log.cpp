/*
 * Checks the console log through the file it writes. One test logs four records with the macros,
 * flushes, and matches each line whole. The other opens a log on a small disk, fills the disk,
 * logs, frees space and logs again, checking both what the callback was told and the order of the
 * records in the file.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "core/console_log.h"
#include "support/small_file_system.h"
#include "support/temp_folder.h"

namespace kuv {
namespace {

// The records carry this function's name, so renaming it breaks the expected lines. The braces in
// the first message show that a message isn't read as a format string.
void write_records() {
    KUV_CLOG_INFO("version {braces} stay as they are");
    KUV_CLOG_WARNING("file images/a.img not found");
    KUV_CLOG_CRITICAL("abort: ctrl+c");
    KUV_CLOG_DEBUG("sent pkt 0");
}

TEST(ConsoleLog, RecordsHaveTheFiveFieldsOfTheRunLog) {
    // Logged before a file is chosen, so it must not count among the four lines expected below.
    KUV_CLOG_INFO("before the start: dropped");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run_log_cli_20240501123456_usb1-4.log"));
    start_console_log(path.toStdString());
    write_records();
    flush_console_log();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    const QString stamp = QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - root - )");
    const QStringList tails = {
        QStringLiteral("INFO  - write_records - version {braces} stay as they are"),
        QStringLiteral("WARNING  - write_records - file images/a.img not found"),
        QStringLiteral("CRITICAL  - write_records - abort: ctrl+c"),
        QStringLiteral("DEBUG  - write_records - sent pkt 0"),
    };
    for (int i = 0; i < lines.size(); ++i) {
        // The messages hold characters with a meaning in a pattern, such as braces, dots and a
        // plus, so they are escaped. The stamp stays a pattern because the time differs on each
        // run.
        const QRegularExpression expected(stamp + QRegularExpression::escape(tails[i]) + QStringLiteral("$"));
        EXPECT_TRUE(expected.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

// A board's log on a disk that is full: the records wait, the failure is said once to where the console
// says things, and again when there is space, and then every record is in the file.
TEST(ConsoleLog, AFullDiskIsSaidOnceAndTheRecordsWaitForSpace) {
    test::TempFolder work;
    test::SmallFileSystem disk(work.path() / "disk", 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    std::vector<std::string> said;
    const std::string path = (disk.path() / "run_log_cli_20240501123456_usb1-4.log").string();
    const auto log = open_console_log_file(path, [&said](const std::string& text) { said.push_back(text); });
    // Filled after the log is opened, so that it is the writes that fail and not the opening.
    disk.fill();
    for (int number = 0; number < 3; ++number) {
        log->info("record {}", number);
    }
    // Three records met the full disk, but the callback is told once, not once per record.
    ASSERT_EQ(said.size(), 1U);
    EXPECT_NE(said[0].find("No space left on device"), std::string::npos) << said[0];

    disk.free_space();
    log->info("record {}", 3);
    ASSERT_EQ(said.size(), 2U);
    EXPECT_NE(said[1].find("written again"), std::string::npos) << said[1];
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The three records that waited and the one logged after space came back, in the order they
    // were logged.
    ASSERT_EQ(lines.size(), 4);
    for (int number = 0; number < 4; ++number) {
        EXPECT_TRUE(lines[number].endsWith(QStringLiteral(" - record %1").arg(number)))
            << lines[number].toStdString();
    }
}

}  // namespace
}  // namespace kuv
