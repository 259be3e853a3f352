// Line mode's record of one board, built from the engine's events as a session reports them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/board_tracker.h"
#include "support/temp_folder.h"

namespace kuv::cli {
namespace {

namespace fs = std::filesystem;
using engine::Event;

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A configuration whose fastboot images lie in a folder with a blank in its name, as on a line's server.
class BoardTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(work_.path() / "My Images" / "boot.img", std::string(1000, 'b'));
        write_file(work_.path() / "My Images" / "dtbo.img", std::string(300, 'd'));
        write_file(xml_, R"(<?xml version="1.0" encoding="utf-8"?>
<kuv>
  <bootloader tool="fastboot" cycle="1">
    <image name="boot" partition="boot" path="My Images/boot.img" cycle="1"/>
    <command name="getvar product"/>
    <image name="dtbo" partition="dtbo" path=")" +
                             (work_.path() / "My Images" / "dtbo.img").string() + R"(" cycle="1"/>
  </bootloader>
</kuv>)");
    }

    // The command line the fastboot phase prints for a flash, joined with blanks as it is.
    std::string flash_line(const std::string& partition, const std::string& file) const {
        return "/usr/bin/fastboot -s tcp:127.0.0.1:5555 flash " + partition + " " +
               (work_.path() / "My Images" / file).string();
    }

    engine::BoardRecord record_of(const std::vector<Event>& events) {
        BoardTracker tracker("/usb/1-4", fastboot_runs_of(xml_.string()),
                             [this](const std::string& line) { said_.push_back(line); });
        for (const Event& event : events) {
            tracker.track(event);
        }
        return tracker.finish(engine::Outcome{}, 1.0);
    }

    test::TempFolder work_;
    fs::path xml_ = work_.path() / "kuv_all.xml";
    std::vector<std::string> said_;
};

struct Expected {
    std::string name;
    std::string phase;
    std::int64_t size;
    std::string result;
};

void expect_images(const engine::BoardRecord& record, const std::vector<Expected>& expected) {
    ASSERT_EQ(record.images.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(record.images[i].name, expected[i].name);
        EXPECT_EQ(record.images[i].phase, expected[i].phase);
        EXPECT_EQ(record.images[i].size, expected[i].size);
        EXPECT_EQ(record.images[i].result, expected[i].result);
    }
}

TEST_F(BoardTrackerTest, ForceLoadImagesAndTheParameterSequences) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<Expected> images;
    };
    const std::vector<Case> cases = {
        {"DDR parameters sent in segments",
         {engine::ImageStarted{"ddr_param", "0x5"}, engine::DdrStarted{}, engine::DdrHeaderLength{64},
          engine::FramesPrepared{engine::FrameSource::file_segment, 100}, engine::DdrSegmentRequested{0, 50},
          engine::FramesPrepared{engine::FrameSource::file_segment, 50}, engine::DdrFinished{},
          engine::EntryDone{}},
         {{"ddr_param", "force-load", 150, "ok"}}},
        {"DDR parameter file missing: the entry is skipped",
         {engine::ImageStarted{"ddr_param", "0x5"}, engine::DdrStarted{},
          engine::DdrFileMissing{"/srv/images/ddr.bin"}, engine::EntryDone{},
          engine::ImageStarted{"loader", "0x7"}, engine::FramesPrepared{engine::FrameSource::whole_file, 70},
          engine::ImageDone{"loader"}, engine::EntryDone{}},
         {{"ddr_param", "force-load", 0, "missing"}, {"loader", "force-load", 70, "ok"}}},
        {"ordinary image missing",
         {engine::ImageStarted{"loader", "0x7"}, engine::ImageFileMissing{"images/loader.img"},
          engine::EntryDone{}},
         {{"loader", "force-load", 0, "missing"}}},
        {"session ended in the middle of an image",
         {engine::ImageStarted{"loader", "0x7"}, engine::FramesPrepared{engine::FrameSource::whole_file, 70}},
         {{"loader", "force-load", 70, "failed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_images(record_of(c.events), c.images);
    }
}

TEST_F(BoardTrackerTest, FlashedImagesTakeTheirFileFromThePlanEvenWithABlankInItsPath) {
    const engine::BoardRecord record = record_of({
        engine::FastbootStarted{},
        engine::FastbootCommand{flash_line("boot", "boot.img")},
        engine::EntryDone{},
        engine::FastbootCommand{"/usr/bin/fastboot -s tcp:127.0.0.1:5555 getvar product"},
        engine::EntryDone{},
        engine::FastbootCommand{flash_line("dtbo", "dtbo.img")},
        engine::FastbootFailed{"dtbo", 1},
    });
    expect_images(record, {{"boot", "fastboot", 1000, "ok"}, {"dtbo", "fastboot", 300, "failed"}});
    EXPECT_NE(std::find(said_.begin(), said_.end(), "dtbo  failed"), said_.end());
}

TEST_F(BoardTrackerTest, AnUnreadableConfigurationGivesNoFastbootRuns) {
    write_file(xml_, "<kuv><bootloader");
    EXPECT_TRUE(fastboot_runs_of(xml_.string()).empty());
    EXPECT_TRUE(fastboot_runs_of((work_.path() / "absent.xml").string()).empty());
}

}  // namespace
}  // namespace kuv::cli
