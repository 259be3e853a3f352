/*
 * Checks DecimalInteger with two tables: which texts parse takes and how to_string writes them
 * back, then which parsed values to_unsigned and to_int hand over. A refusal at either step is an
 * empty optional, which the rows write as nullopt.
 */
#include <gtest/gtest.h>

#include <optional>

#include "plans/decimal.h"

namespace kuv {
namespace {

TEST(DecimalInteger, AcceptsSignDigitsAndSurroundingWhiteSpaceOnly) {
    struct Case {
        const char* text;
        std::optional<const char*> value;  // to_string of the parsed value; nothing when rejected
    };
    // The 30-digit row must come back unchanged, so parsing is not bound to a machine integer.
    // Leading zeros and the sign of zero are dropped: 007 returns as 7, -0 as 0.
    const Case cases[] = {
        {"0", "0"},
        {"115200", "115200"},
        {" \t+12\r\n ", "12"},
        {"-7", "-7"},
        {"-0", "0"},
        {"007", "7"},
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"1 0", std::nullopt},
        {"- 1", std::nullopt},
        {"+-1", std::nullopt},
        {"1_000", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DecimalInteger::parse(c.text);
        // ASSERT ends the test on a mismatch, so *c.value below is never read while empty.
        ASSERT_EQ(parsed.has_value(), c.value.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->to_string(), *c.value);
        }
    }
}

TEST(DecimalInteger, ConvertsOnlyValuesThatFitTheTarget) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> as_unsigned;
        std::optional<int> as_int;
    };
    // The rows sit on both sides of each limit. The smallest int is spelled -2147483647 - 1
    // because the literal 2147483648 does not fit an int.
    const Case cases[] = {
        {"18446744073709551615", 18446744073709551615ULL, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"2147483647", 2147483647ULL, 2147483647},
        {"2147483648", 2147483648ULL, std::nullopt},
        {"-2147483648", std::nullopt, -2147483647 - 1},
        {"-2147483649", std::nullopt, std::nullopt},
        {"-1", std::nullopt, -1},
        {"-0", 0ULL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = DecimalInteger::parse(c.text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->to_unsigned(), c.as_unsigned);
        EXPECT_EQ(parsed->to_int(), c.as_int);
    }
}

}  // namespace
}  // namespace kuv
