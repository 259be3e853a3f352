/*
 * Pins the exact text of the hexadecimal and raw-byte forms, and which strings parse_hex accepts
 * or refuses, with the error type for each refusal.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text_forms.h"

namespace kuv {
namespace {

TEST(TextForms, HexFormsOfMessages) {
    EXPECT_EQ(hex_form(0), "0x0");
    EXPECT_EQ(hex_form(0xB), "0xb");
    EXPECT_EQ(hex_form(0x100000002ULL), "0x100000002");
    EXPECT_EQ(hex8_form(0xB), "0x0000000b");
    std::array<std::uint8_t, 16> raw{};
    // Bytes print in index order with two digits each, so raw[0] leads and 0x01 keeps its zero.
    raw[0] = 0xAB;
    raw[15] = 0x01;
    EXPECT_EQ(raw_bytes_form(raw), "b'ab000000000000000000000000000001'");
}

TEST(TextForms, HexadecimalNumbersOfAConfiguration) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Digits are hexadecimal even without a prefix: "+10" is 16. "ffffffff" must stay 4294967295,
    // not wrap to -1.
    for (const Case& c : {Case{"b", 11}, Case{"0x4", 4}, Case{"0X1f", 31}, Case{" a ", 10}, Case{"-1", -1},
                          Case{"+10", 16}, Case{"ffffffff", 0xFFFFFFFFLL}}) {
        EXPECT_EQ(parse_hex(c.text), c.value) << c.text;
    }
    for (const char* bad : {"", "0x", "g", "1 0", "0x-1", "1.5"}) {
        EXPECT_THROW(parse_hex(bad), NumberFormatError) << bad;
    }
    // Too large for any packet field: a range failure, not a wrong number.
    EXPECT_THROW(parse_hex("10000000000000000"), RangeError);
}

}  // namespace
}  // namespace kuv
