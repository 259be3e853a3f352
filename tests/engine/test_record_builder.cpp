// The one record builder, fed the window's burn engine events: an image's exchanges and attempts make one
// image of the record, whatever ended them. (The console's events: tests/cli/test_board_tracker.cpp.)
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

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
    // The stream is a temporary and is closed at the end of this statement, so the file has its
    // full 1000 bytes before the builder is given its path. None of the flash events below carries
    // a size; the 1000 expected for kernel has to come from this file.
    std::ofstream(boot, std::ios::binary) << std::string(1000, 'b');

    struct Case {
        const char* what;
        std::vector<Event> events;
        std::vector<std::string> images;
    };
    // Sizes count the parts that arrived in the last attempt. Two DDR parts of 100 and 50 make
    // 150; in the second case the retry discards the 100 that the first attempt had finished, so
    // the total is again 150, not 250. An image announced with 70 but refused or cut off has size
    // 0.
    const std::vector<Case> cases = {
        {"DDR parameters in two segments: the bytes the device took",
         {ImagePartStarted{"ddr_param", 0, "ddr_param"}, ImageAnnounced{100, 5},
          ImagePartDone{"ddr_param", 0}, DdrSegmentRequested{0, 50},
          ImagePartStarted{"ddr_param", 1, "ddr_param"}, ImageAnnounced{50, 5}, ImagePartDone{"ddr_param", 1},
          DdrFinished{}, CommandStarted{"auth"}},
         {"ddr_param force-load 150 ok"}},
        {"DDR parameters that fail after their header and arrive whole at the second attempt",
         {ImagePartStarted{"ddr_param", 0, "ddr_param"}, ImageAnnounced{100, 5},
          ImagePartDone{"ddr_param", 0}, DdrSegmentRequested{0, 50},
          ImagePartStarted{"ddr_param", 1, "ddr_param"}, ImageAnnounced{50, 5}, ImageRetried{},
          ImagePartStarted{"ddr_param", 0, "ddr_param"}, ImageAnnounced{100, 5},
          ImagePartDone{"ddr_param", 0}, DdrSegmentRequested{0, 50},
          ImagePartStarted{"ddr_param", 1, "ddr_param"}, ImageAnnounced{50, 5}, ImagePartDone{"ddr_param", 1},
          DdrFinished{}},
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
        // finish() has to close an image that is still open: the last case sends no ending event,
        // yet expects the image as failed.
        EXPECT_EQ(images_of(builder.finish(Outcome{})), c.images);
    }
}

// What a record says of the bytes of each image: the file they came from and their SHA-256 as the engine
// read them for sending (force-load) or handed the file to the tool (fastboot).
TEST(RecordBuilder, AnImagesHashIsThatOfTheBytesItArrivedWith) {
    // The events bring these digests ready-made, so the expected hashes do not depend on the
    // contents of a file. Joined, h1 and h2 are 128 hex digits, which fromHex turns into 64 raw
    // bytes before they are hashed; hashing the hex text itself would give a different digest.
    const std::string h1(64, '1');
    const std::string h2(64, '2');
    const std::string h3(64, '3');
    // Several exchanges of one image: the SHA-256 of their digests in order.
    const std::string h1_then_h2 = sha256_hex(QByteArray::fromHex(QByteArray::fromStdString(h1 + h2)));
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::string path;
        std::string sha256;
    };
    // Within one attempt the digests add up in order, but what was hashed before a retry is
    // dropped, so h3 leaves no trace, and a repeated flash loses the digest of its earlier run. An
    // image that did not arrive keeps its path but not its digest. In the provisioning case the
    // part from memory has no file, so the firmware's path is the one expected.
    const std::vector<Case> cases = {
        {"the console's image",
         {ImageStarted{"loader", "0x7"}, FramesHashed{"/fw/loader.img", h1, 70}, ImageDone{"loader"}},
         "/fw/loader.img",
         h1},
        {"a DDR parameter image's header and segment",
         {ImagePartStarted{"ddr_param", 0, "ddr_param"}, FramesHashed{"/fw/ddr.bin", h1, 80},
          ImagePartDone{"ddr_param", 0}, ImagePartStarted{"ddr_param", 1, "ddr_param"},
          FramesHashed{"/fw/ddr.bin", h2, 50}, ImagePartDone{"ddr_param", 1}, DdrFinished{}},
         "/fw/ddr.bin",
         h1_then_h2},
        {"an attempt that failed after its frames went, then a whole one: the last attempt's bytes",
         {ImagePartStarted{"a", 0, "a"}, FramesHashed{"/fw/a.img", h3, 70}, ImageRetried{},
          ImagePartStarted{"a", 0, "a"}, FramesHashed{"/fw/a.img", h1, 70}, ImagePartDone{"a", 0},
          SerialStageDone{}},
         "/fw/a.img",
         h1},
        {"an image that did not arrive: its bytes are not vouched for",
         {ImageStarted{"loader", "0x7"}, FramesHashed{"/fw/loader.img", h1, 70}, FastbootStarted{}},
         "/fw/loader.img",
         ""},
        {"the provisioning image from memory, then its firmware from a file",
         {ImageStarted{"ufs_param", "0x9"}, FramesHashed{"", h1, 287},
          FramesHashed{"/fw/ZQ_FFU/fw.bin", h2, 9}, ImageDone{"ufs_param"}},
         "/fw/ZQ_FFU/fw.bin",
         h1_then_h2},
        {"the console's flash",
         {FastbootStarted{}, FastbootCommand{"fastboot -s x flash boot /fw/boot.img", "boot", "/fw/boot.img"},
          FlashHashed{"/fw/boot.img", h2}, EntryDone{}},
         "/fw/boot.img",
         h2},
        {"a window's flash run again after its file was replaced: the file handed over last",
         {FastbootStarted{}, FlashStarted{"kernel"}, FastbootStep{true, "boot", "/fw/boot.img"},
          FlashHashed{"/fw/boot.img", h1}, FlashFailed{"kernel", true},
          FastbootStep{true, "boot", "/fw/boot.img"}, FlashHashed{"/fw/boot.img", h2}, FlashDone{"kernel"}},
         "/fw/boot.img",
         h2},
        {"a window's flash whose last run failed: the earlier run's digest does not stay",
         {FastbootStarted{}, FlashStarted{"kernel"}, FastbootStep{true, "boot", "/fw/boot.img"},
          FlashHashed{"/fw/boot.img", h1}, FlashFailed{"kernel", true},
          FastbootStep{true, "boot", "/fw/boot.img"}, FlashFailed{"kernel", false}},
         "/fw/boot.img",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder builder("/usb/1-4");
        for (const Event& event : c.events) {
            builder.add(event);
        }
        const BoardRecord record = builder.finish(Outcome{});
        // A fatal check, since images[0] below would be out of bounds for an empty list. It also
        // fails when the exchanges or attempts of one image were recorded as separate images.
        // ASSERT leaves the whole test, so the cases after a failure here are not run.
        ASSERT_EQ(record.images.size(), 1U);
        EXPECT_EQ(record.images[0].path, c.path);
        EXPECT_EQ(record.images[0].sha256, c.sha256);
    }
}

TEST(RecordBuilder, TheRecordSaysWhoWroteItWithWhichConfigurationAndWhen) {
    RecordBuilder builder("/usb/1-4");
    // The three texts are checked below as station, kuv_version and fastboot_version, in this
    // order, so swapping two of them fails the test.
    builder.set_origin(RecordOrigin{"line 7", "6.2.0", "fastboot version 29.0.6-debian"});
    builder.set_configuration_path("/fw/kuv_all.xml");
    // This second builder is told of no configuration, and the last check expects its record to
    // leave the field unset.
    BoardRecord unread = RecordBuilder("/usb/1-5").finish(Outcome{});
    // The path is the same as the one set above; the digest comes from this event alone.
    builder.add(ConfigurationRead{"/fw/kuv_all.xml", std::string(64, 'c')});
    const BoardRecord record = builder.finish(Outcome{});
    EXPECT_EQ(record.station, "line 7");
    EXPECT_EQ(record.kuv_version, "6.2.0");
    EXPECT_EQ(record.fastboot_version, "fastboot version 29.0.6-debian");
    ASSERT_TRUE(record.configuration.has_value());
    EXPECT_EQ(record.configuration->path, "/fw/kuv_all.xml");
    EXPECT_EQ(record.configuration->sha256, std::string(64, 'c'));
    // Reading both texts back with Qt::ISODateWithMs lets them be compared as moments; a text that
    // is not in that form gives an invalid QDateTime, which the ASSERT below catches before the
    // comparisons.
    const QDateTime started =
        QDateTime::fromString(QString::fromStdString(record.started), Qt::ISODateWithMs);
    const QDateTime ended = QDateTime::fromString(QString::fromStdString(record.ended), Qt::ISODateWithMs);
    ASSERT_TRUE(started.isValid() && ended.isValid()) << record.started << " " << record.ended;
    // Qt reads a time without an offset as local time, while one ending in Z or in an offset such
    // as +02:00 gets another time spec. The check therefore accepts both of those and fails for a
    // bare local time.
    EXPECT_NE(started.timeSpec(), Qt::LocalTime) << "no UTC offset: " << record.started;
    // Equal is allowed, as both times can fall into the same millisecond in so short a run.
    EXPECT_LE(started, ended);
    EXPECT_FALSE(unread.configuration.has_value());
}

}  // namespace
}  // namespace kuv::engine
