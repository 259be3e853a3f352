#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/console_log.h"

namespace kuv {
namespace {

void write_records() {
    KUV_CLOG_INFO("version {braces} stay as they are");
    KUV_CLOG_WARNING("file images/a.img not found");
    KUV_CLOG_CRITICAL("abort: ctrl+c");
    KUV_CLOG_DEBUG("sent pkt 0");
}

TEST(ConsoleLog, RecordsHaveTheFiveFieldsOfTheRunLog) {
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
        const QRegularExpression expected(stamp + QRegularExpression::escape(tails[i]) + QStringLiteral("$"));
        EXPECT_TRUE(expected.match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

}  // namespace
}  // namespace kuv
