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

// Parent folders are created first because ofstream does not make them. The stream is a temporary,
// so the file is closed, with its full size on disk, when the statement ends.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Fastboot images in a folder with a blank in its name, as on a line's server.
class BoardTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The two files differ in size, 1000 and 300 bytes, so a record that took its size from
        // the wrong file shows.
        write_file(work_.path() / "My Images" / "boot.img", std::string(1000, 'b'));
        write_file(work_.path() / "My Images" / "dtbo.img", std::string(300, 'd'));
    }

    // What the fastboot phase reports for a flash: the command line, joined with blanks as it is printed, and
    // the partition and file.
    engine::FastbootCommand flash(const std::string& partition, const std::string& file) const {
        const std::string path = (work_.path() / "My Images" / file).string();
        return {"/usr/bin/fastboot -s tcp:127.0.0.1:5555 flash " + partition + " " + path, partition, path};
    }

    // Plays the events through a fresh tracker and closes it with a default outcome. The spoken
    // lines are added to said_, which is not emptied here, so a test that calls this in a loop and
    // checks them has to clear it between calls.
    engine::BoardRecord record_of(const std::vector<Event>& events) {
        BoardTracker tracker("/usb/1-4", [this](const std::string& line) { said_.push_back(line); });
        for (const Event& event : events) {
            tracker.track(event);
        }
        return tracker.finish(engine::Outcome{}, 1.0);
    }

    test::TempFolder work_;
    std::vector<std::string> said_;
};

struct Expected {
    std::string name;
    std::string phase;
    std::int64_t size;
    std::string result;
};

void expect_images(const engine::BoardRecord& record, const std::vector<Expected>& expected) {
    // Stops this helper when the counts differ, so that the loop below never indexes past the
    // recorded images; the calling test itself goes on.
    ASSERT_EQ(record.images.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_EQ(record.images[i].name, expected[i].name);
        EXPECT_EQ(record.images[i].phase, expected[i].phase);
        EXPECT_EQ(record.images[i].size, expected[i].size);
        EXPECT_EQ(record.images[i].result, expected[i].result);
    }
}

// Sizes come from the prepared frames: the segmented parameters count 100 + 50 = 150, while the
// header length of 64 and the requested 50 add nothing. A missing file gives size 0 and keeps the
// result "missing" even though EntryDone follows it. An image with neither ImageDone nor EntryDone
// behind it when the tracker finishes is recorded as failed, with the size prepared so far.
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

// An image's progress goes out in quarters as its frames are acknowledged; the whole image is said once, by
// its "100%  ok" line, never by a bare "100%" before it.
TEST_F(BoardTrackerTest, ProgressIsSaidInQuartersAndTheWholeImageOnceWithItsResult) {
    using engine::Progress;
    struct Case {
        const char* what;
        std::vector<Progress> progress;
        std::vector<std::string> said;
    };
    // Each share is rounded down to a quarter and said only when that quarter is new: one of three
    // frames is 33 percent and gives 25%, two are 66 and give 50%. With 40 frames, 11 is still in
    // the first quarter and says nothing, and 39 goes straight to 75%, so 50% is left out. A
    // repeated last frame adds no line.
    const std::vector<Case> cases = {
        {"four frames",
         {{1, 4}, {2, 4}, {3, 4}, {4, 4}},
         {"loader  0%", "loader  25%", "loader  50%", "loader  75%", "loader  100%  ok"}},
        {"one frame", {{1, 1}}, {"loader  0%", "loader  100%  ok"}},
        {"three frames",
         {{1, 3}, {2, 3}, {3, 3}},
         {"loader  0%", "loader  25%", "loader  50%", "loader  100%  ok"}},
        {"the last frame acknowledged after a resend",
         {{1, 2}, {2, 2}, {2, 2, 0, 0, true}},
         {"loader  0%", "loader  50%", "loader  100%  ok"}},
        {"many small frames",
         {{10, 40}, {11, 40}, {39, 40}, {40, 40}},
         {"loader  0%", "loader  25%", "loader  75%", "loader  100%  ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case shares the fixture's list, so lines of the case before would otherwise be
        // compared too.
        said_.clear();
        std::vector<Event> events{engine::ImageStarted{"loader", "0x7"},
                                  engine::FramesPrepared{engine::FrameSource::whole_file, 70}};
        // The progress has to lie between the prepared frames and ImageDone, the order in which an
        // image's events arrive; each Progress becomes an Event as it is copied in.
        events.insert(events.end(), c.progress.begin(), c.progress.end());
        events.push_back(engine::ImageDone{"loader"});
        record_of(events);
        // The result line goes on with the size, time and rate.
        std::vector<std::string> said = said_;
        for (std::string& line : said) {
            // The figures after the result vary with the time taken, so they are cut off. The
            // prefix ends in two blanks and holds "ok", so a bare "loader  100%" is left in the
            // list and makes the comparison fail.
            if (line.rfind("loader  100%  ok  ", 0) == 0) {
                line = "loader  100%  ok";
            }
        }
        EXPECT_EQ(said, c.said);
    }
}

TEST_F(BoardTrackerTest, FlashedImagesTakeTheirFileFromTheEventEvenWithABlankInItsPath) {
    // The getvar command between the two flashes names no partition or file, and must leave no
    // image: three commands give two records. The first flash is closed as ok by its EntryDone,
    // the second as failed by FastbootFailed. Sizes of 1000 and 300 show that the whole path was
    // used, since cutting the command line at blanks would break it at "My Images".
    const engine::BoardRecord record = record_of({
        engine::FastbootStarted{},
        flash("boot", "boot.img"),
        engine::EntryDone{},
        engine::FastbootCommand{"/usr/bin/fastboot -s tcp:127.0.0.1:5555 getvar product", {}, {}},
        engine::EntryDone{},
        flash("dtbo", "dtbo.img"),
        engine::FastbootFailed{"dtbo", 1},
    });
    expect_images(record, {{"boot", "fastboot", 1000, "ok"}, {"dtbo", "fastboot", 300, "failed"}});
    // Looks for the exact line anywhere in the list, so the other lines said during the session do
    // not matter here.
    EXPECT_NE(std::find(said_.begin(), said_.end(), "dtbo  failed"), said_.end());
}

}  // namespace
}  // namespace kuv::cli
