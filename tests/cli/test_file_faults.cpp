// Files a user relies on (a board's result record, the window's slot cache, the report page) on a disk that
// fails under them: full, read-only, or the folder gone (a share that went away). A write that fails
// leaves the previous files as they were, with nothing empty, cut or temporary beside them, says why, and
// works again once the disk does; a record the folder did not take waits and is written then.
#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "cli/yield_report.h"
#include "core/errors.h"
#include "core/whole_file.h"
#include "engine/record_keeper.h"
#include "station/slot_cache.h"
#include "support/small_file_system.h"
#include "support/temp_folder.h"

namespace kuv {
namespace {

namespace fs = std::filesystem;
using engine::BoardRecord;
using engine::OutcomeKind;

enum class Fault { full, read_only, removed };
enum class Target { record, slot_cache, report_page };

// One combination of fault and writer, with the text its failure must contain. The text depends on
// the writer as well as on the fault: a read-only disk gives "Read-only file system" for a record,
// but "is not writable" for the slot cache and the page.
struct Case {
    Fault fault;
    Target target;
    const char* reason;  // part of the failure's text
};

std::string name_of(Fault fault) {
    switch (fault) {
        case Fault::full:
            return "Full";
        case Fault::read_only:
            return "ReadOnly";
        case Fault::removed:
            return "FolderGone";
    }
    return "";
}

std::string name_of(Target target) {
    switch (target) {
        case Target::record:
            return "Record";
        case Target::slot_cache:
            return "SlotCache";
        case Target::report_page:
            return "ReportPage";
    }
    return "";
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. A
// failing case then prints as "FullRecord" instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << name_of(c.fault) << name_of(c.target);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
    // Keyed by file name, so two snapshots compare equal whatever order the directory is listed
    // in. A leftover temporary file shows up as an extra key.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] = read_bytes(entry.path());
    }
    return files;
}

// The times are fixed, so two boards differ here by port and outcome alone. An outcome other than
// done carries a failure text.
BoardRecord board(const std::string& port, OutcomeKind kind) {
    BoardRecord record;
    record.port = port;
    record.started = "2026-12-15T04:00:00.000";
    record.seconds = 2.5;
    record.outcome = {kind, kind == OutcomeKind::done ? "" : "serial phase failed: error sending frame 0"};
    record.images = {{"loader", "force-load", 98304, 0.5, "ok"}};
    record.log_path = "/srv/line/runLogs/run_log_cli_20261215040000_usb1-4.log";
    return record;
}

class SmallDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the mounted disk no fault can be produced. Skipping in SetUp also keeps the test
        // body from running.
        if (!disk_.mounted()) {
            GTEST_SKIP() << disk_.why();
        }
        fs::create_directories(folder_);
    }

    // Makes the fault happen to the folder (full disk, read-only disk, the folder gone) and undoes it.
    void apply(Fault fault) {
        switch (fault) {
            case Fault::full:
                disk_.fill();
                return;
            case Fault::read_only:
                ASSERT_TRUE(disk_.set_read_only(true));
                return;
            case Fault::removed:
                // The rename stays on the same disk, so the files keep their bytes and undo can
                // bring them back for the comparison.
                fs::rename(folder_, away_);
                return;
        }
    }
    void undo(Fault fault) {
        switch (fault) {
            case Fault::full:
                disk_.free_space();
                return;
            case Fault::read_only:
                ASSERT_TRUE(disk_.set_read_only(false));
                return;
            case Fault::removed:
                // Checked before the rename back, while a folder made anew by the failed write
                // would still be visible at the old path.
                EXPECT_FALSE(fs::exists(folder_)) << "the folder was made anew while it was gone";
                fs::rename(away_, folder_);
                return;
        }
    }

    // Members are built in this order and destroyed in reverse: the disk lies inside the work
    // folder, and both paths below are taken from the disk. Moving a line up would use something
    // not built yet.
    test::TempFolder work_;
    test::SmallFileSystem disk_{work_.path() / "disk", 64 * 1024};
    const fs::path folder_ = disk_.path() / "results";
    const fs::path away_ = disk_.path() / "away";
};

class FileFaultTest : public SmallDiskTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FileFaultTest, AFailedWriteKeepsThePreviousFileSaysWhyAndWorksOnceTheDiskDoes) {
    const Case& c = GetParam();
    // One keeper serves the whole test, because the record that could not be written waits in it
    // until retry().
    engine::RecordKeeper keeper(folder_);
    const QString cache = QString::fromStdString((folder_ / "cache.txt").string());

    // What the user has before the fault; then a write that the fault meets, and the same once it is gone.
    std::function<std::string()> write_during_fault;
    // The first function returns the failure's text, or an empty string if the write went through.
    // An empty string contains none of the expected reasons, so an unexpected success fails the
    // test too.
    std::function<void()> write_after_fault;
    switch (c.target) {
        case Target::record:
            ASSERT_TRUE(keeper.keep(board("/usb/1-4", OutcomeKind::done)).record.written());
            write_during_fault = [&] {
                // keep() reports the failure in its result instead of throwing, and counts the
                // record as waiting; the slot cache and the report page throw IoError.
                const engine::KeptRecords kept = keeper.keep(board("/usb/1-5", OutcomeKind::channel_failure));
                EXPECT_EQ(kept.waiting, 1U);
                EXPECT_EQ(keeper.waiting(), 1U);
                return kept.record.failure;
            };
            write_after_fault = [&] {
                // retry() returns the one record that waited, and its file is parsed again to show
                // that outcome and images survived the wait.
                const std::vector<engine::RecordWrite> late = keeper.retry();
                ASSERT_EQ(late.size(), 1U);
                EXPECT_EQ(late[0].port, "/usb/1-5");
                EXPECT_EQ(keeper.waiting(), 0U);
                const BoardRecord written =
                    engine::parse_record(QByteArray::fromStdString(read_bytes(late[0].path)));
                EXPECT_EQ(written.outcome.kind, OutcomeKind::channel_failure);
                EXPECT_EQ(written.images.size(), 1U);
            };
            break;
        case Target::slot_cache:
            station::save_slot_config(cache, QStringLiteral("1"), 0, QStringLiteral("/cfg/a.xml"));
            write_during_fault = [&] {
                try {
                    station::save_slot_config(cache, QStringLiteral("2"), 0, QStringLiteral("/cfg/b.xml"));
                } catch (const IoError& failure) {
                    return std::string(failure.what());
                }
                return std::string();
            };
            // The same save is repeated. Slot 1 must still hold the path stored before the fault,
            // beside the new one for slot 2.
            write_after_fault = [&] {
                station::save_slot_config(cache, QStringLiteral("2"), 0, QStringLiteral("/cfg/b.xml"));
                EXPECT_EQ(station::cached_config_paths(cache, QStringLiteral("1"), 0),
                          QStringList{QStringLiteral("/cfg/a.xml")});
                EXPECT_EQ(station::cached_config_paths(cache, QStringLiteral("2"), 0),
                          QStringList{QStringLiteral("/cfg/b.xml")});
            };
            break;
        case Target::report_page:
            engine::write_record(folder_, board("/usb/1-4", OutcomeKind::done));
            cli::write_yield_report(folder_);
            // A board more since the last page: the next page differs from it.
            engine::write_record(folder_, board("/usb/1-5", OutcomeKind::channel_failure));
            write_during_fault = [&] {
                try {
                    cli::write_yield_report(folder_);
                } catch (const IoError& failure) {
                    return std::string(failure.what());
                }
                return std::string();
            };
            write_after_fault = [&] {
                cli::write_yield_report(folder_);
                const std::string page = read_bytes(folder_ / cli::kReportPage);
                EXPECT_NE(page.find("Failed boards (1)"), std::string::npos);
                // "</html>" and the newline are eight characters, so a page cut short does not end
                // this way.
                EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
            };
            break;
    }
    // Taken after the set-up and before the fault, so it holds just what the user had.
    const auto before = contents(folder_);

    apply(c.fault);
    // The text is checked after the write but the folder is compared only after undo, since a
    // removed folder cannot be listed. The comparison still comes before the second write, which
    // is meant to change the files.
    const std::string failure = write_during_fault();
    EXPECT_NE(failure.find(c.reason), std::string::npos) << "failure: \"" << failure << "\"";
    undo(c.fault);
    EXPECT_EQ(contents(folder_), before) << "the previous files changed, or a file was left beside them";

    write_after_fault();
    // Looks at the sizes once more after the successful write, when new files may have joined the
    // old ones.
    EXPECT_EQ(std::count_if(fs::directory_iterator(folder_), fs::directory_iterator(),
                            [](const fs::directory_entry& entry) { return entry.file_size() == 0; }),
              0)
        << "an empty file";
}

// A disk with room for only part of the file: what went out is not left behind, cut or whole, and the
// previous file stays.
TEST_F(SmallDiskTest, AFileThatFitsOnlyInPartLeavesNothingBehind) {
    const fs::path file = folder_ / "report.html";
    write_whole_file(file, QByteArray(3000, 'a'));
    const auto before = contents(folder_);

    disk_.fill();
    // Room for 4096 bytes takes the start of the 10000 but not the rest, so the write fails midway
    // and not at its first byte.
    disk_.free_some(4096);
    try {
        write_whole_file(file, QByteArray(10000, 'b'));
        ADD_FAILURE() << "10000 bytes were written into one page of room";
    } catch (const IoError& failure) {
        // The text must speak of the bytes written, which tells a partial write from one that
        // could not begin.
        EXPECT_NE(std::string(failure.what()).find("bytes were written"), std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(contents(folder_), before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FileFaultTest, ::testing::Values(
    Case{Fault::full, Target::record, "No space left on device"},
    Case{Fault::full, Target::slot_cache, "No space left on device"},
    Case{Fault::full, Target::report_page, "No space left on device"},
    Case{Fault::read_only, Target::record, "Read-only file system"},
    Case{Fault::read_only, Target::slot_cache, "is not writable"},
    Case{Fault::read_only, Target::report_page, "is not writable"},
    Case{Fault::removed, Target::record, "is not there"},
    Case{Fault::removed, Target::slot_cache, "No such file or directory"},
    Case{Fault::removed, Target::report_page, "No such file or directory"}),
    [](const ::testing::TestParamInfo<Case>& param) {
        // The name becomes part of the test's name, for example "FullRecord" or
        // "FolderGoneSlotCache". GoogleTest needs it to be unique and without blanks, hence a pair
        // may appear once in the list.
        return name_of(param.param.fault) + name_of(param.param.target);
    });
// clang-format on

}  // namespace
}  // namespace kuv
