#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kuv {

// "0x" and lower-case hexadecimal digits without leading zeros: 0x0, 0xb, 0x1000.
std::string hex_form(std::uint64_t value);

// `text` without the white space at both ends.
std::string_view trimmed(std::string_view text);
// Whether `part` occurs in `text`.
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}
// "0x" and exactly eight lower-case hexadecimal digits, as die id words are shown: 0x0000000b.
std::string hex8_form(std::uint32_t value);
// The 16 raw return bytes of an ACK: b'<32 lower-case hex digits>'.
std::string raw_bytes_form(const std::array<std::uint8_t, 16>& bytes);

// A number written in hexadecimal in a download configuration: optional white space around, an optional
// sign, an optional "0x"/"0X", one or more hexadecimal digits. Throws kuv::NumberFormatError when the text is
// not such a number and kuv::RangeError when it does not fit 63 bits.
std::int64_t parse_hex(std::string_view text);

}  // namespace kuv
