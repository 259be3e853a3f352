// The DDR and UFS parameter-image sequences, through the image exchange that each engine implements.
#include <gtest/gtest.h>

#include <ostream>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/errors.h"
#include "core/text_forms.h"
#include "engine/param_sequences.h"
#include "support/temp_folder.h"

namespace kuv::engine {
namespace {

using Strings = std::vector<std::string>;

// The provisioning exchanges below are expected to carry 287 bytes made from this text. The text
// itself is shorter, so that number is the size of what download_ufs_para builds, not of the file.
// The exchange records the size alone, not the bytes.
const char* const kUfsXml = R"(<root><ufs b_boot_enable="1" w_periodic_rtc_update="258"/>
<ufs b_lu_num="3" q_size_kb="1024"/></root>)";

// Records every exchange as one line and answers from a script: CONN_END words in order (then zeros), MISC
// answers by code. An exchange numbered `fail_at` (from 1) fails the way the window's exchange does.
class ScriptedExchange : public ImageExchange {
  public:
    // Keeps the bare file name and drops the folder, since the temporary folder is not known when
    // the cases are written down. Offset, length and image id go in as hex and the frame size as
    // decimal.
    std::optional<AckWords> send_file(const std::string& path, std::int64_t offset, std::int64_t length,
                                      std::int64_t image_id, std::size_t frame_size) override {
        calls.push_back("file " + std::filesystem::path(path).filename().string() + " " + hex_form(offset) +
                        "+" + hex_form(length) + " id " + hex_form(image_id) + " frame " +
                        std::to_string(frame_size));
        // The line is recorded before the answer is chosen, so an exchange that fails still stands
        // in the list: with fail_at 2 the failing DDR case expects two lines, not one.
        return answer();
    }
    std::optional<AckWords> send_content(const Bytes& content, std::int64_t image_id) override {
        calls.push_back("content " + std::to_string(content.size()) + " id " + hex_form(image_id));
        return answer();
    }
    // Queries bypass answer(), so they neither count towards fail_at nor use up a CONN_END entry.
    // That is why the failed-firmware case sets fail_at to 2 although the firmware is the fourth
    // line of its calls.
    AckBytes misc_query(std::int64_t code) override {
        calls.push_back("misc " + std::to_string(code));
        return misc_answers[code];
    }

    std::deque<AckWords> conn_end_words;
    std::map<std::int64_t, AckBytes> misc_answers;
    int fail_at = 0;
    Strings calls;

  private:
    std::optional<AckWords> answer() {
        // Counting comes before comparing, so the first exchange has number 1 and the default
        // fail_at of 0 matches none. A failing exchange returns before the queue is touched and
        // leaves its words there.
        if (++exchanges_ == fail_at) {
            return std::nullopt;
        }
        // Once the script is used up, an all-zero answer tells the DDR sequence that no further
        // segment is wanted, so a case with no words at all ends after its header exchange.
        if (conn_end_words.empty()) {
            return AckWords{};
        }
        const AckWords words = conn_end_words.front();
        conn_end_words.pop_front();
        return words;
    }
    int exchanges_ = 0;
};

// The sequence events, one line each.
class SequenceEvents : public Reporter {
  public:
    void report(const Event& event) override {
        if (const auto* header = std::get_if<DdrHeaderLength>(&event)) {
            lines.push_back("header " + hex_form(header->length));
        } else if (const auto* request = std::get_if<DdrSegmentRequested>(&event)) {
            lines.push_back("request " + hex_form(request->offset) + "+" + hex_form(request->length));
        } else if (std::holds_alternative<DdrFinished>(event)) {
            lines.push_back("ddr done");
        } else if (std::holds_alternative<DdrFileMissing>(event)) {
            lines.push_back("ddr missing");
        } else if (const auto* skip = std::get_if<UfsSkipped>(&event)) {
            // The reason is written as its enum number: in the cases 0 goes with the switched-off
            // parameter, 1 with no firmware list and 2 with a list that lacks the device.
            lines.push_back("ufs skip " + std::to_string(static_cast<int>(skip->reason)));
        } else if (const auto* identity = std::get_if<UfsIdentity>(&event)) {
            lines.push_back("ufs " + identity->vendor + "|" + identity->model + "|" + identity->version);
        }
    }
    Strings lines;
};

// The text must fit into AckBytes, since std::copy does not check the room; the bytes after it
// stay zero.
AckBytes ascii_answer(const std::string& text) {
    AckBytes bytes{};
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
}

// A DDR image of `size` bytes whose header length word says `header_length`.
Bytes ddr_image(std::size_t size, std::uint32_t header_length) {
    Bytes bytes(size, 0x5A);
    // Writes as much of the word as the file has room for, lowest byte first. A 30-byte image has
    // bytes 28 and 29 left, so 0x5 is stored as 05 00; a 20-byte image ends before the word and
    // gets none of it.
    for (std::size_t i = 0; i < 4 && 28 + i < size; ++i) {
        bytes[28 + i] = static_cast<std::uint8_t>(header_length >> (8 * i));
    }
    return bytes;
}

// The cases are filled in by position, so a field added or moved here shifts the values that
// follow it in the cases. conn_end_words and fail_at script the exchange; result, calls and events
// are what the run must produce.
struct SequenceCase {
    const char* name;
    bool ufs;                  // the UFS sequence, else the DDR one
    std::optional<Bytes> ddr;  // the DDR file; none: missing
    bool load_ufs_para = true;
    const char* firmware_list = nullptr;  // ffu_list.txt; nullptr: no list
    std::vector<AckWords> conn_end_words;
    int fail_at = 0;
    SequenceResult result;
    Strings calls;
    Strings events;
};

// What GoogleTest prints for a case, and with it the name CTest lists: its name, not its bytes.
void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << c.name;
}

class SequenceTest : public ::testing::TestWithParam<SequenceCase> {
  protected:
    void SetUp() override {
        const SequenceCase& c = GetParam();
        if (c.ddr) {
            std::ofstream(folder_.path() / "ddr.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(c.ddr->data()),
                       static_cast<std::streamsize>(c.ddr->size()));
        }
        std::ofstream(folder_.path() / "ufs.xml") << kUfsXml;
        // The list names fw.bin, but that file is not created: the scripted exchange records the
        // path and does not open it.
        if (c.firmware_list != nullptr) {
            std::filesystem::create_directories(folder_.path() / "ZQ_FFU");
            std::ofstream(folder_.path() / "ZQ_FFU" / "ffu_list.txt") << c.firmware_list << "\n";
        }
        exchange_.conn_end_words.assign(c.conn_end_words.begin(), c.conn_end_words.end());
        exchange_.fail_at = c.fail_at;
        // The explicit length of 12 keeps the zeros, where a plain literal would stop after ABC:
        // three letters and five zeros fill bytes 0 to 7, and 0102 starts at byte 8. The literal
        // is split because an octal escape takes up to three digits, so a \0 directly before 0102
        // would be read as \001 followed by 02.
        exchange_.misc_answers[8] =
            ascii_answer(std::string("ABC\0\0\0\0\0"
                                     "0102",
                                     12));
        exchange_.misc_answers[9] = ascii_answer("XYZ123");
    }

    SequenceResult run(const SequenceCase& c) {
        // The image id follows the kind of sequence, 0x3 for UFS and 0x2 for DDR, and comes back
        // in the recorded lines. The firmware image is the exception: the sequence itself supplies
        // its id of 0xe.
        const SequenceContext context{folder_.path().string(), c.ufs ? "ufs.xml" : "ddr.bin",
                                      c.ufs ? 0x3 : 0x2, c.load_ufs_para};
        return c.ufs ? download_ufs_para(context, exchange_, events_)
                     : download_ddr_para(context, exchange_, events_);
    }

    kuv::test::TempFolder folder_;
    ScriptedExchange exchange_;
    SequenceEvents events_;
};

TEST_P(SequenceTest, PutsTheExchangesOnTheWireInOrder) {
    const SequenceCase& c = GetParam();
    EXPECT_EQ(run(c), c.result);
    EXPECT_EQ(exchange_.calls, c.calls);
    EXPECT_EQ(events_.lines, c.events);
}

// Offset 0 with length 0 is the whole file, as a zero length runs to its end. The frame size
// differs from the 16372 of the DDR segments.
const std::string kFirmware = "file fw.bin 0x0+0x0 id 0xe frame 12288";

// In the DDR cases the first exchange is 0x10 longer than the header length word: 0x100 gives
// 0x110. A requested offset is added to that sum, so 0x40 becomes 0x150 and 0x300 becomes 0x410.
// The request events show the offset as it was answered, before the addition.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceTest,
    ::testing::Values(
        SequenceCase{"ddr_one_segment_when_nothing_more_is_asked",
                     false,
                     ddr_image(0x400, 0x20),
                     true,
                     nullptr,
                     {},
                     0,
                     SequenceResult::done,
                     {"file ddr.bin 0x0+0x30 id 0x2 frame 16372"},
                     {"header 0x20", "ddr done"}},
        // Later segments count from the end of the header; a zero length runs to the end of the file.
        SequenceCase{
            "ddr_segments_from_the_header_end",
            false,
            ddr_image(0x1000, 0x100),
            true,
            nullptr,
            {{0x40, 0x200, 0, 0}, {0x300, 0, 0, 0}, {0, 0, 0, 0}},
            0,
            SequenceResult::done,
            {"file ddr.bin 0x0+0x110 id 0x2 frame 16372", "file ddr.bin 0x150+0x200 id 0x2 frame 16372",
             "file ddr.bin 0x410+0x0 id 0x2 frame 16372"},
            {"header 0x100", "request 0x40+0x200", "request 0x300+0x0", "ddr done"}},
        SequenceCase{"ddr_short_file_gives_the_header_length_it_has",
                     false,
                     ddr_image(30, 0x5),
                     true,
                     nullptr,
                     {},
                     0,
                     SequenceResult::done,
                     {"file ddr.bin 0x0+0x15 id 0x2 frame 16372"},
                     {"header 0x5", "ddr done"}},
        SequenceCase{"ddr_file_without_a_header_word",
                     false,
                     ddr_image(20, 0),
                     true,
                     nullptr,
                     {},
                     0,
                     SequenceResult::done,
                     {"file ddr.bin 0x0+0x10 id 0x2 frame 16372"},
                     {"header 0x0", "ddr done"}},
        SequenceCase{"ddr_missing_file_sends_nothing",
                     false,
                     std::nullopt,
                     true,
                     nullptr,
                     {},
                     0,
                     SequenceResult::file_missing,
                     {},
                     {"ddr missing"}},
        SequenceCase{
            "ddr_failed_segment_ends_the_sequence",
            false,
            ddr_image(0x1000, 0x100),
            true,
            nullptr,
            {{0x40, 0x200, 0, 0}, {0x300, 0, 0, 0}},
            2,
            SequenceResult::exchange_failed,
            {"file ddr.bin 0x0+0x110 id 0x2 frame 16372", "file ddr.bin 0x150+0x200 id 0x2 frame 16372"},
            {"header 0x100", "request 0x40+0x200"}},
        SequenceCase{"ufs_switched_off_sends_nothing",
                     true,
                     std::nullopt,
                     false,
                     nullptr,
                     {},
                     0,
                     SequenceResult::done,
                     {},
                     {"ufs skip 0"}},
        SequenceCase{"ufs_without_firmware_list_one_exchange",
                     true,
                     std::nullopt,
                     true,
                     nullptr,
                     {},
                     0,
                     SequenceResult::done,
                     {"content 287 id 0x3"},
                     {"ufs skip 1"}},
        SequenceCase{"ufs_list_without_the_device_stops_after_the_queries",
                     true,
                     std::nullopt,
                     true,
                     "ABC XYZ123 0103 fw.bin",
                     {},
                     0,
                     SequenceResult::done,
                     {"content 287 id 0x3", "misc 8", "misc 9"},
                     {"ufs ABC|XYZ123|0102", "ufs skip 2"}},
        SequenceCase{"ufs_matching_firmware_between_two_provisioning_images",
                     true,
                     std::nullopt,
                     true,
                     "ABC XYZ123 0102 fw.bin",
                     {},
                     0,
                     SequenceResult::done,
                     {"content 287 id 0x3", "misc 8", "misc 9", kFirmware, "content 287 id 0x3"},
                     {"ufs ABC|XYZ123|0102"}},
        SequenceCase{"ufs_failed_firmware_ends_the_sequence",
                     true,
                     std::nullopt,
                     true,
                     "ABC XYZ123 0102 fw.bin",
                     {},
                     2,
                     SequenceResult::exchange_failed,
                     {"content 287 id 0x3", "misc 8", "misc 9", kFirmware},
                     {"ufs ABC|XYZ123|0102"}},
        SequenceCase{"ufs_failed_provisioning_image_ends_the_sequence",
                     true,
                     std::nullopt,
                     true,
                     "ABC XYZ123 0102 fw.bin",
                     {},
                     1,
                     SequenceResult::exchange_failed,
                     {"content 287 id 0x3"},
                     {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UfsIdentity, AnswerThatIsNotAsciiFailsTheSequence) {
    kuv::test::TempFolder folder;
    std::ofstream(folder.path() / "ufs.xml") << kUfsXml;
    std::filesystem::create_directories(folder.path() / "ZQ_FFU");
    std::ofstream(folder.path() / "ZQ_FFU" / "ffu_list.txt") << "ABC XYZ123 0102 fw.bin\n";
    ScriptedExchange exchange;
    // 0x80 is the first value beyond ASCII. Code 9 is given no answer because the sequence must
    // throw while it handles the answer to code 8.
    exchange.misc_answers[8] = ascii_answer("AB\x80");
    SequenceEvents events;
    EXPECT_THROW(download_ufs_para({folder.path().string(), "ufs.xml", 3, true}, exchange, events),
                 NumberFormatError);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The list ends at misc 8: after the bad answer neither the second query nor the firmware goes
    // out.
    EXPECT_EQ(exchange.calls, (Strings{"content 287 id 0x3", "misc 8"}));
}

}  // namespace
}  // namespace kuv::engine
