#pragma once
// Window tests run in a working folder of their own (the slot cache lives at ./runLogs/cache.txt), with
// helpers to write configurations and to wait for what the window shows.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/board_record.h"
#include "support/temp_folder.h"

namespace kuv::station::testing {

class WorkingFolder {
  public:
    WorkingFolder() : previous_(QDir::currentPath()) {
        std::filesystem::create_directories(folder_.path() / "runLogs");
        QDir::setCurrent(QString::fromStdString(folder_.path().string()));
    }
    ~WorkingFolder() { QDir::setCurrent(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    QString qpath(const std::string& relative) const {
        return QString::fromStdString((folder_.path() / relative).string());
    }

    // Writes a configuration file (creating its folders) and returns its full path with "/" separators.
    QString write_config(const std::string& relative, const std::string& sections) const {
        const std::filesystem::path file = folder_.path() / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "<kuv>" << sections << "</kuv>";
        return QString::fromStdString(file.string());
    }

    QByteArray cache_bytes() const {
        QFile file(QStringLiteral("runLogs/cache.txt"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void write_cache(const QByteArray& bytes) const {
        QFile file(QStringLiteral("runLogs/cache.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The result records under runLogs/results, oldest first (their names begin with the time they were
    // written); a file that is not a record fails the test.
    std::vector<engine::BoardRecord> records() const {
        std::vector<std::filesystem::path> files;
        const std::filesystem::path folder = folder_.path() / "runLogs" / "results";
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        std::vector<engine::BoardRecord> records;
        for (const std::filesystem::path& file : files) {
            QFile record(QString::fromStdString(file.string()));
            EXPECT_TRUE(record.open(QIODevice::ReadOnly)) << file;
            try {
                records.push_back(engine::parse_record(record.readAll()));
            } catch (const engine::RecordFormatError& error) {
                ADD_FAILURE() << file << ": " << error.what();
            }
        }
        return records;
    }

  private:
    test::TempFolder folder_;
    QString previous_;
};

// Processes events until `done` holds; false when `timeout` ran out first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

// The lines of a log view.
inline QStringList lines_of(const QTextDocument& document) {
    return document.toPlainText().split(QLatin1Char('\n'));
}

}  // namespace kuv::station::testing
