/*
 * Reads decimal text into a sign and a digit string, and converts to machine integers only on
 * request. parse() brings each value to one form, so comparing the two fields compares the
 * numbers. Length is not limited there; range is tested in to_unsigned() and to_int(), both
 * through magnitude_of().
 */
#include "plans/decimal.h"

#include <limits>

namespace kuv {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Magnitude of a digit string without leading zeros, or nothing beyond 64 bits.
std::optional<std::uint64_t> magnitude_of(const std::string& digits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char digit : digits) {
        const auto d = static_cast<std::uint64_t>(digit - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a final 5 gives exactly the 64-bit maximum and passes; a final 6 is
        // refused.
        if (value > (max - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

DecimalInteger::DecimalInteger(std::uint64_t value) : digits_(std::to_string(value)) {}

std::optional<DecimalInteger> DecimalInteger::parse(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches blank text and a lone sign. In "+ 5" the inner blank fails the digit test below.
    if (text.empty()) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    // Keeps the last digit, so "000" becomes "0" and "-007" becomes 7 with the sign set.
    while (text.size() > 1 && text.front() == '0') {
        text.remove_prefix(1);
    }
    DecimalInteger result;
    result.digits_ = std::string(text);
    result.negative_ = negative && result.digits_ != "0";
    return result;
}

std::optional<std::uint64_t> DecimalInteger::to_unsigned() const {
    if (negative_) {
        return std::nullopt;
    }
    return magnitude_of(digits_);
}

std::optional<int> DecimalInteger::to_int() const {
    const auto magnitude = magnitude_of(digits_);
    if (!magnitude) {
        return std::nullopt;
    }
    // The negative range reaches one further: with a 32-bit int, 2147483648 is accepted only with
    // a minus sign.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negative_ ? 1 : 0);
    if (*magnitude > limit) {
        return std::nullopt;
    }
    // Negated in 64 bits, because that magnitude does not fit an int before the sign is applied.
    return negative_ ? static_cast<int>(-static_cast<std::int64_t>(*magnitude))
                     : static_cast<int>(*magnitude);
}

std::string DecimalInteger::to_string() const {
    return negative_ ? "-" + digits_ : digits_;
}

}  // namespace kuv
