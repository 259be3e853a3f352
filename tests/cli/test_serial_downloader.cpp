/*
 * Drives a serial download phase against a configurable test device and checks three things: the
 * lines it prints, the packets the device received, and the images the device stored. A test
 * starts the device, usually puts files under work_dir(), builds a downloader from plan entries
 * and runs start(), which works through the entries in order. The framing tests skip start() and
 * inspect file_attr() after a prepare call. The device comes first in each test because the
 * downloader talks to it. Packet and image records accumulate over a test, so expectations use
 * positions counted from its first packet or download.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "phase_fixture.h"
#include "plans/ufs_para_img.h"

namespace kuv::cli::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Adds nothing to PhaseFixture. It names the suite and is the base through which SendBudgetTest
// and UfsSequenceTest reach the fixture's helpers.
class SerialDownloaderTest : public PhaseFixture {};

// The sizes sit on the edges of the framing: 16372 bytes fill one frame exactly and must not be
// followed by an empty one, 0 bytes give no frame, and 40000 bytes give two full frames and one of
// 40000 - 32744 = 7256.
TEST_F(SerialDownloaderTest, ImagesArriveByteForByteInFramesOfAtMost16372) {
    start_device();
    const Bytes exact = add_file("images/exact.img", 16372, 1);
    const Bytes longer = add_file("images/longer.img", 40000, 2);
    add_file("images/empty.img", 0);
    // The ids are written three ways on purpose: with 0x, with no prefix and with 0X. Each has to
    // be read as hexadecimal and reach the device as the same kind of number.
    auto downloader = make_downloader({image_entry("exact", "0x4", "images/exact.img"),
                                       image_entry("empty", "5", "images/empty.img"),
                                       image_entry("longer", "0X6", "images/longer.img")});
    StdoutCapture out;
    downloader->start();
    const auto lines = out.lines();

    // The first argument is the 1-based position of the download and the second the image id. The
    // empty image takes position 2 although it carries no data, so the longer one is third.
    EXPECT_EQ(stored_image(1, 0x4), exact);
    EXPECT_EQ(stored_image(2, 0x5), Bytes{});
    EXPECT_EQ(stored_image(3, 0x6), longer);
    EXPECT_EQ(data_frame_lengths(), (std::vector<int>{16372, 16372, 16372, 40000 - 2 * 16372}));
    // The empty image: DL_INFO with 0 and straight to CONN_END.
    const Strings types = packet_types();
    // The first image takes packets 0 to 3 (CONN_START, DL_INFO, one DL_DATA, CONN_END), so the
    // empty image's three packets are 4, 5 and 6. A change in the first image's frame count moves
    // this window.
    const Strings empty_transfer(types.begin() + 4, types.begin() + 7);
    EXPECT_EQ(empty_transfer, (Strings{"CONN_START", "DL_INFO", "CONN_END"}));
    EXPECT_TRUE(appear_in_order(
        lines,
        {"current image: exact", "image id: 0x4", "file path: " + (work_dir() / "images/exact.img").string(),
         "file size: 16372", "download start", "total data frames: 1",
         "download complete, waiting for verify...", "exact download success", std::string(50, '='),
         "current image: empty", "total data frames: 0"}));
    // After the phase has ended the state still names the last entry that ran; it is not reset.
    EXPECT_EQ(downloader->get_curr_state(), "longer");
}

// Content held in memory is framed by another rule than an image file: full frames, then the
// remainder even when it is 0 bytes. So 16372 bytes become frames of 16372 and 0, where the same
// size read from a file is sent as one frame.
TEST_F(SerialDownloaderTest, InMemoryContentAlwaysEndsWithARemainderFrame) {
    start_device();
    auto downloader = make_downloader({});
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    // One downloader serves all three sizes, so each prepare call must replace the frames of the
    // call before; leftovers would show as extra entries in the list.
    for (const Case& c : {Case{16372, {16372, 0}}, Case{0, {0}}, Case{16373, {16372, 1}}}) {
        downloader->prepare_in_memory_content(Bytes(c.size, 0x11));
        std::vector<std::size_t> frames;
        for (const auto& frame : downloader->file_attr().frame_buffer) {
            frames.push_back(frame.size());
        }
        EXPECT_EQ(frames, c.frames) << c.size;
        EXPECT_EQ(downloader->file_attr().file_size, static_cast<std::int64_t>(c.size));
    }
    // A segment that runs past the end of the file keeps announcing the asked length.
    add_file("short.bin", 100);
    // Offset 90 in a 100-byte file leaves 10 bytes, but the frame count follows the requested
    // 30000: 16372 and 13628 make two frames. The first read gets the 10 bytes and the second gets
    // none, hence frame sizes 10 and 0 under an announced size of 30000.
    downloader->prepare_file("short.bin", 90, 30000);
    EXPECT_EQ(downloader->file_attr().file_size, 30000);
    ASSERT_EQ(downloader->file_attr().frame_buffer.size(), 2U);
    EXPECT_EQ(downloader->file_attr().frame_buffer[0].size(), 10U);
    EXPECT_EQ(downloader->file_attr().frame_buffer[1].size(), 0U);
}

// One way for a send to fail. The cycle is the retry budget as the plan writes it, in text, and
// the faults are a JSON array that tells the device which packets to answer badly.
struct BudgetCase {
    const char* name;
    const char* faults;
    const char* cycle;
    // These lines must appear in this order, but others may stand between them. The packet types
    // below are compared as a complete list, so one packet too many fails the case.
    Strings expected_lines;
    Strings expected_types;
};

// What GoogleTest prints for a case, and with it the name CTest lists: its name, not its bytes.
void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes its fixture helpers from SerialDownloaderTest and its case from WithParamInterface, so
// that one test body runs once for each BudgetCase.
class SendBudgetTest : public SerialDownloaderTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(SendBudgetTest, RetriesOnlyWhatTheBudgetAndTheReasonAllow) {
    const BudgetCase& c = GetParam();
    // The case's faults are spliced into the device's JSON as they are, so they must form a valid
    // array; "[]" stands for a device that answers normally.
    start_device(std::string(R"({"reboot": "never", "faults": )") + c.faults + "}");
    add_file("a.img", 100);
    auto downloader = make_downloader({image_entry("a", "0x4", "a.img", c.cycle)});
    StdoutCapture out;
    EXPECT_THROW(downloader->start(), SerialPhaseError);
    EXPECT_TRUE(appear_in_order(out.lines(), c.expected_lines));
    EXPECT_EQ(packet_types_when(c.expected_types.size()), c.expected_types);
}

// With a cycle of 3 a frame is sent three times in all, not once plus three retries: the remaining
// count goes 2, 1, 0, and then CONN_ABORT follows. With a cycle of 0 nothing but the CONN_ABORT
// goes out. A refusal for "error verify", or an answer that is neither ack nor nak, ends the phase
// after one attempt with budget left, and no CONN_ABORT is sent. The name of a case becomes part
// of the test's name, so it is limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Budgets, SendBudgetTest,
    ::testing::Values(
        BudgetCase{"cycle_0_sends_only_conn_abort",
                   "[]",
                   "0",
                   {"send packet fail, no retry left!", "send conn start fail"},
                   {"CONN_ABORT"}},
        BudgetCase{"crc_refusals_spend_the_budget",
                   R"([{"type": "DL_DATA", "every": true, "action": "nak", "reason": "error crc"}])",
                   "3",
                   {"get nak response. reason: error crc", "retry remaining: 2", "retry remaining: 1",
                    "retry remaining: 0", "send packet fail, no retry left!", "error sending frame 0"},
                   {"CONN_START", "DL_INFO", "DL_DATA", "DL_DATA", "DL_DATA", "CONN_ABORT"}},
        BudgetCase{"final_reason_ends_at_once",
                   R"([{"type": "CONN_END", "every": true, "action": "nak", "reason": "error verify"}])",
                   "3",
                   {"get nak response. reason: error verify", "send conn end fail"},
                   {"CONN_START", "DL_INFO", "DL_DATA", "CONN_END"}},
        BudgetCase{"neither_ack_nor_nak",
                   R"([{"type": "DL_INFO", "nth": 1, "action": "ack_extra"}])",
                   "3",
                   {"error: received abnormal data", "send dl info fail"},
                   {"CONN_START", "DL_INFO"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The phase's steps are read when it is made, but a number that is not one of its base fails only at its
// entry's turn, with its own text: the entries before it have run, none after.
TEST_F(SerialDownloaderTest, AMalformedNumberFailsAtItsEntrysTurn) {
    start_device();
    add_file("a.img", 100);
    struct Case {
        PlanEntry entry;
        Strings shown;  // its lines before the failure
        std::string failure;
    };
    // Ids and command values are read as hexadecimal, the cycle as decimal, and each has its own
    // error text. An empty value is an error too, not zero. The image id is printed before it is
    // converted, so the bad "0xg" still shows; a bad command value fails before its value line.
    const Case cases[] = {
        {image_entry("a", "0xg", "a.img"),
         {"current image: a", "image id: 0xg"},
         "'0xg' is not a hexadecimal number"},
        {image_entry("a", "0x4", "a.img", "1 0"),
         {"current image: a", "image id: 0x4"},
         "cycle '1 0' of image a is not a decimal integer"},
        {command_entry("misc", "zz"), {"command name: misc"}, "'zz' is not a hexadecimal number"},
        {command_entry("delay", ""), {"command name: delay"}, "'' is not a hexadecimal number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // The device outlives the loop's cases and keeps counting, so each case compares only the
        // packets that came after this point.
        const std::size_t packets_before = packet_types().size();
        // The malformed entry stands between two auth commands: the first proves that earlier
        // entries have run, and a second DL_AUTH would show that the phase carried on past the
        // failure.
        auto downloader = make_downloader({command_entry("auth"), c.entry, command_entry("auth")});
        StdoutCapture out;
        try {
            downloader->start();
            ADD_FAILURE() << "the phase went on";
        } catch (const NumberFormatError& failure) {
            EXPECT_EQ(failure.what(), c.failure);
        }
        downloader->stop();
        const Strings lines = out.lines();
        // Only the tail of the output is compared. The lines of the auth command come first, and
        // the failing entry's own lines must be the last ones printed.
        EXPECT_EQ(Strings(lines.end() - static_cast<std::ptrdiff_t>(c.shown.size()), lines.end()), c.shown);
        const Strings types = packet_types_when(packets_before + 1);
        EXPECT_EQ(Strings(types.begin() + static_cast<std::ptrdiff_t>(packets_before), types.end()),
                  Strings{"DL_AUTH"});
    }
}

// A download announces its length in 32 bits. A larger image is refused by its size, before any of it is read
// (the files here are sparse: reading one would take gigabytes of memory).
TEST_F(SerialDownloaderTest, ImageLargerThanADownloadCanAnnounceIsRefusedUnread) {
    start_device();
    auto downloader = make_downloader({});
    const std::filesystem::path huge = work_dir() / "huge.img";
    write_file(huge, {});
    // The count is widened before the shift because 5 << 30 does not fit a 32-bit int. resize_file
    // needs an existing file, which is why an empty one is written first.
    std::filesystem::resize_file(huge, std::uintmax_t{5} << 30);
    try {
        downloader->prepare_file("huge.img");
        ADD_FAILURE() << "a 5 GiB image was framed";
    } catch (const RangeError& error) {
        EXPECT_EQ(std::string(error.what()), "image " + huge.string() +
                                                 " is 5368709120 bytes, more than the 4294967295 bytes a "
                                                 "download can announce");
    }
    // A segment of it that fits is framed.
    downloader->prepare_file("huge.img", 0x100000000LL, 100);
    EXPECT_EQ(downloader->file_attr().file_size, 100);
    EXPECT_THROW(downloader->prepare_file("huge.img", 0, 0x100000000LL), RangeError);
}

// Here the device gives its nak reason as the number 15 instead of a text. That must surface as
// IndexError, not as the SerialPhaseError of an ordinary refusal, even though the cycle of 3
// leaves retries in the budget.
TEST_F(SerialDownloaderTest, NakReasonBeyondTheTableIsAnUnexpectedFailure) {
    start_device(
        R"({"reboot": "never", "faults": [{"type": "CONN_START", "nth": 1, "action": "nak", "reason": 15}]})");
    add_file("a.img", 10);
    auto downloader = make_downloader({image_entry("a", "0x4", "a.img", "3")});
    StdoutCapture out;
    EXPECT_THROW(downloader->start(), IndexError);
}

TEST_F(SerialDownloaderTest, CommandsPrintTheirResults) {
    // The misc keys are the command values and the answers are words or raw bytes. In the plan the
    // values are hexadecimal without a prefix, so "20" selects the answer stored under 0x20.
    start_device(R"({"reboot": "never", "die_id": ["0x1", "0x2", "0x3", "0x4", "0x5", "0x6"],
                     "misc": {"1": {"words": [1, 2]}, "2": {"words": ["0x10", "0xbad"]},
                              "3": {"bytes": "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e ff"},
                              "4": {"bytes": "ff"}, "0x20": {"words": [7, 8, 9, 10]}},
                     "auth_flag": 1})");
    auto downloader =
        make_downloader({command_entry("auth"), command_entry("misc", "1"), command_entry("misc", "2"),
                         command_entry("misc", "3"), command_entry("misc", "4"), command_entry("misc", "20"),
                         command_entry("misc", "b"), command_entry("delay", "1"), command_entry("reset")});
    StdoutCapture out;
    const auto before = std::chrono::steady_clock::now();
    downloader->start();
    const auto took = std::chrono::steady_clock::now() - before;
    const std::string separator(50, '=');
    const Strings lines = out.lines();
    // The value decides how an answer is printed. Value 1 joins two words with the first one high,
    // so 1 and 2 give 0x100000002. Value 4 shows 16 bytes, with the single byte ff followed by
    // zeros. Value 0x20 has no format of its own and prints four plain words. An unknown command
    // is only a warning and the phase goes on.
    EXPECT_TRUE(
        appear_in_order(lines, {"command name: auth",
                                "command ret value: 0x1 0x0 0x0 0x0",
                                separator,
                                "command name: misc",
                                "command val: 0x1",
                                "lpcore err code: 0x100000002",
                                separator,
                                "command val: 0x2",
                                "kozo point: 0x10",
                                "kozo err code 0xbad",
                                separator,
                                "command val: 0x3",
                                "soc id: b'000102030405060708090a0b0c0d0eff'",
                                separator,
                                "command val: 0x4",
                                "random num: b'ff000000000000000000000000000000'",
                                separator,
                                "command val: 0x20",
                                "command ret value: 0x7 0x8 0x9 0xa",
                                separator,
                                "command val: 0xb",
                                "die_id: 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006",
                                "command name: delay",
                                "delay 1 s",
                                separator,
                                "command name: reset",
                                "warning: unrecognized command reset, skip",
                                separator}));
    // No separator after the die id: the delay's command line follows at once.
    const auto die_id =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("die_id", 0) == 0; });
    // An assertion that ends the test, since the next line reads the element after this one.
    ASSERT_NE(die_id, lines.end());
    EXPECT_EQ(*(die_id + 1), "command name: delay");
    EXPECT_GE(took, 1s);
    // The plan holds six misc entries but seven MISC packets are expected, so packets and entries
    // do not match one to one.
    EXPECT_EQ(packet_types(), (Strings{"DL_AUTH", "MISC", "MISC", "MISC", "MISC", "MISC", "MISC", "MISC"}));
}

TEST_F(SerialDownloaderTest, MissingOrdinaryImageIsOnlyAWarning) {
    start_device();
    add_file("b.img", 10);
    auto downloader =
        make_downloader({image_entry("a", "0x4", "missing.img"), image_entry("b", "0x5", "b.img")});
    StdoutCapture out;
    downloader->start();
    const Strings lines = out.lines();
    EXPECT_TRUE(appear_in_order(lines, {"file path: " + (work_dir() / "missing.img").string(),
                                        "warning: file missing.img not found", "current image: b"}));
    // Image b is the second entry but the first download: the missing file used up no position,
    // because nothing was sent for it.
    EXPECT_EQ(stored_image(1, 0x5), read_file(work_dir() / "b.img"));
}

TEST_F(SerialDownloaderTest, DdrSegmentsAreServedFromTheHeaderEnd) {
    // Header length 0x100 at offset 28; the device asks for 0x200 bytes at 0x40, then the rest from 0x300.
    start_device(R"({"reboot": "never", "ddr": {"image_id": "0x2",
                     "requests": [{"offset": "0x40", "length": "0x200"}, {"offset": "0x300", "length": "0x0"}]}})");
    Bytes ddr = add_file("ddr.bin", 0x1000, 7);
    // The header length is stored with its low byte first: 00 01 00 00 reads as 0x100. The file
    // was already written by add_file, so the changed bytes have to be written out again before
    // the phase reads them.
    ddr[28] = 0x00;
    ddr[29] = 0x01;
    ddr[30] = 0x00;
    ddr[31] = 0x00;
    write_file(work_dir() / "ddr.bin", ddr);
    auto downloader = make_downloader({image_entry("ddr_param", "0x2", "ddr.bin")});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(
        appear_in_order(out.lines(), {"begin ddr para load", " header len: 0x100", "segment size: 272",
                                      "segment size: 512", "file size: 3056", "ddr para load success"}));
    const auto segment = [&](std::size_t from, std::size_t to) {
        return Bytes(ddr.begin() + from, ddr.begin() + to);
    };
    // The first download is the header and 0x10 bytes more, 0x110 = 272 bytes, and the device's
    // offsets count from there. Offset 0x40 with length 0x200 is thus 0x150 to 0x350, 512 bytes.
    // Offset 0x300 starts at 0x410, and length 0 means up to the end of the file: 0x1000 - 0x410 =
    // 3056 bytes. Each segment is a download of its own under the same image id.
    EXPECT_EQ(stored_image(1, 0x2), segment(0, 0x110));
    EXPECT_EQ(stored_image(2, 0x2), segment(0x150, 0x350));
    EXPECT_EQ(stored_image(3, 0x2), segment(0x410, 0x1000));
}

TEST_F(SerialDownloaderTest, MissingDdrFileIsSkipped) {
    start_device();
    auto downloader = make_downloader({image_entry("ddr_param", "0x2", "nope.bin")});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(
        appear_in_order(out.lines(), {"file " + (work_dir() / "nope.bin").string() + " not found, skip"}));
    // The check for the file comes before any traffic, so the device must not see even a
    // CONN_START.
    EXPECT_TRUE(packet_types().empty());
}

class UfsSequenceTest : public SerialDownloaderTest {
  protected:
    // GoogleTest runs this before each test body, so these tests have a device with a known
    // vendor, model and version and do not start one themselves. The folder is created first
    // because an ofstream does not create missing directories.
    void SetUp() override {
        start_device(
            R"({"reboot": "never", "ufs": {"vendor": "ABC", "model": "XYZ123", "version": "0102"}})");
        std::filesystem::create_directories(work_dir());
        std::ofstream(work_dir() / "ufs.xml") << R"(<root><ufs b_boot_enable="1" w_periodic_rtc_update="258"/>
                                                   <ufs b_lu_num="3" q_size_kb="1024"/></root>)";
    }
    // Replaces the whole list with one line holding vendor, model, version and firmware file name,
    // separated by spaces. The first three are matched against what the device reports.
    void write_list(const std::string& line) {
        std::filesystem::create_directories(work_dir() / "ZQ_FFU");
        std::ofstream(work_dir() / "ZQ_FFU" / "ffu_list.txt") << line << "\n";
    }
    // Builds the image with the parser itself, so comparing against it shows that the payload
    // arrived intact, not that its layout is right. Only its size, 287 bytes, is pinned
    // separately.
    Bytes expected_image() {
        UfsParaXmlParser parser;
        parser.parse_xml((work_dir() / "ufs.xml").string());
        return parser.gen_payload();
    }
};

TEST_F(UfsSequenceTest, SwitchedOffSendsNothing) {
    auto downloader = make_downloader({image_entry("ufs_param", "0x3", "ufs.xml")}, DlProps{false});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(appear_in_order(out.lines(), {"load-ufs-para flag not set, skip"}));
    EXPECT_TRUE(packet_types().empty());
}

TEST_F(UfsSequenceTest, WithoutFirmwareListOneExchange) {
    auto downloader = make_downloader({image_entry("ufs_param", "0x3", "ufs.xml")}, DlProps{true});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(appear_in_order(out.lines(), {"content size: 287", "ffu list not exist, skip"}));
    EXPECT_EQ(stored_image(1, 0x3), expected_image());
    EXPECT_EQ(data_frame_lengths(), (std::vector<int>{287}));
}

// The firmware travels in frames of 12288 bytes instead of 16372, so 30000 bytes split into 12288,
// 12288 and 5424. The provisioning image goes out in one frame of 287 before and after it, which
// makes three downloads in all.
TEST_F(UfsSequenceTest, MatchingFirmwareIsSentBetweenTwoProvisioningImages) {
    write_list("ABC XYZ123 0102 fw.bin");
    const Bytes firmware = add_file("ZQ_FFU/fw.bin", 30000, 9);
    auto downloader = make_downloader({image_entry("ufs_param", "0x3", "ufs.xml")}, DlProps{true});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(appear_in_order(out.lines(), {"ufs info: ABC XYZ123 0102"}));
    const Bytes image = expected_image();
    ASSERT_EQ(image.size(), 287U);
    EXPECT_EQ(stored_image(1, 0x3), image);
    EXPECT_EQ(stored_image(2, 0xE), firmware);
    EXPECT_EQ(stored_image(3, 0x3), image);
    EXPECT_EQ(data_frame_lengths(), (std::vector<int>{287, 12288, 12288, 30000 - 2 * 12288, 287}));
    const Strings types = packet_types();
    // The first image fills packets 0 to 3. The two queries that identify the device must follow
    // directly, before any firmware packet.
    EXPECT_EQ(Strings(types.begin() + 4, types.begin() + 6), (Strings{"MISC", "MISC"}));
}

// Only the version differs from the device's, 0103 against 0102, so a match on vendor and model
// alone would wrongly go on. The provisioning image is not sent a second time either.
TEST_F(UfsSequenceTest, NoMatchingFirmwareStopsAfterTheQueries) {
    write_list("ABC XYZ123 0103 fw.bin");
    auto downloader = make_downloader({image_entry("ufs_param", "0x3", "ufs.xml")}, DlProps{true});
    StdoutCapture out;
    downloader->start();
    EXPECT_TRUE(appear_in_order(out.lines(), {"current model not found in ffu list, skip"}));
    EXPECT_EQ(packet_types(), (Strings{"CONN_START", "DL_INFO", "DL_DATA", "CONN_END", "MISC", "MISC"}));
}

TEST_F(SerialDownloaderTest, StopFromAnotherThreadEndsABlockedPhase) {
    start_device(
        R"({"reboot": "never", "faults": [{"type": "CONN_START", "every": true, "action": "silent"}]})");
    add_file("a.img", 10);
    // A silent device keeps a serial read waiting for good; only stop ends it.
    auto downloader = make_downloader({image_entry("a", "0x4", "a.img", "1")}, {}, 5.0);
    StdoutCapture out;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        downloader->stop();
    });
    const auto before = std::chrono::steady_clock::now();
    // EXPECT_THROW lets the test continue when it fails, so the join below is still reached.
    // Leaving the scope with an unjoined std::thread would terminate the whole test program.
    EXPECT_THROW(downloader->start(), SerialPhaseError);
    const auto took = std::chrono::steady_clock::now() - before;
    stopper.join();
    // The stop comes after 300 ms, which leaves 1.2 s for the blocked read to notice it.
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(downloader->get_curr_state(), "a");
}

TEST_F(SerialDownloaderTest, StopCutsADelayShort) {
    start_device();
    // The delay is hexadecimal, so "3c" is 60 seconds. A return within 2 s can only come from the
    // stop at 200 ms. Unlike a stop during a transfer, this one makes start() return normally
    // rather than throw.
    auto downloader = make_downloader({command_entry("delay", "3c")});
    StdoutCapture out;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        downloader->stop();
    });
    const auto before = std::chrono::steady_clock::now();
    downloader->start();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
}  // namespace kuv::cli::testing
