/*
 * Writes numbers and raw bytes as hexadecimal text and reads such text back into a signed number.
 * The functions share no state. Parsing trims the text, strips a sign and then a prefix, and
 * accumulates the digits; its error messages quote the text as it was passed in, not the stripped
 * rest.
 */
#include "core/text_forms.h"

#include <cctype>
#include <cstdio>
#include <limits>

#include "core/errors.h"

namespace kuv {
namespace {

bool is_space(char c) {
    // std::isspace accepts only unsigned char values and EOF, so a char that may be negative is
    // converted first.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // A value of 16 or more marks a character that is no digit; parse_hex tests for it before
    // calculating.
    return 99;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string hex_form(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string hex8_form(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
    return text;
}

std::string raw_bytes_form(const std::array<std::uint8_t, 16>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "b'";
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    text += '\'';
    return text;
}

std::int64_t parse_hex(std::string_view original) {
    std::string_view text = trimmed(original);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is already gone, so "-0x10" gives -16 while "0x-10" fails at its minus. A bare "0x"
    // leaves nothing and is refused below.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty()) {
        throw NumberFormatError("'" + std::string(original) + "' is not a hexadecimal number");
    }
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = digit_value(c);
        if (digit >= 16) {
            throw NumberFormatError("'" + std::string(original) + "' is not a hexadecimal number");
        }
        // Tested before multiplying, so the value cannot wrap. With digit 15 the bound is 2^59 -
        // 1, which leads exactly to the largest int64.
        if (value > (kLimit - static_cast<std::uint64_t>(digit)) / 16) {
            throw RangeError("'" + std::string(original) + "' is too large");
        }
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    // The magnitude fits int64, so negating it cannot overflow; the int64 minimum itself is
    // refused above.
    const auto magnitude = static_cast<std::int64_t>(value);
    return negative ? -magnitude : magnitude;
}

}  // namespace kuv
