/*
 * Encodes and decodes single code points for the UTF-16 conversion templates in the header. Those
 * loop over the text and handle surrogate pairs; the decoder here advances the caller's position
 * and turns malformed input into the replacement character instead of failing.
 */
#include "core/utf_text.h"

namespace kuv::detail {

// Picks one to four bytes by size and does not check the value, so callers pass no surrogates and
// nothing above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Requires at < text.size(). At least one byte is consumed on every path, so a caller's loop
// always ends.
std::uint32_t next_utf8_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) {
        return lead;
    }
    std::size_t continuation = 0;
    std::uint32_t code_point = 0;
    // The lowest value that needs this sequence length; anything below it was encoded too long.
    std::uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        continuation = 1;
        code_point = lead & 0x1Fu;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        code_point = lead & 0x0Fu;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3;
        code_point = lead & 0x07u;
        smallest = 0x10000;
    } else {
        return kReplacementCharacter;  // a continuation byte or an invalid lead byte
    }
    for (std::size_t i = 0; i < continuation; ++i) {
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            return kReplacementCharacter;  // cut short: the next byte starts afresh
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[at++]) & 0x3Fu);
    }
    // C0 80 decodes to 0, below 0x80, and is therefore replaced.
    const bool overlong = code_point < smallest;
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    return overlong || surrogate || code_point > 0x10FFFF ? kReplacementCharacter : code_point;
}

}  // namespace kuv::detail
