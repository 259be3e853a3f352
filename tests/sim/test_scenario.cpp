/*
 * Checks how scenario JSON becomes a Scenario: the defaults, every section in one large example,
 * and the errors for bad input. Most tests go through parse, which supplies a fixed file name,
 * while two use load_scenario to cover reading from disk. Device identity and storage texts end up
 * as 16-byte answers in the misc table, so expected values are built with words_to_raw or
 * text_raw. Bad input is reported by a ScenarioError whose message names the file and, where one
 * is at fault, the key.
 */
#include <gtest/gtest.h>

#include <QByteArray>

#include "sim/scenario.h"

namespace kuv::sim {
namespace {

// The name passed here is the one that error messages must begin with, as
// ErrorsNameTheFileAndTheKey checks.
Scenario parse(const char* json) {
    return parse_scenario(QByteArray(json), "test.json");
}

// Builds a 16-byte answer from one or two texts, with zeros in the unused bytes. For
// text_raw("SAMSUNG", 8, "0300") the first text fills bytes 0 to 6, byte 7 stays zero, and the
// second fills bytes 8 to 11. Nothing checks the bounds: first may have at most 16 characters, and
// second_at plus the length of second must not exceed 16.
std::array<std::uint8_t, 16> text_raw(const std::string& first, std::size_t second_at = 0,
                                      const std::string& second = "") {
    std::array<std::uint8_t, 16> raw{};
    std::copy(first.begin(), first.end(), raw.begin());
    std::copy(second.begin(), second.end(), raw.begin() + static_cast<std::ptrdiff_t>(second_at));
    return raw;
}

TEST(Scenario, ExampleFileIsValid) {
    // KUV_EXAMPLES_DIR must be defined as a string literal, since it is joined to the file name by
    // literal concatenation.
    const Scenario scenario = load_scenario(KUV_EXAMPLES_DIR "/scenario.json");
    EXPECT_TRUE(scenario.ddr.has_value());
    EXPECT_EQ(scenario.misc.count(8), 1U);
}

TEST(Scenario, KeysNotGivenKeepTheDefaults) {
    const Scenario defaults = default_scenario();
    const Scenario scenario = parse(R"({"auth_flag": 0})");
    EXPECT_EQ(scenario.misc, defaults.misc);
    // The comparison above would also pass if both tables were empty, so the codes that need a
    // default answer are checked one by one.
    for (const std::uint32_t code : {1U, 2U, 3U, 4U, 8U, 9U, 11U, 12U}) {
        EXPECT_EQ(scenario.misc.count(code), 1U) << "MISC " << code << " has a default answer";
    }
    EXPECT_EQ(scenario.auth_flag, 0U);
    EXPECT_EQ(scenario.reboot.kind, RebootTrigger::Kind::Idle);
    EXPECT_FALSE(scenario.ddr.has_value());
}

// Whole numbers are accepted as JSON numbers, decimal strings and hexadecimal strings; die_id
// mixes all three. Each value differs from its neighbours where possible, so a field read from the
// wrong key shows up.
TEST(Scenario, ReadsEveryPart) {
    const Scenario scenario = parse(R"({
        "comment": "a scenario with everything",
        "die_id": [1, "0x2", "3", 4, 5, "0xFFFFFFFF"],
        "ufs": {"vendor": "SAMSUNG", "version": "0300", "model": "KLUFG8RHDA-B2D1"},
        "misc": {"0x3": {"bytes": "00 11 22 33"}, "9": {"text": "OVERRIDE"}, "40": {"words": [7]}},
        "unknown_misc": "ack",
        "ddr": {"image_id": "0x5", "requests": [{"offset": 16, "length": 32}, {"offset": 0, "length": 0}]},
        "faults": [
            {"type": "DL_DATA", "image_id": 5, "nth": 2, "times": 3, "action": "nak", "reason": "error crc"},
            {"every": true, "action": "slow", "delay_ms": 20},
            {"type": "MISC", "misc_code": 8, "nth": 1, "action": "garbage", "bytes": "ee"},
            {"nth": 9, "action": "unplug", "device": 3, "board": 4}
        ],
        "reboot": {"after_image": "0xE"},
        "boot_delay_ms": 10,
        "plug_delay_ms": 30,
        "plug_interval_ms": 40,
        "boards_per_device": 25,
        "replug_delay_ms": 70,
        "pulled_after_ms": 80,
        "fastboot": {"fail_partitions": ["boot"], "fail_commands": ["erase"], "vars": {"product": "x"},
                     "max_download_size": "0x1000", "fail_devices": [2, 5],
                     "fail_boards": [0, 3]}
    })");
    // The six die_id words span two answers: the first four fill answer 11, and the last two go
    // into answer 12 with zeros after them.
    EXPECT_EQ(scenario.misc.at(11), words_to_raw({1, 2, 3, 4}));
    EXPECT_EQ(scenario.misc.at(12), words_to_raw({5, 0xFFFFFFFF, 0, 0}));
    // Vendor and version share answer 8, with the version starting at byte 8. This is why a vendor
    // longer than 8 characters is rejected.
    EXPECT_EQ(scenario.misc.at(8), text_raw("SAMSUNG", 8, "0300"));
    // The misc table wins over ufs.
    EXPECT_EQ(scenario.misc.at(9), text_raw("OVERRIDE"));
    // The length is given explicitly because the data starts with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(scenario.misc.at(3), text_raw(std::string("\x00\x11\x22\x33", 4)));
    EXPECT_EQ(scenario.misc.at(40), words_to_raw({7, 0, 0, 0}));
    EXPECT_TRUE(scenario.ack_unknown_misc);
    ASSERT_TRUE(scenario.ddr.has_value());
    EXPECT_EQ(scenario.ddr->image_id, 5U);
    // The request 0, 0 marks the end of the list and is not stored, so two JSON entries leave one
    // pair.
    EXPECT_EQ(scenario.ddr->requests, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 32}}));

    // Fatal on failure, because the checks below index all four entries.
    ASSERT_EQ(scenario.faults.size(), 4U);
    const Fault& nak = scenario.faults[0];
    EXPECT_EQ(nak.type, PacketType::DL_DATA);
    EXPECT_EQ(nak.image_id, 5U);
    EXPECT_EQ(nak.nth, 2U);
    EXPECT_EQ(nak.times, 3U);
    EXPECT_EQ(nak.action, FaultAction::Nak);
    // Reasons can be written by name: "error crc" becomes 6, the same code PacketAssembler reports
    // for a bad checksum.
    EXPECT_EQ(nak.reason, 6);
    EXPECT_FALSE(scenario.faults[1].type.has_value());
    // With "every" there is no packet number to match. Counting starts at 1, so 0 is free to mean
    // this, and a scenario that writes "nth": 0 itself is refused.
    EXPECT_EQ(scenario.faults[1].nth, 0U) << "every packet";
    EXPECT_EQ(scenario.faults[1].delay, std::chrono::milliseconds(20));
    EXPECT_EQ(scenario.faults[2].misc_code, 8U);
    EXPECT_EQ(scenario.faults[2].bytes, Bytes({0xEE}));
    EXPECT_EQ(scenario.faults[3].action, FaultAction::Unplug);
    EXPECT_EQ(scenario.faults[3].device, 3);
    EXPECT_FALSE(nak.device.has_value()) << "a fault without a device applies to every device";
    EXPECT_EQ(scenario.faults[3].board, 4);
    EXPECT_FALSE(nak.board.has_value()) << "a fault without a board applies to every board";

    EXPECT_EQ(scenario.reboot.kind, RebootTrigger::Kind::AfterImage);
    EXPECT_EQ(scenario.reboot.image_id, 0xEU);
    EXPECT_EQ(scenario.boot_delay, std::chrono::milliseconds(10));
    EXPECT_EQ(scenario.plug_delay, std::chrono::milliseconds(30));
    EXPECT_EQ(scenario.plug_time(0), std::chrono::milliseconds(30));
    // The first device waits plug_delay_ms and each later one adds an interval: 30 + 3 * 40 = 150.
    EXPECT_EQ(scenario.plug_time(3), std::chrono::milliseconds(150)) << "plugged one after another";
    EXPECT_EQ(scenario.boards_per_device, 25);
    EXPECT_EQ(scenario.replug_delay, std::chrono::milliseconds(70));
    EXPECT_EQ(scenario.pulled_after, std::chrono::milliseconds(80));
    EXPECT_TRUE(scenario.fastboot.fails_on(5));
    EXPECT_FALSE(scenario.fastboot.fails_on(0)) << "fail_devices limits the scripted failures";
    // Device and board must both be listed: device 2 is in [2, 5] and board 3 is in [0, 3]. The
    // next call keeps the device but asks for board 2, which is not listed.
    EXPECT_TRUE(scenario.fastboot.fails_on(2, 3));
    EXPECT_FALSE(scenario.fastboot.fails_on(2, 2)) << "fail_boards limits them to those boards";
    EXPECT_EQ(scenario.fastboot.fail_partitions, std::vector<std::string>{"boot"});
    EXPECT_EQ(scenario.fastboot.vars.at("product"), "x");
    EXPECT_EQ(scenario.fastboot.max_download_size, 0x1000U);
}

// Several cases sit just past a limit: 0x100000000 is one more than 32 bits can hold, device 64
// follows the last index 63, and a NAK reason of 256 no longer fits in a byte. Others combine keys
// that exclude each other, such as words with bytes, or after_image with idle_ms.
TEST(Scenario, ErrorsNameTheFileAndTheKey) {
    struct Case {
        const char* json;
        // A fragment to be found anywhere in the message, so it may leave out the file prefix or
        // the end. Indexes in key paths count from 0: die_id[5] is the sixth word and faults[1]
        // the second fault.
        const char* message;
    };
    const Case cases[] = {
        {R"({"die_id": [1, 2,)", "scenario test.json: not valid JSON at offset"},
        {R"([1, 2])", "scenario test.json: expected a JSON object at the top"},
        {R"({"fautls": []})", "scenario test.json: fautls: unknown key"},
        {R"({"die_id": [1, 2, 3, 4, 5]})", "scenario test.json: die_id: expected 6 words, got 5"},
        {R"({"die_id": [1, 2, 3, 4, 5, -6]})", "die_id[5]: expected a whole number of 0 or more"},
        {R"({"die_id": [1, 2, 3, 4, 5, "0x100000000"]})", "die_id[5]: 4294967296 is larger than 4294967295"},
        {R"({"ufs": {"vendor": "VERYLONGVENDOR"}})",
         "ufs.vendor: \"VERYLONGVENDOR\" is longer than 8 characters"},
        {R"({"ufs": {"model": "Ünicode"}})", "ufs.model: must be ASCII"},
        {R"({"misc": {"eight": {"words": [1]}}})", "misc.eight: \"eight\" is not a number"},
        {R"({"misc": {"3": {"words": [1], "bytes": "00"}}})",
         "misc.3: give exactly one of words, bytes or text"},
        {R"({"misc": {"3": {"bytes": "0g"}}})", "misc.3.bytes: expected pairs of hexadecimal digits"},
        {R"({"misc": {"3": {"words": [1, 2, 3, 4, 5]}}})", "misc.3.words: an answer holds at most 4 words"},
        {R"({"unknown_misc": "maybe"})", "unknown_misc: expected \"nak\" or \"ack\""},
        {R"({"faults": [{"nth": 1, "action": "explode"}]})", "faults[0].action: unknown action \"explode\""},
        {R"({"faults": [{"nth": 1, "action": "silent"}, {"nth": 1, "action": "nak", "reason": "error bogus"}]})",
         "faults[1].reason: unknown NAK reason \"error bogus\""},
        {R"({"faults": [{"nth": 1, "action": "nak"}]})", "faults[0].reason: missing"},
        {R"({"faults": [{"action": "silent"}]})", "faults[0]: give either nth"},
        {R"({"faults": [{"nth": 0, "action": "silent"}]})", "faults[0].nth: packets are counted from 1"},
        {R"({"faults": [{"every": true, "times": 2, "action": "silent"}]})", "faults[0].times:"},
        {R"({"faults": [{"type": "DL_FOO", "nth": 1, "action": "silent"}]})",
         "faults[0].type: unknown packet type"},
        {R"({"faults": [{"nth": 1, "action": "silent", "reason": 3}]})",
         "faults[0]: reason goes only with nak"},
        {R"({"boards_per_device": 0})", "boards_per_device: must be 1 or more"},
        {R"({"faults": [{"nth": 1, "action": "silent", "device": 64}]})",
         "faults[0].device: 64 is larger than 63"},
        {R"({"faults": [{"nth": 1, "action": "short", "length": 14}]})",
         "faults[0].length: 14 is larger than 13"},
        {R"({"faults": [{"nth": 1, "action": "short", "length": 0}]})", "faults[0].length: a short answer"},
        {R"({"faults": [{"nth": 1, "action": "unplug_after", "length": 3}]})",
         "faults[0]: reason goes only with nak"},
        {R"({"faults": [{"nth": 1, "action": "nak", "reason": 256}]})",
         "faults[0].reason: 256 is larger than 255"},
        {R"({"ddr": {"requests": []}})", "ddr.image_id: missing"},
        {R"({"ddr": {"image_id": 5, "requests": [{"offset": 0, "length": 0}, {"offset": 1, "length": 1}]}})",
         "ddr.requests[1]: follows the request 0, 0"},
        {R"({"reboot": {"after_image": 1, "idle_ms": 5}})", "reboot: give either after_image or idle_ms"},
        {R"({"reboot": "sometimes"})", "reboot: expected \"never\""},
        {R"({"boot_delay_ms": 1.5})", "boot_delay_ms: expected a whole number"},
        {R"({"fastboot": {"max_download_size": 0}})", "fastboot.max_download_size: must be more than 0"},
        {R"({"fastboot": {"fail_partitions": "boot"}})", "fastboot.fail_partitions: expected an array"},
    };
    for (const auto& c : cases) {
        // Shows the JSON text with any failure, since the cases have no names.
        SCOPED_TRACE(c.json);
        try {
            parse(c.json);
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix check. It holds for all cases, including those whose fragment leaves the
            // prefix out.
            EXPECT_EQ(std::string(error.what()).rfind("scenario test.json: ", 0), 0U) << error.what();
        }
    }
}

// A file that cannot be opened raises the same ScenarioError as bad content, with the path as the
// caller gave it.
TEST(Scenario, UnreadableFileIsNamed) {
    try {
        load_scenario("/nonexistent/scenario.json");
        FAIL() << "accepted";
    } catch (const ScenarioError& error) {
        EXPECT_NE(std::string(error.what()).find("scenario /nonexistent/scenario.json: cannot read it"),
                  std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace kuv::sim
