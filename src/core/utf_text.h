#pragma once

// Conversions between the program's text form, UTF-8 in std::string, and UTF-16 as Windows' wide API speaks
// it (wchar_t there, char16_t anywhere). Kept free of Qt and of the Windows API so that the same code runs,
// and is tested, on every platform. A malformed sequence (a lone surrogate, a stray UTF-8 byte) becomes
// U+FFFD, as Windows' own converters do it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace kuv {
namespace detail {

void append_utf8(std::string& out, std::uint32_t code_point);
// The code point that starts at `text[at]`; `at` moves past it.
std::uint32_t next_utf8_code_point(std::string_view text, std::size_t& at);

template <typename Unit>
constexpr bool is_utf16_unit = sizeof(Unit) == 2 && std::is_integral_v<Unit>;

}  // namespace detail

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// UTF-16 (wchar_t on Windows, char16_t elsewhere) to UTF-8.
template <typename Unit>
std::string utf8_from_utf16(std::basic_string_view<Unit> text) {
    static_assert(detail::is_utf16_unit<Unit>, "UTF-16 code units are 16 bits wide");
    std::string utf8;
    utf8.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        std::uint32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            const auto low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code_point = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00u);
                ++i;
            }
        }
        if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            code_point = kReplacementCharacter;  // a surrogate without its partner
        }
        detail::append_utf8(utf8, code_point);
    }
    return utf8;
}

template <typename Unit>
std::string utf8_from_utf16(const std::basic_string<Unit>& text) {
    return utf8_from_utf16(std::basic_string_view<Unit>(text));
}

// UTF-8 to UTF-16, in the code unit type asked for: utf16_from_utf8<wchar_t>(path) on Windows.
template <typename Unit = char16_t>
std::basic_string<Unit> utf16_from_utf8(std::string_view text) {
    static_assert(detail::is_utf16_unit<Unit>, "UTF-16 code units are 16 bits wide");
    std::basic_string<Unit> utf16;
    utf16.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::uint32_t code_point = detail::next_utf8_code_point(text, at);
        if (code_point >= 0x10000) {
            const std::uint32_t above = code_point - 0x10000;
            utf16.push_back(static_cast<Unit>(0xD800 + (above >> 10)));
            utf16.push_back(static_cast<Unit>(0xDC00 + (above & 0x3FF)));
        } else {
            utf16.push_back(static_cast<Unit>(code_point));
        }
    }
    return utf16;
}

}  // namespace kuv
