// The one record builder, fed the window's burn engine events: an image's exchanges and attempts make one
// image of the record, whatever ended them. (The console's events: tests/cli/test_board_tracker.cpp.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/record_builder.h"
#include "support/temp_folder.h"

namespace kuv::engine {
namespace {

// The images of a record as "name phase size result" texts.
std::vector<std::string> images_of(const BoardRecord& record) {
    std::vector<std::string> images;
    for (const ImageRecord& image : record.images) {
        images.push_back(image.name + " " + image.phase + " " + std::to_string(image.size) + " " +
                         image.result);
    }
    return images;
}

TEST(RecordBuilder, TheWindowsExchangesAndAttemptsOfAnImageMakeOneImage) {
    const test::TempFolder folder;
    const std::string boot = (folder.path() / "boot.img").string();
    std::ofstream(boot, std::ios::binary) << std::string(1000, 'b');

    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<std::string> images;
    };
    const std::vector<Case> cases = {
        {"DDR parameters in two segments: the bytes the device took",
         {ImagePartStarted{"ddr_param", 0, "ddr_param"}, ImageAnnounced{100, 5},
          ImagePartDone{"ddr_param", 0}, DdrSegmentRequested{0, 50},
          ImagePartStarted{"ddr_param", 1, "ddr_param"}, ImageAnnounced{50, 5}, ImagePartDone{"ddr_param", 1},
          DdrFinished{}, CommandStarted{"auth"}},
         {"ddr_param force-load 150 ok"}},
        {"a file missing at the first attempt and there at the second",
         {ImagePartStarted{"a", 0, "a"}, ImageFileMissing{"/fw/a.img"}, ImageRetried{},
          ImagePartStarted{"a", 0, "a"}, ImageAnnounced{70, 1}, ImagePartDone{"a", 0}, SerialStageDone{}},
         {"a force-load 70 ok"}},
        {"a file missing at every attempt",
         {ImagePartStarted{"a", 0, "a"}, ImageFileMissing{"/fw/a.img"}, ImageRetried{},
          ImagePartStarted{"a", 0, "a"}, ImageFileMissing{"/fw/a.img"}, ImageFailed{"a"}},
         {"a force-load 0 missing"}},
        {"refused for good, the run goes on with the next entry",
         {ImagePartStarted{"a", 0, "a"}, ImageAnnounced{70, 1}, ImageRefused{"a"}, CommandStarted{"misc"}},
         {"a force-load 0 failed"}},
        {"a flash that succeeds when it is run again; a flash whose file is missing",
         {FastbootStarted{}, FlashStarted{"kernel"}, FastbootStep{true, "boot", boot},
          FlashFailed{"kernel", true}, FlashDone{"kernel"}, FlashStarted{"x"}, FlashFileMissing{"/fw/x.img"}},
         {"kernel fastboot 1000 ok", "x fastboot 0 missing"}},
        {"the board ends in the middle of an image",
         {ImagePartStarted{"a", 0, "a"}, ImageAnnounced{70, 1}},
         {"a force-load 0 failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder builder("/usb/1-4", 2);
        for (const Event& event : c.events) {
            builder.add(event);
        }
        EXPECT_EQ(images_of(builder.finish(Outcome{})), c.images);
    }
}

}  // namespace
}  // namespace kuv::engine
